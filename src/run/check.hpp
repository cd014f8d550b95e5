// twinex --check: the configuration read as a run would read it, shown one item a line, with no
// file touched, and what the user it runs as may do with the files a run writes. For an operator
// setting Twinex up beside a host.
#pragma once

#include <string>

#include "prim/text.hpp"

namespace twinex {
struct Io;

// Prints what a run with these hold switches would find, after the line that says which user it
// acts as (none when empty). Returns 0 when a run could start, 1 when not; a refused user stops
// it there.
int check_configuration(Io& io, const std::string& user_line = {}, bool user_refused = false,
                        const Text& command_tail = Text());
}  // namespace twinex
