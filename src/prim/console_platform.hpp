// What each platform's console twin (console_posix.cpp, console_win.cpp) gives the shared
// consoles: the process's standard output and error as byte streams.
#pragma once

#include <memory>
#include <string_view>

#include "prim/console.hpp"

namespace twinex {

// Writes every byte, retrying short writes; a stream that is gone takes nothing more.
void write_standard_output(std::string_view bytes);
void write_standard_error(std::string_view bytes);
// How a line ends in a log on this platform: LF on Linux, CR LF on Windows.
std::string_view standard_line_end();

// Standard output that is not a console: one plain line for each status line.
std::unique_ptr<Console> make_plain_console();

}  // namespace twinex
