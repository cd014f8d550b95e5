// The host's parameter file PARMS.ZQ: the operator's call sign and the message index path.
#pragma once

namespace twinex {
struct RunState;
struct Io;

// Fills sign, index path and message directory; stops after the third recognised line.
void read_parameters(RunState& st, Io& io);
}  // namespace twinex
