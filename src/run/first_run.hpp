// A first run on a host that already holds more bulletins than the history keeps reports (and
// with /H or /V holds) every old copy on it at once, and leaves the history holding the oldest
// keys. The walk a run would make is measured beforehand, so that --check and the run itself can
// say so, and point to twinex --init.
#pragma once

#include <cstddef>
#include <optional>

#include "prim/text.hpp"

namespace twinex {
struct RunState;
struct Io;

// How far a run's walk reaches: the bulletins it would examine, and how many of the newest of
// them the history files hold when recorded from empty.
struct WalkReach {
  long bulletins = 0;
  std::size_t history_keeps = 0;
  bool beyond_history() const { return static_cast<std::size_t>(bulletins) > history_keeps; }
};

// Walks the index as a run of st would, examining nothing; st is left as the walk leaves it (the
// new checkpoint taken from the newest record), the index closed.
WalkReach measure_walk(RunState& st, Io& io);

// The warning line for a first run here (no LAST.DUP, no history, no unfinished journal) that
// would examine more bulletins than the history keeps; nothing for any other run. What it reads
// is read again by the run, so a file it cannot read gives no warning: the run meets the same
// failure and tells it in its own way. A stop request raises StopSignal.
std::optional<Text> large_first_run_warning(Io& io, const Text& command_tail, bool dry_run);
}  // namespace twinex
