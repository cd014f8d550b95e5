// LAST.DUP: the highest message number the last good run examined.
#pragma once

#include "prim/text.hpp"

namespace twinex {
struct RunState;
struct Io;

void read_checkpoint(RunState& st, Io& io);
// LAST.DUP's one line for the run's new checkpoint.
Text checkpoint_line(const RunState& st);
// Replaces LAST.DUP in one step (a flushed draft renamed over it): a failure leaves the old
// checkpoint or the new one, never a torn one, and no draft behind.
void write_checkpoint(RunState& st, Io& io, const Text& line);
}  // namespace twinex
