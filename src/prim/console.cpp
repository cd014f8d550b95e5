#include "prim/console.hpp"

#include <string>

#include "prim/console_platform.hpp"
#include "prim/error.hpp"
#include "prim/number.hpp"

namespace twinex {

void Console::print_number(double value) {
  const Text shown = number_to_text(value) + Text(" ");
  const int column = cursor_column();
  if (column != 1 && column + static_cast<int>(shown.size()) - 1 > kScreenColumns) {
    print_line(Text());
  }
  print(shown);
}

namespace {
void check_position(int row, int column) {
  if (row < 1 || row > kScreenRows || column < 1 || column > kScreenColumns) {
    raise_error(err::kIllegalCall);
  }
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// ScreenConsole

ScreenConsole::ScreenConsole() {
  clear_screen();
}

int ScreenConsole::cursor_row() {
  if (column_ <= kScreenColumns) return row_;
  return row_ >= kScrollRows ? kScrollRows : row_ + 1;
}

int ScreenConsole::cursor_column() {
  return column_ > kScreenColumns ? 1 : column_;
}

void ScreenConsole::move_cursor(int row, int column) {
  check_position(row, column);
  row_ = row;
  column_ = column;
}

void ScreenConsole::new_line() {
  column_ = 1;
  if (row_ < kScrollRows) {
    ++row_;
    return;
  }
  for (int r = 0; r + 1 < kScrollRows; ++r) {
    cells_[static_cast<std::size_t>(r)] = cells_[static_cast<std::size_t>(r + 1)];
  }
  cells_[kScrollRows - 1].fill(' ');
  row_ = kScrollRows;
}

void ScreenConsole::put(char c) {
  if (column_ > kScreenColumns) new_line();
  cells_[static_cast<std::size_t>(row_ - 1)][static_cast<std::size_t>(column_ - 1)] = c;
  ++column_;
}

void ScreenConsole::print(const Text& text) {
  for (const char c : text.view()) put(c);
}

void ScreenConsole::print_line(const Text& text) {
  print(text);
  new_line();
}

void ScreenConsole::clear_screen() {
  for (auto& row : cells_) row.fill(' ');
  row_ = 1;
  column_ = 1;
}

void ScreenConsole::tone(int, int) {
  ++tones_;
}
void ScreenConsole::bell() {
  ++bells_;
}

void ScreenConsole::show_progress(const Text& digits) {
  move_cursor(kProgressRow, kProgressColumn);
  print(digits);
}

void ScreenConsole::report_error(const Text& line) {
  errors_.append(line.view());
  errors_.push_back('\n');
}

void ScreenConsole::report_detail(const Text& line) {
  report_error(line);
}

void ScreenConsole::emit(std::string_view bytes) {
  emitted_.append(bytes);
}

void ScreenConsole::finish() {
  finished_ = true;
}

std::string ScreenConsole::row_text(int row) const {
  const auto& cells = cells_.at(static_cast<std::size_t>(row - 1));
  return std::string(cells.begin(), cells.end());
}

namespace {

// ---------------------------------------------------------------------------------------------
// PlainConsole: a log line for each status line. What a scheduler keeps apart: the status row
// (the start and end lines) goes to standard output; everything else the run shows (the lines of
// the "Couldn't find" stop, the error line of a failure) is a message for the operator and goes
// to standard error. Quiet, the status lines are held back and dropped after a good run.

class PlainConsole final : public Console {
 public:
  explicit PlainConsole(bool quiet) : quiet_(quiet) {}
  int cursor_row() override { return kScreenRows; }
  int cursor_column() override { return column_ > kScreenColumns ? 1 : column_; }
  void move_cursor(int row, int column) override {
    check_position(row, column);
    end_line();
    column_ = column;
    on_status_row_ = row == kProgressRow;
  }
  void print(const Text& text) override {
    for (const char c : text.view()) {
      if (column_ > kScreenColumns) end_line();
      line_.push_back(c);
      ++column_;
    }
  }
  void print_line(const Text& text) override {
    print(text);
    end_line(true);
  }
  void clear_screen() override {
    end_line();
    on_status_row_ = false;
  }
  void tone(int, int) override {}
  void bell() override {}
  void show_progress(const Text&) override {}
  void report_error(const Text& line) override { to_error(std::string(line.view()) + "\n"); }
  void report_detail(const Text& line) override { report_error(line); }
  void emit(std::string_view bytes) override {
    end_line();
    write_standard_output(bytes);
  }
  void end_quietly() override {
    end_line();
    held_.clear();
  }
  void finish() override {
    end_line();
    release_held();
  }

 private:
  void end_line(bool even_empty = false) {
    const std::size_t last = line_.find_last_not_of(' ');
    line_.erase(last == std::string::npos ? 0 : last + 1);
    if (!line_.empty() || even_empty) {
      if (on_status_row_) {
        to_output(line_ + "\n");
      } else {
        to_error(line_ + "\n");
      }
    }
    line_.clear();
    column_ = 1;
    on_status_row_ = false;  // a line that runs on leaves the status row
  }
  void to_output(const std::string& bytes) {
    if (quiet_) {
      held_ += bytes;
    } else {
      write_standard_output(bytes);
    }
  }
  // A message keeps its place after the status lines held back so far.
  void to_error(const std::string& bytes) {
    release_held();
    write_standard_error(bytes);
  }
  void release_held() {
    write_standard_output(held_);
    held_.clear();
  }

  bool quiet_;
  std::string line_;
  std::string held_;
  int column_ = 1;
  bool on_status_row_ = false;
};

}  // namespace

std::unique_ptr<Console> make_plain_console(bool quiet) {
  return std::make_unique<PlainConsole>(quiet);
}

}  // namespace twinex
