// twinex --check: the configuration read as a run would read it, shown one item a line, with no
// file touched. For an operator setting Twinex up beside a host.
#pragma once

namespace twinex {
struct Io;

// Prints what a run would find. Returns 0 when a run could start, 1 when not.
int check_configuration(Io& io);
}  // namespace twinex
