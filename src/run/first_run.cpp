#include "run/first_run.hpp"

#include <new>
#include <string>
#include <vector>

#include "config/lists.hpp"
#include "config/parameters.hpp"
#include "dupe/history.hpp"
#include "index/scan.hpp"
#include "prim/error.hpp"
#include "prim/signals.hpp"
#include "run/run_state.hpp"

namespace twinex {

WalkReach measure_walk(RunState& st, Io& io) {
  WalkReach reach;
  std::vector<std::size_t> lengths;  // of their key lines, newest first, as far as they fit
  std::size_t bytes = 0;
  walk_index(st, io, [&](int64_t, const RecordView& record) {
    const Eligibility eligibility = classify_record(st, record);
    if (eligibility == Eligibility::kEndOfWalk) return Visit::kStop;
    if (eligibility == Eligibility::kBulletin) {
      ++reach.bulletins;
      if (bytes <= kMostKeptBytes) {
        lengths.push_back(history_line_length(bulletin_key(record)));
        bytes += lengths.back();
      }
    }
    return Visit::kNext;
  });
  io.files.close_all();
  reach.history_keeps = lines_kept_from_empty(lengths);
  return reach;
}

namespace {
// No checkpoint, no key history and no commit to finish: the run walks the whole index.
bool is_first_run(Io& io) {
  if (io.files.exists(file_name::kCheckpoint) || io.files.exists(file_name::kJournal)) {
    return false;
  }
  for (const Text& name : file_name::kHistory) {
    if (io.files.exists(name)) return false;
  }
  return true;
}

void close_quietly(Io& io) {
  try {
    io.files.close_all();
  } catch (const RunError&) {
    // Only read: nothing a failed close could lose.
  }
}

std::optional<WalkReach> first_run_reach(Io& io, RunState& st) {
  try {
    if (!is_first_run(io)) return std::nullopt;
    read_parameters(st, io);
    st.type_exclusion = read_type_exclusion(st, io);
    io.files.close_all();
    return measure_walk(st, io);
  } catch (const RunError&) {
  } catch (const std::bad_alloc&) {
  } catch (const StopSignal&) {
    close_quietly(io);
    throw;
  }
  close_quietly(io);
  return std::nullopt;
}

const char* what_becomes_of_old_copies(const RunState& st) {
  if (st.dry_run) return "a run would report every old copy";
  if (st.run_mode == RunMode::kReportOnly) return "every old copy is reported";
  return "every old copy is reported and held";
}
}  // namespace

std::optional<Text> large_first_run_warning(Io& io, const Text& command_tail, bool dry_run) {
  RunState st;
  st.dry_run = dry_run;
  take_command_tail(st, command_tail);
  const std::optional<WalkReach> reach = first_run_reach(io, st);
  if (!reach || !reach->beyond_history()) return std::nullopt;
  return Text("twinex: a first run here: " + std::to_string(reach->bulletins) +
              " bulletins to examine, more than the history keeps (" +
              std::to_string(reach->history_keeps) + "), and " + what_becomes_of_old_copies(st) +
              "; twinex --init sets up an established host without holding");
}

}  // namespace twinex
