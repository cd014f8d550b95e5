// LAST.DUP: the highest message number the last good run examined.
#pragma once

namespace twinex {
struct RunState;
struct Io;

inline constexpr float kNoCheckpoint = 2;

void read_checkpoint(RunState& st, Io& io);
// Replaces LAST.DUP in one step: a failure leaves the old checkpoint or the new, never a torn one.
void write_checkpoint(RunState& st, Io& io);
}  // namespace twinex
