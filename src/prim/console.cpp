#include "prim/console.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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
    cells_[static_cast<std::size_t>(r)] = cells_[static_cast<std::size_t>(r + 1)];
  }
  cells_[static_cast<std::size_t>(bottom - 1)].assign(kScreenColumns, ' ');
  row_ = bottom;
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
// PlainConsole: a log line for each status line, laid out as on the standard screen. What a
// scheduler keeps apart: the status row (the start and end lines) goes to standard output;
// everything else the run shows (the lines of the "Couldn't find" stop, the error line of a
// failure) is a message for the operator and goes to standard error. Quiet, the status lines are
// held back and dropped after a good run.

class PlainConsole final : public Console {
 public:
  PlainConsole(int out, bool quiet) : out_(out), quiet_(quiet) {}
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
      write_all(out_, bytes);
    }
  }
  // A message keeps its place after the status lines held back so far.
  void to_error(const std::string& bytes) {
    release_held();
    write_all(STDERR_FILENO, bytes);
  }
  void release_held() {
    write_all(out_, held_);
    held_.clear();
  }

  int out_;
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

// The terminal that answers the cursor report: `in` when it is one, /dev/tty otherwise; closed
// again when it was opened here.
class ReportTerminal {
 public:
  explicit ReportTerminal(int in)
      : fd_(isatty(in) ? in : ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)),
        opened_(fd_ >= 0 && fd_ != in) {}
  ~ReportTerminal() {
    if (opened_) ::close(fd_);
  }
  ReportTerminal(const ReportTerminal&) = delete;
  ReportTerminal& operator=(const ReportTerminal&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool opened_;
};

// Raw mode with a read timeout (VMIN 0, VTIME) for as long as the object lives; the settings
// found are put back however the wait for the answer ends.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    if (fd_ < 0 || tcgetattr(fd_, &saved_) != 0) {
      fd_ = -1;
      return;
    }
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = kReportTenths;
    if (tcsetattr(fd_, TCSANOW, &raw) != 0) fd_ = -1;
  }
  ~RawMode() {
    if (fd_ >= 0) tcsetattr(fd_, TCSANOW, &saved_);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  bool on() const { return fd_ >= 0; }

 private:
  int fd_;
  termios saved_{};
};

class TerminalConsole final : public Console {
 public:
  TerminalConsole(int out, int in, int rows, int columns)
      : out_fd_(out), wider_than_screen_(columns > kScreenColumns), model_(rows) {
    read_cursor_report(in);
    esc::append_scroll_region(out_, model_.status_row());
    emit_position();
  }
  // However the program ends, the terminal is given back: an end that skipped finish() leaves
  // the cursor where the terminal had it.
  ~TerminalConsole() override {
    if (finished_) return;
    try {
      model_.move_cursor(found_row_, found_column_);
      finish();
    } catch (...) {
      // Nothing more can be done for the terminal here.
    }
  }
  TerminalConsole(const TerminalConsole&) = delete;
  TerminalConsole& operator=(const TerminalConsole&) = delete;

  int cursor_row() override { return model_.cursor_row(); }
  int cursor_column() override { return model_.cursor_column(); }
  void move_cursor(int row, int column) override {
    model_.move_cursor(row, column);
    emit_position();
  }
  void print(const Text& text) override {
    std::string_view rest = text.view();
    while (!rest.empty()) {
      const std::string_view piece = rest.substr(0, room_in_row());
      model_.print(Text(piece));
      out_.append(piece);
      rest.remove_prefix(piece.size());
    }
  }
  void print_line(const Text& text) override {
    print(text);
    model_.print_line(Text());
    out_ += "\r\n";
    flush();
  }
  void clear_screen() override {
    model_.clear_screen();
    out_ += esc::kClearScreen;
    emit_position();
  }
  void tone(int, int) override { out_ += esc::kBell; }
  void bell() override { out_ += esc::kBell; }
  void show_progress(const Text& digits) override {
    move_cursor(model_.status_row(), kProgressColumn);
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
    write_all(out_fd_, bytes);
  }
  void finish() override {
    out_ += esc::kRegionReset;
    emit_position();
    flush();
    finished_ = true;
  }
  int last_row() const override { return model_.last_row(); }

 private:
  // How many of the next characters fit before the screen's column 80. A terminal of 80
  // columns wraps after it by itself; a wider one is sent the line break, so that nothing
  // lands past column 80.
  std::size_t room_in_row() {
    if (model_.raw_column() <= kScreenColumns) {
      return static_cast<std::size_t>(kScreenColumns + 1 - model_.raw_column());
    }
    if (wider_than_screen_) out_ += "\r\n";
    return kScreenColumns;
  }
  void emit_position() {
    const int column = model_.raw_column();
    esc::append_cursor_move(out_, model_.raw_row(),
                            column > kScreenColumns ? kScreenColumns : column);
  }
  void flush() {
    write_all(out_fd_, out_);
    out_.clear();
    last_flush_ = std::chrono::steady_clock::now();
  }
  void read_cursor_report(int in);

  int out_fd_;
  bool wider_than_screen_;
  ScreenConsole model_;
  std::string out_;
  std::chrono::steady_clock::time_point last_flush_{};
  int found_row_ = 1;
  int found_column_ = 1;
  bool finished_ = false;
};

// Asks the terminal where its cursor is; a terminal that never answers costs a fraction of a
// second, and the cursor is then taken to stand at the start of the bottom row.
void TerminalConsole::read_cursor_report(int in) {
  int row = model_.last_row();
  int column = 1;
  const ReportTerminal terminal(in);
  if (const RawMode raw(terminal.fd()); raw.on()) {
    write_all(out_fd_, esc::kCursorReport);
    std::string reply;
    char c = 0;
    for (int tries = 0; tries < kReportTries && reply.find('R') == std::string::npos;) {
      const ssize_t n = ::read(terminal.fd(), &c, 1);
      if (n == 1) {
        reply.push_back(c);
      } else {
        ++tries;
      }
    }
    const std::size_t at = reply.rfind("\x1b[");
    int r = 0;
    int col = 0;
    if (at != std::string::npos && std::sscanf(reply.c_str() + at, "\x1b[%d;%dR", &r, &col) == 2) {
      row = r < 1 ? 1 : (r > model_.last_row() ? model_.last_row() : r);
      column = col < 1 || col > kScreenColumns ? 1 : col;
    }
  }
  model_.move_cursor(row, column);
  found_row_ = row_to_give_back(row);
  found_column_ = column;
}

TerminalSize terminal_size(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return {};
  return {size.ws_row, size.ws_col};
}

}  // namespace

std::unique_ptr<Console> make_console(int out, int in, const char* term, bool quiet) {
  if (isatty(out)) {
    const TerminalSize size = terminal_size(out);
    if (const std::optional<int> rows = screen_rows_for(term, size)) {
      return std::make_unique<TerminalConsole>(out, in, *rows, size.columns);
    }
  }
  return std::make_unique<PlainConsole>(out, quiet);
}

std::unique_ptr<Console> make_process_console(bool plain, bool quiet) {
  if (plain) return std::make_unique<PlainConsole>(STDOUT_FILENO, quiet);
  return make_console(STDOUT_FILENO, STDIN_FILENO, std::getenv("TERM"), quiet);
}

}  // namespace twinex
