#include "run/first_run.hpp"

#include <string>
#include <vector>

#include "dupe/history.hpp"
#include "index/scan.hpp"
#include "run/run_state.hpp"

namespace twinex {

WalkReach measure_walk(const RunState& st, Io& io) {
  WalkReach reach;
  std::vector<std::size_t> lengths;  // of their key lines, newest first, as far as they fit
  std::size_t bytes = 0;
  // A walk of its own, from the run's checkpoint: the run's walk is still to come.
  reach.walked = st.walk;
  walk_bulletins(walk_rules(st), reach.walked, io, [&](int64_t, const RecordView& record) {
    ++reach.bulletins;
    if (bytes <= kMostKeptBytes) {
      lengths.push_back(history_line_length(bulletin_key(record)));
      bytes += lengths.back();
    }
    return Visit::kNext;
  });
  // Only the index: a run's report draft stays open on its own channel.
  io.file_in_use.set(st.index_path);
  io.files.close(channel::kIndex);
  reach.history_keeps = lines_kept_from_empty(lengths);
  return reach;
}

namespace {
bool is_there(Io& io, const Text& name) {
  io.file_in_use.set(name);
  return io.files.exists(name);
}

const char* what_becomes_of_old_copies(const RunState& st) {
  if (st.dry_run) return "a run would report every old copy";
  if (st.run_mode == RunMode::kReportOnly) return "every old copy is reported";
  return "every old copy is reported and held";
}
}  // namespace

bool is_first_run(Io& io) {
  const Text last_file = io.file_in_use.name();
  bool found = is_there(io, file_name::kCheckpoint) || is_there(io, file_name::kJournal);
  for (const Text& name : file_name::kHistory) found = found || is_there(io, name);
  io.file_in_use.set(last_file);
  return !found;
}

void warn_of_large_first_run(RunState& st, Io& io) {
  const WalkReach reach = measure_walk(st, io);
  if (!reach.beyond_history()) return;
  io.screen.report_warning(Text("twinex: a first run here: " + std::to_string(reach.bulletins) +
                                " bulletins to examine, more than the history keeps (" +
                                std::to_string(reach.history_keeps) + "), and " +
                                what_becomes_of_old_copies(st) +
                                "; twinex --init sets up an established host without holding"));
}

}  // namespace twinex
