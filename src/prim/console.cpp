#include "prim/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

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

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the console is gone: nothing more can be shown
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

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
    write_all(STDOUT_FILENO, bytes);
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
      write_all(STDOUT_FILENO, bytes);
    }
  }
  // A message keeps its place after the status lines held back so far.
  void to_error(const std::string& bytes) {
    release_held();
    write_all(STDERR_FILENO, bytes);
  }
  void release_held() {
    write_all(STDOUT_FILENO, held_);
    held_.clear();
  }

  bool quiet_;
  std::string line_;
  std::string held_;
  int column_ = 1;
  bool on_status_row_ = false;
};

// ---------------------------------------------------------------------------------------------
// TerminalConsole

constexpr auto kFlushEvery = std::chrono::milliseconds(50);
constexpr int kReportTenths = 2;  // VTIME for one read of the cursor report
constexpr int kReportTries = 3;

class TerminalConsole final : public Console {
 public:
  TerminalConsole() {
    read_cursor_report();
    out_ += "\x1b[1;24r";
    emit_position();
  }
  int cursor_row() override { return model_.cursor_row(); }
  int cursor_column() override { return model_.cursor_column(); }
  void move_cursor(int row, int column) override {
    model_.move_cursor(row, column);
    emit_position();
  }
  void print(const Text& text) override {
    model_.print(text);
    out_.append(text.view());
  }
  void print_line(const Text& text) override {
    model_.print_line(text);
    out_.append(text.view());
    out_ += "\r\n";
    flush();
  }
  void clear_screen() override {
    model_.clear_screen();
    out_ += "\x1b[2J";
    emit_position();
  }
  void tone(int, int) override { out_ += '\a'; }
  void bell() override { out_ += '\a'; }
  void show_progress(const Text& digits) override {
    move_cursor(kProgressRow, kProgressColumn);
    print(digits);
    const auto now = std::chrono::steady_clock::now();
    if (now - last_flush_ >= kFlushEvery) flush();
  }
  void report_error(const Text& line) override {
    flush();
    write_all(STDERR_FILENO, std::string(line.view()) + "\n");
  }
  void report_detail(const Text& line) override {
    if (!isatty(STDERR_FILENO)) report_error(line);
  }
  void emit(std::string_view bytes) override {
    flush();
    write_all(STDOUT_FILENO, bytes);
  }
  void finish() override {
    out_ += "\x1b[r";
    emit_position();
    flush();
  }

 private:
  void emit_position() {
    char buf[24];
    std::snprintf(buf, sizeof buf, "\x1b[%d;%dH", model_.raw_row(),
                  model_.raw_column() > kScreenColumns ? kScreenColumns : model_.raw_column());
    out_ += buf;
  }
  void flush() {
    write_all(STDOUT_FILENO, out_);
    out_.clear();
    last_flush_ = std::chrono::steady_clock::now();
  }
  void read_cursor_report();

  ScreenConsole model_;
  std::string out_;
  std::chrono::steady_clock::time_point last_flush_{};
};

// Asks the terminal where its cursor is. Raw mode with a read timeout (VMIN 0, VTIME), so that a
// terminal that never answers costs a fraction of a second; without an answer the cursor is taken
// to stand at the start of the bottom row.
void TerminalConsole::read_cursor_report() {
  int row = kScreenRows;
  int column = 1;
  int fd = isatty(STDIN_FILENO) ? STDIN_FILENO : ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios saved{};
  if (fd >= 0 && tcgetattr(fd, &saved) == 0) {
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = kReportTenths;
    if (tcsetattr(fd, TCSANOW, &raw) == 0) {
      write_all(STDOUT_FILENO, "\x1b[6n");
      std::string reply;
      char c = 0;
      for (int tries = 0; tries < kReportTries && reply.find('R') == std::string::npos;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n == 1) {
          reply.push_back(c);
        } else {
          ++tries;
        }
      }
      tcsetattr(fd, TCSANOW, &saved);
      const std::size_t esc = reply.rfind("\x1b[");
      int r = 0;
      int col = 0;
      if (esc != std::string::npos &&
          std::sscanf(reply.c_str() + esc, "\x1b[%d;%dR", &r, &col) == 2) {
        row = r < 1 ? 1 : (r > kScreenRows ? kScreenRows : r);
        column = col < 1 || col > kScreenColumns ? 1 : col;
      }
    }
  }
  if (fd >= 0 && fd != STDIN_FILENO) ::close(fd);
  model_.move_cursor(row, column);
}

}  // namespace

std::unique_ptr<Console> make_process_console(bool plain, bool quiet) {
  if (!plain && isatty(STDOUT_FILENO)) return std::make_unique<TerminalConsole>();
  return std::make_unique<PlainConsole>(quiet);
}

}  // namespace twinex
