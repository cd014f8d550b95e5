/*
 * Reads the operator's list files one after another through the single configuration channel,
 * closing each before the next is opened, and treats an absent file as no list.
 */
#include "config/lists.hpp"

#include "config/parameters.hpp"
#include "prim/file_names.hpp"
#include "prim/io.hpp"

namespace twinex {

std::optional<Text> read_type_exclusion(Io& io) {
  const Text& name = file_name::kTypeList;
  io.file_in_use.set(name);
  if (!io.files.exists(name)) return std::nullopt;
  io.files.open_following_links(name, channel::kConfig, OpenMode::kInput);
  Text line;
  // A first line holding only the byte order mark becomes empty, so reading goes on; a file of
  // empty lines gives an empty text, not nullopt.
  for (bool first = true; line.empty() && !io.files.at_end(channel::kConfig); first = false) {
    line = io.files.read_line(channel::kConfig);
    if (first) line = without_byte_order_mark(line);
  }
  io.files.close_all();
  return upper(line);
}

std::vector<Text> read_list(Io& io, const Text& name) {
  io.file_in_use.set(name);
  std::vector<Text> entries;
  if (!io.files.exists(name)) return entries;
  io.files.open_following_links(name, channel::kConfig, OpenMode::kInput);
  const Text blank(" ");
  for (bool first = true;
       static_cast<int>(entries.size()) < kMaxListEntries && !io.files.at_end(channel::kConfig);
       first = false) {
    Text line = io.files.read_line(channel::kConfig);
    if (first) line = without_byte_order_mark(line);
    // An empty line or a lone space does not sort after one space, so it is dropped and takes none
    // of the 49 places.
    if (compare(line, blank) > 0) entries.push_back(std::move(line));
  }
  io.files.close_all();
  return entries;
}

Lists load_lists(Io& io) {
  Lists lists;
  lists.type_exclusion = read_type_exclusion(io);
  lists.subject_exemptions = read_list(io, file_name::kExemptionList);
  lists.no_hold = read_list(io, file_name::kNoHoldList);
  return lists;
}

}  // namespace twinex
