// What each platform's console twin (console_posix.cpp, console_win.cpp) gives the consoles that
// all platforms share (console.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A line of the console's own (see Console): for standard error with its priority, or for
// standard output.
struct OwnLine {
  bool to_output = false;
  Priority priority = Priority::kError;
  std::string text;
};

// A console that draws the screen on a terminal (or a Windows console): while the screen is in
// use the console's own lines would be drawn over, so they wait, and are told once the screen
// is given back.
class ScreenDrawingConsole : public Console {
 public:
  void report_error(const Text& line) override { tell({false, Priority::kError, line.str()}); }
  void report_warning(const Text& line) override { tell({false, Priority::kWarning, line.str()}); }
  void report_detail(const Text& line) override { report_error(line); }
  void log_line(const Text& line) override {
    for_each_line(line.view(), [&](std::string_view one) {
      tell({true, Priority::kWarning, std::string(one)});
    });
  }
  // Quiet: the summary kept back is not told.
  void end_quietly() override {
    std::erase_if(kept_, [](const OwnLine& line) { return line.to_output; });
  }

 protected:
  explicit ScreenDrawingConsole(bool errors_here) : errors_here_(errors_here) {}
  // Whether the screen is in use now: drawn, and not given back yet.
  virtual bool screen_in_use() const = 0;
  // Each row of the line on a row of its own, when it shows here.
  virtual void tell_now(const OwnLine& line) = 0;

  // Kept back while the screen is in use, told at once before and after.
  void tell(OwnLine line) {
    if (screen_in_use()) {
      kept_.push_back(std::move(line));
    } else {
      tell_now(line);
    }
  }
  // The lines kept back, told once the screen is given back.
  void tell_kept() {
    for (const OwnLine& line : kept_) tell_now(line);
    kept_.clear();
  }
  // The rows the lines kept back take on a screen this wide.
  int rows_kept_back(int columns) const {
    std::size_t rows = 0;
    for (const OwnLine& line : kept_) {
      if (line.to_output || errors_here_) rows += rows_of_line(line.text, columns).size();
    }
    return static_cast<int>(rows);
  }

  const bool errors_here_;  // standard error shows on this terminal (or console)

 private:
  std::vector<OwnLine> kept_;  // told once the screen is given back
};

// Output that is not a console: one plain line for each status line (see console.cpp).
std::unique_ptr<Console> make_plain_console(int out, bool quiet);

}  // namespace twinex
