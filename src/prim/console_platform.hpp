// What each platform's console twin (console_posix.cpp, console_win.cpp) gives the shared
// consoles: the process's standard output and error as byte streams.
#pragma once

#include <memory>
#include <string_view>

#include "prim/console.hpp"

namespace twinex {

// Writes every byte, retrying short writes; a stream that is gone takes nothing more. Lines end
// in LF; on Windows each LF that has no CR before it goes out as CR LF, as Windows programs
// expect of a console or a log.
void write_standard_output(std::string_view bytes);
void write_standard_error(std::string_view bytes);

// Standard output that is not a console: one plain line for each status line (see console.cpp).
std::unique_ptr<Console> make_plain_console(bool quiet);

}  // namespace twinex
