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

void ScreenConsole::finish() {
  finished_ = true;
}

std::string ScreenConsole::row_text(int row) const {
  const auto& cells = cells_.at(static_cast<std::size_t>(row - 1));
  return std::string(cells.begin(), cells.end());
}

namespace {

// ---------------------------------------------------------------------------------------------
// PlainConsole: a log line for each status line.

class PlainConsole final : public Console {
 public:
  int cursor_row() override { return kScreenRows; }
  int cursor_column() override { return column_ > kScreenColumns ? 1 : column_; }
  void move_cursor(int row, int column) override {
    check_position(row, column);
    end_line();
    column_ = column;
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
  void clear_screen() override { end_line(); }
  void tone(int, int) override {}
  void bell() override {}
  void show_progress(const Text&) override {}
  void report_error(const Text& line) override {
    write_standard_error(std::string(line.view()).append(standard_line_end()));
  }
  void finish() override { end_line(); }

 private:
  void end_line(bool even_empty = false) {
    const std::size_t last = line_.find_last_not_of(' ');
    line_.erase(last == std::string::npos ? 0 : last + 1);
    if (!line_.empty() || even_empty) write_standard_output(line_.append(standard_line_end()));
    line_.clear();
    column_ = 1;
  }
  std::string line_;
  int column_ = 1;
};

}  // namespace

std::unique_ptr<Console> make_plain_console() {
  return std::make_unique<PlainConsole>();
}

}  // namespace twinex
