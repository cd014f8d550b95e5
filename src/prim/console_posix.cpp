// The console twin for POSIX: standard output and error through write(2), and a terminal driven
// with the escape sequences listed in console.hpp.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "prim/console.hpp"
#include "prim/console_platform.hpp"

namespace twinex {

namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the console is gone: nothing more can be shown
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void write_standard_output(std::string_view bytes) {
  write_all(STDOUT_FILENO, bytes);
}
void write_standard_error(std::string_view bytes) {
  write_all(STDERR_FILENO, bytes);
}

namespace {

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
    write_standard_error(std::string(line.view()) + "\n");
  }
  void report_detail(const Text& line) override {
    if (!isatty(STDERR_FILENO)) report_error(line);
  }
  void emit(std::string_view bytes) override {
    flush();
    write_standard_output(bytes);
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
    write_standard_output(out_);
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
      write_standard_output("\x1b[6n");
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
  return make_plain_console(quiet);
}

}  // namespace twinex
