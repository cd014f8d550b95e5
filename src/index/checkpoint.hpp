// LAST.DUP: the highest message number the last good run examined.
#pragma once

#include "prim/number.hpp"
#include "prim/text.hpp"

namespace twinex {
struct RunState;
struct Io;

void read_checkpoint(RunState& st, Io& io);
// Whether a message number is new to the run: above LAST.DUP's number. A checkpoint that is a
// message number is compared as the host numbers its messages, in 16 bits that start again after
// 65535: number is above it when it lies 1 to 32767 steps after it (RFC 1982's serial number
// arithmetic), so that 1, 2, 3 count as above 65533. Without LAST.DUP (a first run) or with a
// number no message can have, the plain comparison holds.
bool above_checkpoint(const RunState& st, Real number);
// LAST.DUP's one line for the run's new checkpoint.
Text checkpoint_line(const RunState& st);
// Replaces LAST.DUP in one step (a flushed draft renamed over it): a failure leaves the old
// checkpoint or the new one, never a torn one, and no draft behind.
void write_checkpoint(Io& io, const Text& line);
}  // namespace twinex
