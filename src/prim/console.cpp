#include "prim/console.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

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

void Console::show_stop(const Text& line) {
  move_cursor(status_row(), 1);
  print(line);
}

void write_diagnostic(Priority priority, std::string_view line) {
  static const bool to_journal = standard_error_is_journal();
  std::string bytes;
  if (to_journal) bytes = priority == Priority::kError ? "<3>" : "<4>";
  bytes.append(line);
  bytes.push_back('\n');
  write_all(kStandardError, bytes);
}

std::vector<std::string_view> rows_of_line(std::string_view line, int columns) {
  std::vector<std::string_view> rows;
  const auto width = static_cast<std::size_t>(columns > 0 ? columns : 0);
  while (width > 0 && line.size() > width) {
    // The last space at most one past the row's end; the row ends at the word before it.
    const std::size_t space = line.rfind(' ', width);
    const std::size_t end = space == std::string_view::npos || space == 0
                                ? std::string_view::npos
                                : line.find_last_not_of(' ', space - 1);
    if (end == std::string_view::npos) {  // no word ends in the row: one wider than the row
      rows.push_back(line.substr(0, width));
      line.remove_prefix(width);
    } else {
      rows.push_back(line.substr(0, end + 1));
      line.remove_prefix(space);
    }
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
  }
  if (!line.empty() || rows.empty()) rows.push_back(line);
  return rows;
}

namespace {
void check_position(int row, int column, int rows) {
  if (row < 1 || row > rows || column < 1 || column > kScreenColumns) {
    raise_error(err::kIllegalCall);
  }
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// ScreenConsole

ScreenConsole::ScreenConsole(int rows)
    : cells_(static_cast<std::size_t>(rows), std::string(kScreenColumns, ' ')) {}

int ScreenConsole::cursor_row() {
  if (column_ <= kScreenColumns) return row_;
  return row_ >= status_row() ? status_row() : row_ + 1;
}

int ScreenConsole::cursor_column() {
  return column_ > kScreenColumns ? 1 : column_;
}

void ScreenConsole::move_cursor(int row, int column) {
  check_position(row, column, last_row());
  row_ = row;
  column_ = column;
}

void ScreenConsole::new_line() {
  column_ = 1;
  const int bottom = status_row();
  if (row_ < bottom) {
    ++row_;
    return;
  }
  for (int r = 0; r + 1 < bottom; ++r) {
    cells_[static_cast<std::size_t>(r)] = cells_[static_cast<std::size_t>(r) + 1];
  }
  cells_[static_cast<std::size_t>(bottom - 1)].assign(kScreenColumns, ' ');
  row_ = bottom;
  ++scrolls_;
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
  for (auto& row : cells_) row.assign(kScreenColumns, ' ');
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
  move_cursor(status_row(), kProgressColumn);
  print(digits);
}

void ScreenConsole::report_error(const Text& line) {
  errors_.append(line.view());
  errors_.push_back('\n');
}

void ScreenConsole::report_warning(const Text& line) {
  report_error(line);
}

void ScreenConsole::report_detail(const Text& line) {
  report_error(line);
}

void ScreenConsole::log_line(const Text& line) {
  logged_.append(line.view());
  logged_.push_back('\n');
}

void ScreenConsole::emit(std::string_view bytes) {
  emitted_.append(bytes);
}

void ScreenConsole::finish() {
  finished_ = true;
}

int ScreenConsole::lowest_drawn_row() const {
  for (int row = last_row(); row >= 1; --row) {
    if (!row_is_blank(row)) return row;
  }
  return 0;
}

bool ScreenConsole::row_is_blank(int row) const {
  return row_text(row).find_first_not_of(' ') == std::string::npos;
}

std::string ScreenConsole::row_text(int row) const {
  return cells_.at(static_cast<std::size_t>(row - 1));
}

// ---------------------------------------------------------------------------------------------
// Choosing the console

std::optional<int> screen_rows_for(const char* term, TerminalSize size) {
  if (term == nullptr || *term == '\0' || std::string_view(term) == "dumb") return std::nullopt;
  const int rows = size.rows > 0 ? size.rows : kStandardRows;
  const int columns = size.columns > 0 ? size.columns : kScreenColumns;
  if (rows < kFewestRows || columns < kScreenColumns) return std::nullopt;
  return rows;
}

void for_each_line(std::string_view lines, const std::function<void(std::string_view)>& take) {
  for (std::size_t end = lines.find('\n'); end != std::string_view::npos; end = lines.find('\n')) {
    take(lines.substr(0, end));
    lines.remove_prefix(end + 1);
  }
  take(lines);
}

namespace {

// ---------------------------------------------------------------------------------------------
// PlainConsole: a log line for each status line, laid out as on the standard screen. What a
// scheduler keeps apart: the status row (the start and end lines) goes to standard output;
// everything else the run shows (the lines of the "Couldn't find" stop, the error line of a
// failure) is a message for the operator and goes to standard error. Quiet, the status lines are
// held back and dropped after a good run.

class PlainConsole final : public Console {
 public:
  PlainConsole(int out, bool quiet)
      : out_(out),
        quiet_(quiet),
        out_columns_(terminal_columns(out)),
        error_columns_(terminal_columns(kStandardError)) {}
  ~PlainConsole() override {
    try {
      finish();
    } catch (...) {
      // The line still held cannot be written; nothing else is left to do.
    }
  }
  PlainConsole(const PlainConsole&) = delete;
  PlainConsole& operator=(const PlainConsole&) = delete;

  int cursor_row() override { return kStandardRows; }
  int cursor_column() override { return column_ > kScreenColumns ? 1 : column_; }
  void move_cursor(int row, int column) override {
    check_position(row, column, kStandardRows);
    end_line();
    column_ = column;
    on_status_row_ = row == status_row();
  }
  // A full row goes out at once, so that a log sees each status line when it is drawn (the
  // start line fills its row); a shorter line goes out when the cursor leaves it.
  void print(const Text& text) override {
    for (const char c : text.view()) {
      if (column_ > kScreenColumns) new_row();
      line_.push_back(c);
      ++column_;
    }
    if (column_ > kScreenColumns && !line_.empty()) {
      end_line();
      column_ = kScreenColumns + 1;  // the wrap is still to come, as on the screen
    }
  }
  void print_line(const Text& text) override {
    print(text);
    if (column_ > kScreenColumns && line_.empty()) {
      column_ = 1;  // the full row went out already; this is its line end
      on_status_row_ = false;
      return;
    }
    end_line(true);
  }
  void clear_screen() override {
    end_line();
    on_status_row_ = false;
  }
  void tone(int, int) override {}
  void bell() override {}
  void show_progress(const Text&) override {}
  void report_error(const Text& line) override { to_error(line.view(), Priority::kError); }
  void report_warning(const Text& line) override { to_error(line.view(), Priority::kWarning); }
  void report_detail(const Text& line) override { report_error(line); }
  void show_stop(const Text& line) override {
    end_line();
    std::string text(line.view());
    text.erase(text.find_last_not_of(' ') + 1);
    to_error(text, Priority::kWarning);
  }
  void log_line(const Text& line) override {
    end_line();
    for_each_line(line.view(), [&](std::string_view one) { to_output(one); });
  }
  void emit(std::string_view bytes) override {
    end_line();
    write_all(out_, bytes);
  }
  void end_quietly() override {
    end_line();
    held_.clear();
  }
  void finish() override {
    end_line();
    release_held();
  }
  int last_row() const override { return kStandardRows; }

 private:
  void end_line(bool even_empty = false) {
    const std::size_t last = line_.find_last_not_of(' ');
    line_.erase(last == std::string::npos ? 0 : last + 1);
    if (!line_.empty() || even_empty) {
      if (on_status_row_) {
        to_output(line_);
      } else {
        to_error(line_, Priority::kError);
      }
    }
    line_.clear();
    column_ = 1;
    on_status_row_ = false;  // a line that runs on leaves the status row
  }
  // A line that runs on past column 80 goes on in the next row, off the status row.
  void new_row() {
    end_line();
    on_status_row_ = false;
  }
  // A line for standard output, broken between words on a terminal narrower than it.
  void to_output(std::string_view line) {
    std::string bytes;
    for (const std::string_view row : rows_of_line(line, out_columns_)) {
      bytes.append(row);
      bytes.push_back('\n');
    }
    if (quiet_) {
      held_ += bytes;
    } else {
      write_all(out_, bytes);
    }
  }
  // A message keeps its place after the status lines held back so far.
  void to_error(std::string_view line, Priority priority) {
    release_held();
    for (const std::string_view row : rows_of_line(line, error_columns_)) {
      write_diagnostic(priority, row);
    }
  }
  void release_held() {
    write_all(out_, held_);
    held_.clear();
  }

  int out_;
  bool quiet_;
  int out_columns_;    // 0 when standard output is no terminal
  int error_columns_;  // the same for standard error
  std::string line_;
  std::string held_;
  int column_ = 1;
  bool on_status_row_ = false;
};

}  // namespace

std::unique_ptr<Console> make_plain_console(int out, bool quiet) {
  return std::make_unique<PlainConsole>(out, quiet);
}

}  // namespace twinex
