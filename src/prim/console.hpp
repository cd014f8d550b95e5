// The text screen of 25 rows by 80 columns: rows 1 to 24 scroll, row 25 does not.
//
// Three consoles share one interface:
// - ScreenConsole: an in-memory screen that keeps every cell (for tests and as the cursor model of
//   the terminal console);
// - TerminalConsole: a real terminal, driven with these sequences and no others:
//     ESC [ 6 n         device status report: the terminal answers ESC [ row ; col R
//     ESC [ row ; col H move the cursor
//     ESC [ 2 J         clear the screen
//     ESC [ 1 ; 24 r    scrolling region rows 1 to 24, set at the start
//     ESC [ r           scrolling region reset, at the end
//     BEL (0x07)        the bell, and the tone
// - PlainConsole: standard output that is not a terminal (a scheduler's log): no escape
//   sequences and no progress digits; every status line goes out as one line, trailing spaces
//   removed.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "prim/text.hpp"

namespace twinex {

inline constexpr int kScreenRows = 25;
inline constexpr int kScreenColumns = 80;
inline constexpr int kScrollRows = 24;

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
  // The message number being examined, at row 24, column 74.
  virtual void show_progress(const Text& digits) = 0;
  // A line for standard error, when a failure could not be told any other way.
  virtual void report_error(const Text& line) = 0;
  // What the operating system reported of a failure, for a log on standard error. On a terminal
  // whose standard error is the screen itself it is not shown: the screen stays as drawn.
  virtual void report_detail(const Text& line) = 0;
  // Bytes for standard output as they are, beside the screen: what a dry run would have written.
  virtual void emit(std::string_view bytes) = 0;
  // Output flushed and the terminal as it was found; the screen itself is left as drawn.
  virtual void finish() = 0;
  // After a good run asked to be quiet: the status lines held back are not printed at all.
  virtual void end_quietly() {}

  // The number's text and a space, on the next row when it does not fit in the rest of this one.
  void print_number(double value);
};

inline constexpr int kProgressRow = 24;
inline constexpr int kProgressColumn = 74;

// Cells, cursor, wrap and scroll of the 80x25 screen. Writing column 80 leaves the cursor past
// it; the wrap comes with the next character, so a full-width line at row 24 does not scroll.
class ScreenConsole : public Console {
 public:
  ScreenConsole();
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
  void report_detail(const Text& line) override;
  void emit(std::string_view bytes) override;
  void finish() override;

  std::string row_text(int row) const;  // all 80 cells of a row
  const std::string& emitted() const { return emitted_; }
  int tones() const { return tones_; }
  int bells() const { return bells_; }
  const std::string& error_lines() const { return errors_; }
  bool finished() const { return finished_; }
  // The raw position: column 81 while a wrap is pending.
  int raw_row() const { return row_; }
  int raw_column() const { return column_; }

 private:
  void new_line();
  void put(char c);

  std::array<std::array<char, kScreenColumns>, kScreenRows> cells_{};
  int row_ = 1;
  int column_ = 1;
  int tones_ = 0;
  int bells_ = 0;
  bool finished_ = false;
  std::string errors_;
  std::string emitted_;
};

// The console for the process: a terminal when standard output is one, plain lines otherwise,
// or when plain lines are asked for (a dry run, whose report blocks share standard output).
// Quiet plain lines keep the status lines back until the end (see end_quietly).
std::unique_ptr<Console> make_process_console(bool plain = false, bool quiet = false);

}  // namespace twinex
