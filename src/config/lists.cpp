#include "config/lists.hpp"

#include "config/parameters.hpp"
#include "run/run_state.hpp"

namespace twinex {

Text read_type_exclusion(RunState& st, Io& io) {
  const Text& name = file_name::kTypeList;
  st.last_file = name;
  if (!io.files.exists(name)) return kDefaultTypeExclusion;
  io.files.open_following_links(name, channel::kConfig, OpenMode::kInput);
  Text line;
  for (bool first = true; line.empty() && !io.files.at_end(channel::kConfig); first = false) {
    line = io.files.read_line(channel::kConfig);
    if (first) line = without_byte_order_mark(line);
  }
  io.files.close_all();
  return upper(line);
}

std::vector<Text> read_list(RunState& st, Io& io, const Text& name) {
  st.last_file = name;
  std::vector<Text> entries;
  if (!io.files.exists(name)) return entries;
  io.files.open_following_links(name, channel::kConfig, OpenMode::kInput);
  const Text blank(" ");
  for (bool first = true;
       static_cast<int>(entries.size()) < kMaxListEntries && !io.files.at_end(channel::kConfig);
       first = false) {
    Text line = io.files.read_line(channel::kConfig);
    if (first) line = without_byte_order_mark(line);
    if (compare(line, blank) > 0) entries.push_back(std::move(line));
  }
  io.files.close_all();
  return entries;
}

void load_lists(RunState& st, Io& io) {
  st.type_exclusion = read_type_exclusion(st, io);
  st.subject_exemptions = read_list(st, io, file_name::kExemptionList);
  st.no_hold = read_list(st, io, file_name::kNoHoldList);
}

namespace {
// Any "/" with any "H" holds by status byte A; any "/" with any "V" by status byte B (wins). The
// tail is upper-cased already.
RunMode run_mode(const Text& tail) {
  RunMode mode = RunMode::kReportOnly;
  if (contains(tail, Text("/")) && contains(tail, Text("H"))) mode = RunMode::kHoldByStatusA;
  if (contains(tail, Text("/")) && contains(tail, Text("V"))) mode = RunMode::kHoldByStatusB;
  return mode;
}
}  // namespace

void take_command_tail(RunState& st, const Text& tail) {
  st.command_tail = upper(tail);
  st.run_mode = run_mode(st.command_tail);
}

}  // namespace twinex
