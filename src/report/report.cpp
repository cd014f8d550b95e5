#include "report/report.hpp"

#include <algorithm>
#include <string>

#include "index/scan.hpp"
#include "prim/draft.hpp"
#include "prim/error.hpp"
#include "run/run_state.hpp"

namespace twinex {

namespace {
bool holds_blocks(Io& io) {
  if (!io.files.exists(file_name::kReport)) return false;
  io.files.open(file_name::kReport, channel::kReport, OpenMode::kInput);
  const int64_t length = io.files.length(channel::kReport);
  io.files.close(channel::kReport);
  return length >= kEmptyReportBelow;
}
}  // namespace

// The header is written aside and moved over the old report in one step, so that a failure
// leaves the old report whole instead of an empty or torn one for the host to import.
void start_report(RunState& st, Io& io) {
  st.last_file = file_name::kReport;
  io.files.close(channel::kReport);
  if (st.dry_run) return;
  // The report of a run whose work this run has just finished holds blocks not yet seen; and a
  // scheduler of its own may ask for the blocks of several runs to wait for the host together.
  if ((st.finished_earlier_run || st.keep_report) && holds_blocks(io)) return;
  const Text header = Text("SP ") + st.sign + Text(" < ") + st.sign + Text("\r\n") +
                      Text("Twinex Files found report >\r\n") + Text("\r\n");
  replace_through_draft(io.files, channel::kReport, file_name::kReportDraft, file_name::kReport,
                        header.view());
}

Text report_safe(const Text& line) {
  std::string bytes(line.view());
  for (char& c : bytes) {
    if (c == '\r' || c == '\n' || c == '\x1a' || c == '\0') c = '?';
  }
  return Text(std::move(bytes));
}

namespace {
Text block_head(Io& io, const Bulletin& bulletin, const HitList& hits) {
  return Text("Msg. #") + bulletin.msg_text + Text(" Possible ") +
         trim_left(number_to_text(hits.count())) + Text(" dupe(s) found by Twinex on ") +
         io.clock.date_text() + Text(" at ") + io.clock.time_text() + Text(" with");
}

// A dry run shows the block it would write, and under it the stored history line behind each
// hit, indented, so that a match on a longer stored subject can be seen for what it is. Its
// lines end as every line of standard output does.
void show_block(Io& io, const std::string& block, const HitList& hits) {
  std::string shown;
  for (std::size_t at = 0; at < block.size();) {
    const std::size_t end = std::min(block.find("\r\n", at), block.size());
    shown.append(block, at, end - at).push_back('\n');
    at = end + 2;
  }
  for (const Text& stored : hits.lines)
    shown.append("    ").append(report_safe(stored).view()).push_back('\n');
  io.screen.emit(shown);
}

Text no_hold_line(RunMode run_mode, const Text& entry) {
  const Text lead = run_mode == RunMode::kReportOnly ? Text("** NOTICE ** Found { ")
                                                     : Text("** NOT HELD **, Found { ");
  return lead + entry + Text(" } in Nohold.dup");
}
}  // namespace

// The report stays open from its first block to the end of the scan, and each block goes to the
// file in one write as soon as it is complete. A write to a file that stays open is as good as a
// close on this system: the bytes are the file's from then on, whatever becomes of the process.
// A block whose write fails is taken out again whole.
void write_report_block(RunState& st, Io& io, const Bulletin& bulletin, const HitList& hits,
                        const Text& no_hold_entry) {
  std::string block;
  auto line = [&](const Text& text) { block.append(report_safe(text).view()).append("\r\n"); };
  line(Text());
  line(block_head(io, bulletin, hits));
  for (const Text& entry : hits.entries) line(Text("Msg. #") + entry + Text(" ") + bulletin.key);
  if (!no_hold_entry.empty()) line(no_hold_line(st.run_mode, no_hold_entry));
  line(Text());
  if (st.dry_run) {
    show_block(io, block, hits);
    return;
  }
  st.last_file = file_name::kReport;
  if (!io.files.is_open(channel::kReport)) {
    io.files.open(file_name::kReport, channel::kReport, OpenMode::kAppend);
  }
  io.files.write(channel::kReport, Text(std::move(block)));
  io.files.flush(channel::kReport);
  ++st.blocks_written;
}

void close_report(RunState& st, Io& io) {
  st.last_file = file_name::kReport;
  if (st.blocks_written > 0) io.files.sync(channel::kReport);
  io.files.close(channel::kReport);
}

void finish_report(RunState& st, Io& io) {
  if (st.dry_run) return;
  st.last_file = file_name::kReport;
  io.files.open(file_name::kReport, channel::kReport, OpenMode::kAppend);
  const bool holds_no_block = io.files.length(channel::kReport) < kEmptyReportBelow;
  io.files.close(channel::kReport);
  if (holds_no_block) io.files.remove(file_name::kReport);
  io.files.close_all();
}

void drop_report_without_blocks(RunState& st, Io& io) {
  try {
    if (!st.dry_run && io.files.exists(file_name::kReport)) finish_report(st, io);
  } catch (const RunError&) {
    // The run is ending on a failure already; the host then gets the header alone.
  }
}

}  // namespace twinex
