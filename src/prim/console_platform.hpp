// What each platform's console twin (console_posix.cpp, console_win.cpp) gives the consoles that
// all platforms share (console.cpp).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "prim/console.hpp"

namespace twinex {

inline constexpr int kStandardError = 2;

// Writes every byte to a descriptor (1 and 2 are standard output and error), retrying short
// writes; a stream that is gone takes nothing more. Lines end in LF; on Windows each LF that
// has no CR before it goes out as CR LF, as Windows programs expect of a console or a log.
void write_all(int fd, std::string_view bytes);

// Whether standard error is the systemd journal's stream (JOURNAL_STREAM names its device and
// inode), where a line may begin with its priority.
bool standard_error_is_journal();

// One line on standard error; on the journal's stream it begins with its priority, <3> for an
// error and <4> for a warning, so that "journalctl -p err" shows the failures.
enum class Priority { kError, kWarning };
void write_diagnostic(Priority priority, std::string_view line);

// The columns of the terminal (or console) a descriptor writes to; 0 when it is none.
int terminal_columns(int fd);

// Whether standard error shows on the terminal (or console) that `out` writes to.
bool standard_error_on(int out);

// Each line of lines (ended by LF but the last) in turn, without its LF.
void for_each_line(std::string_view lines, const std::function<void(std::string_view)>& take);

// Output that is not a console: one plain line for each status line (see console.cpp).
std::unique_ptr<Console> make_plain_console(int out, bool quiet);

}  // namespace twinex
