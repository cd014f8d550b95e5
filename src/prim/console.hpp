// The text screen of the run (see prim/screen.hpp): 80 columns, the terminal's rows (25 on the
// standard screen); the rows down to the status row scroll, the last row does not.
//
// Three consoles share one interface:
// - ScreenConsole: an in-memory screen that keeps every cell (for tests and as the cursor model of
//   the terminal console);
// - TerminalConsole: a real terminal, driven with the sequences of prim/screen.hpp and no others:
//     ESC [ 6 n         device status report: the terminal answers ESC [ row ; col R
//     ESC [ row ; col H move the cursor
//     ESC [ 2 J         clear the screen
//     ESC [ 1 ; s r     scrolling region rows 1 to the status row s, set at the start
//     ESC [ t ; b r     scrolling region rows t to b: at the end, the rows below the operator's
//                       lines moved up to make room for the lines kept back
//     ESC [ r           scrolling region reset, at the end and on a stop (Ctrl+Z)
//     ESC [ K           the rest of a row blanked: the status row on a terminal wider than 80
//                       columns, and each row a line of the console's own is told on
//     ESC D             index: the screen moved up by one when the cursor stands on the last row
//                       as the screen is drawn (at the start, and after a stop)
//     BEL (0x07)        the bell, and the tone
//   It gives the terminal back (scrolling region, settings, the cursor on a row the shell can go
//   on from) however the program ends, its destructor included, and on a stop;
// - PlainConsole: standard output that is not a terminal (a scheduler's log), or a terminal too
//   small or too simple for the screen: no escape sequences and no progress digits; every status
//   line goes out as one line, trailing spaces removed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "prim/screen.hpp"
#include "prim/text.hpp"

namespace twinex {

class Console {
 public:
  virtual ~Console() = default;
  virtual int cursor_row() = 0;
  virtual int cursor_column() = 0;
  virtual void move_cursor(int row, int column) = 0;  // error 5 off the screen
  virtual void print(const Text& text) = 0;
  virtual void print_line(const Text& text) = 0;
  virtual void clear_screen() = 0;
  virtual void tone(int frequency, int ticks) = 0;  // never waits
  virtual void bell() = 0;
  // The message number being examined, at column 74 of the status row.
  virtual void show_progress(const Text& digits) = 0;
  // A line for standard error, when a failure could not be told any other way.
  virtual void report_error(const Text& line) = 0;
  // A line for standard error that warns of something the run went on past.
  virtual void report_warning(const Text& line) = 0;
  // What failed, for the operator, on standard error.
  virtual void report_detail(const Text& line) = 0;
  // The line of a stop by signal: on the status row of a screen, on standard error in plain
  // output, as the other stops are.
  virtual void show_stop(const Text& line);
  // The summary of a good run (lines ended by LF but the last): for a scheduler's log, and on a
  // terminal below the screen once it is given back.
  virtual void log_line(const Text& line) = 0;
  // Bytes for standard output as they are, beside the screen: what a dry run would have written.
  virtual void emit(std::string_view bytes) = 0;
  // Output flushed and the terminal as it was found; the screen itself is left as drawn.
  virtual void finish() = 0;
  // After a good run asked to be quiet: the status lines held back are not printed at all.
  virtual void end_quietly() {}
  // The bottom row, which never scrolls.
  virtual int last_row() const = 0;

  // The lines for standard error and the log lines are the console's own, beside the screen.
  // While a terminal's screen is in use they are kept back, and told once it is given back,
  // each on a row of its own below everything the run drew; told at once before the screen is
  // drawn (the wait for the lock), each on a row of its own that is cleared first.

  // The row of the status line: the bottom of the scrolling region.
  int status_row() const { return status_row_of(last_row()); }
  // Where a cursor found on `row` is given back: the end line overwrites the status row, so a
  // cursor found there goes back one row lower.
  int row_to_give_back(int row) const { return row == status_row() ? last_row() : row; }
  // The number's text and a space, on the next row when it does not fit in the rest of this one.
  void print_number(double value);
};

// Cells, cursor, wrap and scroll of the screen, 80 columns by `rows` rows. Writing column 80
// leaves the cursor past it; the wrap comes with the next character, so a full-width line on the
// status row does not scroll.
class ScreenConsole : public Console {
 public:
  explicit ScreenConsole(int rows = kStandardRows);
  int cursor_row() override;
  int cursor_column() override;
  void move_cursor(int row, int column) override;
  void print(const Text& text) override;
  void print_line(const Text& text) override;
  void clear_screen() override;
  void tone(int frequency, int ticks) override;
  void bell() override;
  void show_progress(const Text& digits) override;
  void report_error(const Text& line) override;
  void report_warning(const Text& line) override;
  void report_detail(const Text& line) override;
  void log_line(const Text& line) override;
  void emit(std::string_view bytes) override;
  void finish() override;
  int last_row() const override { return static_cast<int>(cells_.size()); }
  const std::string& logged() const { return logged_; }

  std::string row_text(int row) const;  // all 80 cells of a row
  const std::string& emitted() const { return emitted_; }
  int tones() const { return tones_; }
  int bells() const { return bells_; }
  const std::string& error_lines() const { return errors_; }
  bool finished() const { return finished_; }
  // The raw position: column 81 while a wrap is pending.
  int raw_row() const { return row_; }
  int raw_column() const { return column_; }
  // How often the rows down to the status row have moved up since the start.
  int scrolls() const { return scrolls_; }
  // The lowest row with anything drawn on it, 0 when the screen is blank.
  int lowest_drawn_row() const;
  bool row_is_blank(int row) const;

 private:
  void new_line();
  void put(char c);

  std::vector<std::string> cells_;
  int row_ = 1;
  int column_ = 1;
  int tones_ = 0;
  int bells_ = 0;
  int scrolls_ = 0;
  bool finished_ = false;
  std::string errors_;
  std::string emitted_;
  std::string logged_;
};

// A line as the rows it takes on a terminal `columns` wide: broken between words (the spaces at
// a break dropped), a word wider than the terminal cut; the whole line when columns is 0 (not a
// terminal) or the line fits.
std::vector<std::string_view> rows_of_line(std::string_view line, int columns);

// A terminal's size as it tells it; 0 where it does not.
struct TerminalSize {
  int rows = 0;
  int columns = 0;
};

// The rows of the screen on a terminal of this TERM and size, or nothing where plain lines serve
// better: TERM unset, empty or "dumb", fewer than 80 columns or fewer than 12 rows. A size the
// terminal does not tell is the standard 80 by 25.
std::optional<int> screen_rows_for(const char* term, TerminalSize size);

// The console for output to `out` (a terminal reads its cursor report from `in` when that is a
// terminal, from /dev/tty otherwise): a terminal console sized by screen_rows_for, plain lines
// when `out` is not a terminal or the terminal does not suit the screen. Quiet plain lines keep
// the status lines back until the end (see end_quietly).
std::unique_ptr<Console> make_console(int out, int in, const char* term, bool quiet = false);

// The console for the process (its standard output, standard input and TERM), or plain lines
// when they are asked for (a dry run, whose report blocks share standard output). A standard
// stream the process was started without is first opened on the null device, so that no file of
// the run ever takes its place.
std::unique_ptr<Console> make_process_console(bool plain = false, bool quiet = false);

}  // namespace twinex
