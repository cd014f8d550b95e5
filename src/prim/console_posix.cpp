// The console twin for POSIX: bytes to a descriptor through write(2), and a terminal driven with
// the escape sequences of prim/screen.hpp.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prim/console.hpp"
#include "prim/console_platform.hpp"
#include "prim/signals.hpp"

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

// Ctrl+Z while the screen is in use: the terminal is given back before the process stops, as at
// the end (the whole screen scrolling again, the cursor on a fresh last row), so that the
// shell's lines go below the screen and push nothing out of a scrolling region. The bytes are
// made when the screen is drawn; the handler only writes them, as a handler safely may.
struct GiveBackOnStop {
  char bytes[32] = {};
  std::atomic<int> length{0};  // 0: nothing to give back
  int fd = -1;
  std::atomic<int> stops{0};  // how often the handler gave the terminal back
};
GiveBackOnStop g_on_stop;

extern "C" void give_back_and_stop(int);

void catch_stops(bool on) {
  struct sigaction action {};
  action.sa_handler = on ? give_back_and_stop : SIG_DFL;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTSTP, &action, nullptr);
}

extern "C" void give_back_and_stop(int) {
  const int saved_errno = errno;
  const int n = g_on_stop.length.load();
  if (n > 0 && ::write(g_on_stop.fd, g_on_stop.bytes, static_cast<std::size_t>(n)) < 0) {
    // The terminal is gone; the stop goes on all the same.
  }
  g_on_stop.stops.fetch_add(1);
  catch_stops(false);
  sigset_t stop{};
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  ::raise(SIGTSTP);  // stopped here until continued
  catch_stops(true);
  errno = saved_errno;
}

// Whether a stop from the terminal is the default for the process: not when whoever started it
// made it ignore SIGTSTP (a shell without job control).
bool stops_by_default() {
  struct sigaction now {};
  return sigaction(SIGTSTP, nullptr, &now) == 0 && now.sa_handler == SIG_DFL;
}

// SIGTSTP held back while bytes go to the terminal or its cursor is read, so that a stop never
// cuts a sequence in two or leaves the terminal in raw mode.
class HoldStops {
 public:
  HoldStops() {
    sigset_t stop{};
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_BLOCK, &stop, &saved_);
  }
  ~HoldStops() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  HoldStops(const HoldStops&) = delete;
  HoldStops& operator=(const HoldStops&) = delete;

 private:
  sigset_t saved_{};
};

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

// Where a terminal says its cursor is.
struct CursorPlace {
  int row = 0;
  int column = 0;
};

class TerminalConsole final : public ScreenDrawingConsole {
 public:
  TerminalConsole(int out, int in, int rows, int columns)
      : ScreenDrawingConsole(standard_error_on(out)),
        out_fd_(out),
        in_fd_(in),
        columns_(columns),
        wider_than_screen_(columns > kScreenColumns),
        continued_seen_(continued_count()),
        model_(rows) {}
  // However the program ends, the terminal is given back: an end that skipped finish() leaves
  // the cursor where the terminal had it.
  ~TerminalConsole() override {
    if (finished_) return;
    try {
      if (drawn_) model_.move_cursor(found_row_, found_column_);
      finish();
    } catch (...) {
      // Nothing more can be done for the terminal here.
    }
  }
  TerminalConsole(const TerminalConsole&) = delete;
  TerminalConsole& operator=(const TerminalConsole&) = delete;

  int cursor_row() override {
    use_screen();
    return model_.cursor_row();
  }
  int cursor_column() override {
    use_screen();
    return model_.cursor_column();
  }
  void move_cursor(int row, int column) override {
    use_screen();
    model_.move_cursor(row, column);
    emit_position();
    // A line drawn over the status row from its start replaces the whole row, also past the
    // 80 columns of the screen on a wider terminal.
    if (wider_than_screen_ && row == model_.status_row() && column == 1) out_ += esc::kClearToEnd;
  }
  void print(const Text& text) override {
    use_screen();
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
    use_screen();
    cleared_ = true;
    model_.clear_screen();
    out_ += esc::kClearScreen;
    emit_position();
  }
  void tone(int, int) override {
    use_screen();
    out_ += esc::kBell;
  }
  void bell() override {
    use_screen();
    out_ += esc::kBell;
  }
  void show_progress(const Text& digits) override {
    use_screen();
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
  void emit(std::string_view bytes) override {
    flush();
    write_all(out_fd_, bytes);
  }
  void finish() override {
    if (finished_) return;
    if (drawn_) give_back();
    finished_ = true;
    tell_kept();
  }
  int last_row() const override { return model_.last_row(); }

 private:
  // The screen is drawn from the first call that uses it: the cursor is read then (again, when
  // lines of the console's own have moved it since), the screen moved up by one when the
  // cursor stands on the last row, and the scrolling region set. A continue after a stop is
  // caught up with first.
  void use_screen() {
    if (!drawn_) {
      drawn_ = true;
      const CursorPlace found = found_place();
      model_.move_cursor(found.row, found.column);
      found_at_ = found.row;
      found_row_ = row_to_give_back(found.row);
      found_column_ = found.column;
      // A cursor on the last row stands below the line on which the operator typed the
      // command, which is the status row: the screen moves up by one first, so that the line
      // stays in view above the status row. The cursor is still given back on the last row.
      if (model_.cursor_row() == model_.last_row()) out_ += esc::kScrollUp;
      esc::append_scroll_region(out_, model_.status_row());
      emit_position();
      continued_seen_ = continued_count();  // the place was read after any continue
      catch_stops_while_drawn();
    }
    if (stopped_since()) catch_up_after_stop();
  }

  // From now until the screen is given back, a stop writes what gives the terminal back first
  // (unless stops are ignored, when there is no stop to prepare for).
  void catch_stops_while_drawn() {
    stops_seen_ = g_on_stop.stops.load();
    if (!stops_by_default()) return;
    std::string bytes(esc::kRegionReset);
    esc::append_cursor_move(bytes, model_.last_row(), 1);
    if (bytes.size() > sizeof g_on_stop.bytes) return;
    bytes.copy(g_on_stop.bytes, bytes.size());
    g_on_stop.fd = out_fd_;
    g_on_stop.length.store(static_cast<int>(bytes.size()));
    catch_stops(true);
    catching_stops_ = true;
  }
  void stop_catching_stops() {
    if (!catching_stops_) return;
    catch_stops(false);
    g_on_stop.length.store(0);
    catching_stops_ = false;
  }
  bool stopped_since() const {
    return continued_count() != continued_seen_ || g_on_stop.stops.load() != stops_seen_;
  }

  // Stopped (Ctrl+Z) and continued: the shell wrote its lines meanwhile and left its cursor
  // below them. Where it stands is read before anything more is drawn; the screen's end goes
  // below it. The scrolling region is set again, as a program run meanwhile may have reset it.
  // Given back by the stop, the terminal is taken again as at the start: the screen moved up by
  // one when the shell left its cursor on the last row, and the status row drawn again from the
  // screen's own cells.
  void catch_up_after_stop() {
    const bool given_back = g_on_stop.stops.load() != stops_seen_;
    continued_seen_ = continued_count();
    stops_seen_ = g_on_stop.stops.load();
    stopped_ = true;
    const std::optional<CursorPlace> shell = ask_cursor();
    int used = !shell ? model_.last_row() : shell->column == 1 ? shell->row - 1 : shell->row;
    // Before whatever was still waiting to be drawn: it is drawn on the screen as it is now.
    std::string again;
    if (given_back && shell && shell->row == model_.last_row()) {
      esc::append_cursor_move(again, model_.last_row(), 1);
      again += esc::kScrollUp;
      --used;
    }
    rows_used_by_others_ = std::max(rows_used_by_others_, used);
    esc::append_scroll_region(again, model_.status_row());
    out_.insert(0, again);
    progress_end_ = std::string::npos;
    esc::append_cursor_move(out_, model_.status_row(), 1);
    if (wider_than_screen_) out_ += esc::kClearToEnd;
    out_ += model_.row_text(model_.status_row());
    emit_position();
  }

  // The screen given back: the whole terminal scrolls again, and the cursor goes where the
  // operator's shell goes on. That is the place it was found in, unless the run leaves lines of
  // its own to tell, the screen scrolled (the run's own lines at its bottom, or the shell's
  // while the run was stopped) or the run drew on the row it was found on: then the cursor goes
  // to the start of a fresh row below everything on the screen, with room below it for the
  // lines kept back.
  void give_back() {
    if (stopped_since()) catch_up_after_stop();
    stop_catching_stops();
    const int rows = rows_kept_back(columns_);
    const bool below =
        rows > 0 || model_.scrolls() > 0 || stopped_ || !model_.row_is_blank(model_.raw_row());
    if (below) {
      go_below_everything(rows);
    } else {
      out_ += esc::kRegionReset;
      emit_position();
    }
    flush();
    at_row_start_ = below;
  }

  // Where the rows below the lowest row on the screen do not hold the lines to tell, the screen
  // moves up first by the rows missing: only the rows from the one the cursor was found on down,
  // while those it moves out are blank, so that the operator's lines above stay where they
  // are; else the whole screen, as the terminal would scroll for the lines themselves.
  void go_below_everything(int rows) {
    int lowest = std::max(model_.lowest_drawn_row(), rows_used_by_others_);
    if (lowest == 0) lowest = model_.raw_column() == 1 ? model_.raw_row() - 1 : model_.raw_row();
    const int last = model_.last_row();
    const int missing = std::min(std::max(lowest + 1 + rows - last, 0), lowest);
    if (missing > 0) {
      const int top = first_row_to_move(lowest, missing);
      if (top > 1) {
        esc::append_scroll_region(out_, top, last);
      } else {
        out_ += esc::kRegionReset;
      }
      esc::append_cursor_move(out_, last, 1);
      for (int n = 0; n < missing; ++n) out_ += "\r\n";
      lowest -= missing;
    }
    out_ += esc::kRegionReset;
    model_.move_cursor(lowest + 1, 1);
    emit_position();
    out_ += esc::kClearToEnd;
  }

  // The top of the rows that may move up by `count` rows without taking anything from the
  // screen: from the row below the operator's lines (and below the shell's, after a stop),
  // where the run drew nothing on the rows that leave. 1 (the whole screen) when there is no
  // such room, or when the screen was cleared and holds nothing of the operator's.
  int first_row_to_move(int lowest, int count) const {
    if (cleared_) return 1;
    int top = std::max(found_at_ - model_.scrolls(), 1);
    if (stopped_) top = std::max(top, rows_used_by_others_ + 1);
    for (int row = top; row < top + count; ++row) {
      if (row >= lowest || !model_.row_is_blank(row)) return 1;
    }
    return top;
  }

  bool screen_in_use() const override { return drawn_ && !finished_; }

  // Each row of the line on a row of its own, cleared first, when it shows on this terminal;
  // broken between words where the terminal is narrower than the line.
  void tell_now(const OwnLine& line) override {
    const bool here = line.to_output || errors_here_;
    if (here && !at_row_start_) {
      // Before the screen is drawn, only the terminal knows whether text stands before the
      // cursor (a prompt without a line end, say): the line then starts on the next row.
      if (const std::optional<CursorPlace> at = ask_cursor(); at && at->column != 1) {
        write_all(out_fd_, "\r\n");
      }
      at_row_start_ = true;
    }
    for (const std::string_view row : rows_of_line(line.text, here ? columns_ : 0)) {
      // The carriage return also takes back what the terminal echoed meanwhile (a ^C).
      if (here) write_all(out_fd_, std::string("\r") + std::string(esc::kClearToEnd));
      if (line.to_output) {
        write_all(out_fd_, std::string(row) + "\n");
      } else {
        write_diagnostic(line.priority, row);
      }
    }
    if (here) cursor_moved_ = true;
  }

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
    const HoldStops held;
    write_all(out_fd_, out_);
    out_.clear();
    progress_end_ = std::string::npos;
    last_flush_ = std::chrono::steady_clock::now();
  }

  // Where the screen starts from: the cursor as the terminal tells it, read once, and again
  // when lines of the console's own have moved it since. A terminal that never answers leaves
  // the cursor taken to stand at the start of the bottom row.
  CursorPlace found_place() {
    const CursorPlace unknown{model_.last_row(), 1};
    if (asked_ && !cursor_moved_) return asked_place_.value_or(unknown);
    return ask_cursor().value_or(unknown);
  }
  std::optional<CursorPlace> ask_cursor();

  int out_fd_;
  int in_fd_;
  int columns_;
  bool wider_than_screen_;
  int continued_seen_;
  int stops_seen_ = 0;
  bool catching_stops_ = false;  // a stop gives the terminal back first
  ScreenConsole model_;
  std::string out_;
  // Where the last number drawn stands in out_, while nothing has been added after it.
  std::size_t progress_start_ = 0;
  std::size_t progress_end_ = std::string::npos;
  std::size_t progress_length_ = 0;
  std::chrono::steady_clock::time_point last_flush_{};
  bool drawn_ = false;     // the screen is in use (or was, once finished)
  bool finished_ = false;  // the screen is given back
  int found_at_ = 1;       // the row the cursor stood on when the screen was drawn
  int found_row_ = 1;
  int found_column_ = 1;
  bool cleared_ = false;  // the screen was cleared: nothing of the operator's is left on it
  bool asked_ = false;    // the terminal has been asked where its cursor is
  std::optional<CursorPlace> asked_place_;
  bool cursor_moved_ = false;    // lines of the console's own were told since
  bool at_row_start_ = false;    // the terminal's cursor is known to stand in column 1
  bool stopped_ = false;         // the run was stopped and continued while the screen was in use
  int rows_used_by_others_ = 0;  // the rows the shell wrote while the run was stopped
};

// Asks the terminal where its cursor is: nothing when it does not answer (which costs a fraction
// of a second) or when the run is not in the terminal's foreground (asking would stop it).
std::optional<CursorPlace> TerminalConsole::ask_cursor() {
  asked_ = true;
  cursor_moved_ = false;
  asked_place_.reset();
  const HoldStops held;
  const ReportTerminal terminal(in_fd_);
  if (terminal.fd() < 0) return std::nullopt;
  if (const pid_t foreground = ::tcgetpgrp(terminal.fd());
      foreground > 0 && foreground != ::getpgrp()) {
    return std::nullopt;
  }
  const RawMode raw(terminal.fd());
  if (!raw.on()) return std::nullopt;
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
  if (at == std::string::npos || std::sscanf(reply.c_str() + at, "\x1b[%d;%dR", &r, &col) != 2) {
    return std::nullopt;
  }
  asked_place_ = {std::clamp(r, 1, model_.last_row()), col < 1 || col > kScreenColumns ? 1 : col};
  return asked_place_;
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

int terminal_columns(int fd) {
  return ::isatty(fd) == 1 ? terminal_size(fd).columns : 0;
}

bool standard_error_on(int out) {
  struct stat error {};
  struct stat output {};
  return ::isatty(STDERR_FILENO) == 1 && ::fstat(STDERR_FILENO, &error) == 0 &&
         ::fstat(out, &output) == 0 && error.st_rdev == output.st_rdev;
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
