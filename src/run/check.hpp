// twinex --check: the configuration read as a run would read it, shown one item a line, with no
// file touched, and what the user it runs as may do with the files a run writes. For an operator
// setting Twinex up beside a host.
#pragma once

#include "prim/text.hpp"

namespace twinex {
struct Io;

// Prints what a run with these hold switches would find. Returns 0 when a run could start, 1
// when not.
int check_configuration(Io& io, const Text& command_tail = Text());
}  // namespace twinex
