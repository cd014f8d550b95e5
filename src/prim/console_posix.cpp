// The console twin for POSIX: bytes to a descriptor through write(2), and a terminal driven with
// the escape sequences of prim/screen.hpp.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "prim/console.hpp"
#include "prim/console_platform.hpp"

namespace twinex {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // Only a stop request cuts a write short (the stop signals are the only ones caught, and
    // without SA_RESTART). A terminal takes the rest, so that no sequence is left cut; a pipe or
    // file whose reader takes nothing, as a full pipe does, must not keep the stopping run from
    // ending, and what was left of these bytes is given up.
    if (n < 0 && errno == EINTR && ::isatty(fd) == 1) continue;
    if (n <= 0) return;  // the console is gone, or the run is stopping
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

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
    // A cursor on the last row stands below the line on which the operator typed the command,
    // which is the status row: the screen moves up by one first, so that the line stays in view
    // above the status row. The cursor is still given back on the last row.
    if (model_.cursor_row() == model_.last_row()) out_ += esc::kScrollUp;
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
    // A line drawn over the status row from its start replaces the whole row, also past the
    // 80 columns of the screen on a wider terminal.
    if (wider_than_screen_ && row == model_.status_row() && column == 1) out_ += esc::kClearToEnd;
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
    // Each number is drawn over the one before it. One still waiting in the buffer, with
    // nothing after it, is dropped when the new one covers every cell it would draw: a fast run
    // sends the terminal the numbers it can show, not every one it would only overwrite.
    if (progress_end_ == out_.size() && digits.size() >= progress_length_) {
      out_.resize(progress_start_);
    }
    progress_start_ = out_.size();
    move_cursor(model_.status_row(), kProgressColumn);
    print(digits);
    progress_end_ = out_.size();
    progress_length_ = digits.size();
    const auto now = std::chrono::steady_clock::now();
    if (now - last_flush_ >= kFlushEvery) flush();
  }
  void report_error(const Text& line) override {
    flush();
    write_diagnostic(Priority::kError, line.view());
  }
  void report_warning(const Text& line) override {
    flush();
    write_diagnostic(Priority::kWarning, line.view());
  }
  void report_detail(const Text& line) override { details_.emplace_back(line.view()); }
  void log_line(const Text&) override {}
  void emit(std::string_view bytes) override {
    flush();
    write_all(out_fd_, bytes);
  }
  void finish() override {
    out_ += esc::kRegionReset;
    emit_position();
    flush();
    finished_ = true;
    for (const std::string& line : details_) write_diagnostic(Priority::kError, line);
    details_.clear();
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
    progress_end_ = std::string::npos;
    last_flush_ = std::chrono::steady_clock::now();
  }
  void read_cursor_report(int in);

  int out_fd_;
  bool wider_than_screen_;
  ScreenConsole model_;
  std::string out_;
  // Where the last number drawn stands in out_, while nothing has been added after it.
  std::size_t progress_start_ = 0;
  std::size_t progress_end_ = std::string::npos;
  std::size_t progress_length_ = 0;
  std::chrono::steady_clock::time_point last_flush_{};
  int found_row_ = 1;
  int found_column_ = 1;
  bool finished_ = false;
  std::vector<std::string> details_;  // told once the terminal is given back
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

bool standard_error_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char rest = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

std::unique_ptr<Console> make_console(int out, int in, const char* term, bool quiet) {
  if (isatty(out)) {
    const TerminalSize size = terminal_size(out);
    if (const std::optional<int> rows = screen_rows_for(term, size)) {
      return std::make_unique<TerminalConsole>(out, in, *rows, size.columns);
    }
  }
  return make_plain_console(out, quiet);
}

namespace {
// A standard stream the process was started without is given /dev/null, so that no file the run
// opens later takes its number and gets the console's lines written into it.
void keep_standard_streams_open() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) ::close(null);  // a number below it was free after all
  }
}
}  // namespace

std::unique_ptr<Console> make_process_console(bool plain, bool quiet) {
  keep_standard_streams_open();
  if (plain) return make_plain_console(STDOUT_FILENO, quiet);
  return make_console(STDOUT_FILENO, STDIN_FILENO, std::getenv("TERM"), quiet);
}

}  // namespace twinex
