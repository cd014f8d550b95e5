// A first run on a host that already holds more bulletins than the history keeps reports (and
// with /H or /V holds) every old copy on it at once, and leaves the history holding the oldest
// keys. The walk a run would make is measured beforehand, so that --check and the run itself can
// say so, and point to twinex --init.
#pragma once

#include <cstddef>

#include "index/scan.hpp"

namespace twinex {
struct RunState;
struct Io;

// How far a run's walk reaches: the bulletins it would examine, and how many of the newest of
// them the history files hold when recorded from empty.
struct WalkReach {
  long bulletins = 0;
  std::size_t history_keeps = 0;
  bool beyond_history() const { return static_cast<std::size_t>(bulletins) > history_keeps; }
  WalkProgress walked;  // the walk as it ended: the new checkpoint a run would set
};

// Walks the index as a run of st would, examining nothing, on a walk of its own that leaves the
// run's as it was; the index closed.
WalkReach measure_walk(const RunState& st, Io& io);

// No checkpoint, no key history and no unfinished commit here: a run walks the whole index. Asked
// before the run's configuration, which may finish a commit and so make a history.
bool is_first_run(Io& io);

// Before the scan of a first run: when it would examine more bulletins than the history keeps,
// one line on standard error says so. The run then goes on as it would have; st is as it was.
// Its failures are the scan's, under the run's trap.
void warn_of_large_first_run(RunState& st, Io& io);
}  // namespace twinex
