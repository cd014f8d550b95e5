// The built program on a real pseudo-terminal: it asks for the cursor position, draws the status
// line on the row above the last (row 24 of an 80x25 screen) and puts the cursor back where the
// terminal said it was; on a terminal too small or too simple it writes plain lines. The bytes it
// writes are played on a small terminal emulator of the same size, so that rows and the cursor
// can be checked as the operator would see them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_run.hpp"
#include "held_lock.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

using testing::ChildRun;
using testing::ScratchDir;

struct Size {
  int rows = 25;
  int columns = 80;
};

// A terminal (80x25 unless told otherwise) that knows the sequences a status-line program needs:
// cursor position, clear screen, erase to the end of the row, scrolling region, index, CR, LF,
// BEL and printable bytes, with the wrap deferred until the character after the last column.
// Anything else is kept in `unknown`.
class Terminal {
 public:
  explicit Terminal(Size size = {})
      : rows_(size.rows), columns_(size.columns), cells_(static_cast<std::size_t>(rows_)) {
    clear();
  }

  void feed(const std::string& bytes) {
    for (const char ch : bytes) take(static_cast<unsigned char>(ch));
  }

  std::string row_text(int r) const { return cells_.at(static_cast<std::size_t>(r - 1)); }
  // The rows that scrolled off the top of the whole screen, oldest first, then the screen's.
  std::vector<std::string> all_rows() const {
    std::vector<std::string> rows = scrolled_off_;
    rows.insert(rows.end(), cells_.begin(), cells_.end());
    return rows;
  }
  int rows() const { return rows_; }
  int row() const { return row_; }
  int column() const { return column_; }
  int scrolls() const { return scrolls_; }
  int bells() const { return bells_; }
  int status_requests() const { return status_requests_; }
  bool full_scroll_region() const { return top_ == 1 && bottom_ == rows_; }
  const std::vector<std::string>& unknown() const { return unknown_; }

 private:
  enum class State { kText, kEscape, kSequence };

  std::string blank_row() const { return std::string(static_cast<std::size_t>(columns_), ' '); }

  void clear() {
    for (auto& r : cells_) r = blank_row();
  }

  void line_feed() {
    wrap_pending_ = false;
    if (row_ == bottom_) {
      if (top_ == 1 && bottom_ == rows_) scrolled_off_.push_back(cells_.front());
      for (int r = top_; r < bottom_; ++r) {
        cells_[static_cast<std::size_t>(r - 1)] = cells_[static_cast<std::size_t>(r)];
      }
      cells_[static_cast<std::size_t>(bottom_ - 1)] = blank_row();
      ++scrolls_;
    } else if (row_ < rows_) {
      ++row_;
    }
  }

  void put(char c) {
    if (wrap_pending_) {
      column_ = 1;
      line_feed();
    }
    cells_[static_cast<std::size_t>(row_ - 1)][static_cast<std::size_t>(column_ - 1)] = c;
    if (column_ == columns_) {
      wrap_pending_ = true;
    } else {
      ++column_;
    }
  }

  std::vector<int> numbers() const {
    std::vector<int> out;
    std::string current;
    for (const char c : params_ + ";") {
      if (c == ';') {
        out.push_back(current.empty() ? 0 : std::stoi(current));
        current.clear();
      } else {
        current.push_back(c);
      }
    }
    return out;
  }

  void sequence(char final_byte) {
    const std::vector<int> n = numbers();
    auto arg = [&](std::size_t i, int fallback) {
      return i < n.size() && n[i] != 0 ? n[i] : fallback;
    };
    if (final_byte == 'H' && params_.find_first_not_of("0123456789;") == std::string::npos) {
      row_ = std::min(arg(0, 1), rows_);
      column_ = std::min(arg(1, 1), columns_);
      wrap_pending_ = false;
    } else if (final_byte == 'J' && params_ == "2") {
      clear();
    } else if (final_byte == 'K' && params_.empty()) {
      std::string& cells = cells_[static_cast<std::size_t>(row_ - 1)];
      cells.replace(static_cast<std::size_t>(column_ - 1), std::string::npos,
                    static_cast<std::size_t>(columns_ - column_ + 1), ' ');
    } else if (final_byte == 'r' && (params_.empty() || n.size() == 2)) {
      top_ = arg(0, 1);
      bottom_ = arg(1, rows_);
      row_ = 1;  // setting the region homes the cursor
      column_ = 1;
      wrap_pending_ = false;
    } else if (final_byte == 'n' && params_ == "6") {
      ++status_requests_;
    } else {
      unknown_.push_back("ESC [" + params_ + final_byte);
    }
  }

  void take(unsigned char b) {
    switch (state_) {
      case State::kEscape:
        if (b == '[') {
          state_ = State::kSequence;
          params_.clear();
        } else if (b == 'D') {  // index: down one row, scrolling at the bottom of the region
          line_feed();
          state_ = State::kText;
        } else {
          unknown_.push_back(std::string("ESC ") + static_cast<char>(b));
          state_ = State::kText;
        }
        return;
      case State::kSequence:
        if (b >= 0x40 && b <= 0x7E) {
          sequence(static_cast<char>(b));
          state_ = State::kText;
        } else {
          params_.push_back(static_cast<char>(b));
        }
        return;
      case State::kText:
        break;
    }
    if (b == 0x1B) {
      state_ = State::kEscape;
    } else if (b == '\r') {
      column_ = 1;
      wrap_pending_ = false;
    } else if (b == '\n') {
      line_feed();
    } else if (b == 0x07) {
      ++bells_;
    } else if (b >= 0x20 && b != 0x7F) {
      put(static_cast<char>(b));
    } else {
      unknown_.push_back("control " + std::to_string(b));
    }
  }

  const int rows_;
  const int columns_;
  std::vector<std::string> cells_;
  std::vector<std::string> scrolled_off_;
  int row_ = 1;
  int column_ = 1;
  bool wrap_pending_ = false;
  int top_ = 1;
  int bottom_ = rows_;
  int scrolls_ = 0;
  int bells_ = 0;
  int status_requests_ = 0;
  State state_ = State::kText;
  std::string params_;
  std::vector<std::string> unknown_;
};

struct PtyResult {
  int status = -1;
  bool timed_out = false;
  std::string output;
};

// Runs the program in dir on a fresh pseudo-terminal of the given size with TERM set to term
// (unset when null). Each cursor report request is answered with reply, or left unanswered when
// there is none. Every wait is bounded.
PtyResult run_on_terminal(const std::filesystem::path& dir, const std::optional<std::string>& reply,
                          Size terminal_size = {}, const char* term = "xterm",
                          const std::string& arguments = "") {
  PtyResult result;
  winsize size{};
  size.ws_row = static_cast<unsigned short>(terminal_size.rows);
  size.ws_col = static_cast<unsigned short>(terminal_size.columns);
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "openpty failed: " << errno;
    return result;
  }
  // The program gets the terminal as its standard streams only; with the slave closed here, a
  // read of the master ends (EIO) once the program has closed its side.
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  ChildRun run(dir, arguments, slave, TWINEX_BINARY, term);
  ::close(slave);
  if (!run.started()) {
    ADD_FAILURE() << "fork failed: " << errno;
    ::close(master);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const std::string request = "\x1b[6n";
  std::size_t answered_up_to = 0;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      break;
    }
    pollfd p{master, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // EIO: the program has closed the terminal
    result.output.append(buf, static_cast<std::size_t>(n));
    for (std::size_t at = result.output.find(request, answered_up_to); at != std::string::npos;
         at = result.output.find(request, answered_up_to)) {
      answered_up_to = at + request.size();
      if (reply) {
        const ssize_t w = ::write(master, reply->data(), reply->size());
        EXPECT_EQ(w, static_cast<ssize_t>(reply->size()));
      }
    }
  }
  ::close(master);
  if (!result.timed_out) result.status = run.wait(std::chrono::seconds(20)).value_or(-1);
  return result;
}

const char* const kTwoDupes =
    "msg 4709 B ALL W1AW : WEATHER NET\n"
    "msg 4710 B ALL W1AW : WEATHER NET\n"
    "msg 4711 B ALL W1AW : WEATHER NET\n";

// "SRV>:Twinex ran at (hh:mm:ss)  2 Files processed" and blanks to column 80; the time is the
// wall clock's, so only its shape is checked.
void expect_end_line(const std::string& row) {
  ASSERT_EQ(row.size(), 80U);
  EXPECT_EQ(row.substr(0, 20), "SRV>:Twinex ran at (");
  const std::string time = row.substr(20, 8);
  for (std::size_t i = 0; i < time.size(); ++i) {
    if (i == 2 || i == 5) {
      EXPECT_EQ(time[i], ':') << row;
    } else {
      EXPECT_TRUE(time[i] >= '0' && time[i] <= '9') << row;
    }
  }
  EXPECT_EQ(row.substr(28), ")  2 Files processed" + std::string(32, ' '));
}

std::string blank(int columns) {
  return std::string(static_cast<std::size_t>(columns), ' ');
}

std::string cursor_reply(int row, int column) {
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "R";
}

std::string size_name(Size size) {
  return std::to_string(size.columns) + "x" + std::to_string(size.rows);
}

const std::string kStartText =
    "SRV>:Twinex " TWINEX_VERSION_TEXT " processing  started - duplicate bulletin check";

// A run of the program in dir on a terminal (see run_on_terminal), its output played on a
// terminal emulator of the same size, which must know every sequence the program wrote.
struct Played {
  PtyResult result;
  Terminal term;
};

Played play(const std::filesystem::path& dir, const std::optional<std::string>& reply,
            Size size = {}, const char* term = "xterm", const std::string& arguments = "") {
  Played played{run_on_terminal(dir, reply, size, term, arguments), Terminal(size)};
  EXPECT_FALSE(played.result.timed_out) << "the program did not end";
  played.term.feed(played.result.output);
  EXPECT_TRUE(played.term.unknown().empty()) << played.term.unknown().front();
  return played;
}

// A run of the program on a pseudo-terminal whose output is played as it comes on a terminal
// emulator that shows the operator's screen first; each cursor report is answered with where
// the emulator's cursor stands, as a real terminal answers.
class Session {
 public:
  // What the shell writes when the program it runs stops, and when it is continued (`fg`).
  struct Shell {
    std::string on_stop;
  };

  Session(const std::filesystem::path& dir, const std::string& arguments, const std::string& screen,
          Size size = {}, const std::optional<Shell>& shell = std::nullopt)
      : term_(size) {
    term_.feed(screen);
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(size.rows);
    ws.ws_col = static_cast<unsigned short>(size.columns);
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) {
      ADD_FAILURE() << "openpty failed: " << errno;
      return;
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    if (shell) {
      start_under_shell(dir, arguments, slave, shell->on_stop);
    } else {
      run_.emplace(dir, arguments, slave);
    }
    ::close(slave);
  }
  ~Session() {
    if (master_ >= 0) ::close(master_);
    if (shell_pid_ > 0 && !shell_status_) {
      ::kill(shell_pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(shell_pid_, &ignored, 0);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Plays what the program writes until `ready` holds or the program has closed the terminal;
  // whether `ready` came to hold within the limit.
  bool play_until(const std::function<bool()>& ready,
                  std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (closed_ || std::chrono::steady_clock::now() > deadline) return false;
      read_once();
    }
    return true;
  }
  bool shown(const std::string& text) {
    return play_until([&] { return output_.find(text) != std::string::npos; });
  }
  // Plays to the end; the exit status, -1 when the program did not end.
  int play_to_end() {
    play_until([] { return false; });
    EXPECT_TRUE(closed_) << "the program did not end";
    EXPECT_TRUE(term_.unknown().empty()) << term_.unknown().front();
    if (!closed_) return -1;
    if (run_) return run_->wait(std::chrono::seconds(20)).value_or(-1);
    int status = 0;
    if (::waitpid(shell_pid_, &status, 0) != shell_pid_) return -1;
    shell_status_ = testing::exit_code(status);
    return *shell_status_;
  }
  void type(const std::string& keys) {
    EXPECT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // What another program (the shell) writes on the terminal meanwhile.
  void others_write(const std::string& bytes) { term_.feed(bytes); }
  pid_t pid() const { return run_ ? run_->pid() : shell_pid_; }
  const Terminal& term() const { return term_; }
  const std::string& output() const { return output_; }

 private:
  void read_once() {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) return;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {  // EIO: the program has closed the terminal
      closed_ = true;
      return;
    }
    const std::string bytes(buf, static_cast<std::size_t>(n));
    output_ += bytes;
    term_.feed(bytes);
    for (; answered_ < term_.status_requests(); ++answered_) {
      type(cursor_reply(term_.row(), term_.column()));
    }
  }

  // A shell with job control, as small as it can be: the session's leader, which runs the
  // program as its foreground job; when the job stops, it writes its lines, makes the job the
  // foreground again and continues it (`fg`), and ends with the job's exit status. Unlike a
  // program that leads its session, a job of a shell really stops on Ctrl+Z.
  void start_under_shell(const std::filesystem::path& dir, const std::string& arguments, int slave,
                         const std::string& on_stop) {
    std::vector<std::string> words = testing::command_words(arguments);
    std::string binary = TWINEX_BINARY;
    std::vector<char*> argv{binary.data()};
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    testing::ChildEnvironment environment("xterm");
    const std::string where = dir.string();
    shell_pid_ = ::fork();
    if (shell_pid_ != 0) return;
    if (::chdir(where.c_str()) != 0 || ::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) {
      ::_exit(126);
    }
    const pid_t job = ::fork();
    if (job == 0) {
      ::setpgid(0, 0);
      ::signal(SIGTTOU, SIG_IGN);  // taking the terminal from the background
      ::tcsetpgrp(slave, ::getpid());
      ::signal(SIGTTOU, SIG_DFL);
      for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(slave, fd);
      ::execve(binary.c_str(), argv.data(), environment.get());
      ::_exit(127);
    }
    ::setpgid(job, job);
    ::signal(SIGTTOU, SIG_IGN);
    int status = 0;
    while (::waitpid(job, &status, WUNTRACED) == job && WIFSTOPPED(status)) {
      if (::write(slave, on_stop.data(), on_stop.size()) < 0) ::_exit(125);
      ::tcsetpgrp(slave, job);
      ::kill(-job, SIGCONT);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }

  Terminal term_;
  int master_ = -1;
  std::optional<ChildRun> run_;
  pid_t shell_pid_ = -1;
  std::optional<int> shell_status_;
  std::string output_;
  int answered_ = 0;
  bool closed_ = false;
};

// The operator's screen before the run: earlier output and the command line, the cursor at the
// start of the row below them (row 4).
const std::string kOperatorScreen = "$ ls\r\nMAIL.DAT  PARMS.ZQ\r\n$ twinex\r\n";
const std::vector<std::string> kOperatorRows = {"$ ls", "MAIL.DAT  PARMS.ZQ", "$ twinex"};

std::string trimmed(std::string row) {
  row.erase(row.find_last_not_of(' ') + 1);
  return row;
}

// The operator's rows are the first of everything the terminal showed, intact; every row
// written below them, trimmed, follows in order.
std::vector<std::string> rows_after_operator(const Terminal& term) {
  const std::vector<std::string> all = term.all_rows();
  std::vector<std::string> rows;
  for (const std::string& row : all) rows.push_back(trimmed(row));
  for (std::size_t i = 0; i < kOperatorRows.size(); ++i) {
    EXPECT_EQ(i < rows.size() ? rows[i] : "", kOperatorRows[i]) << "the operator's row " << i + 1;
  }
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(kOperatorRows.size()));
  return rows;
}

// The operator's rows are still on the screen where they were, rows 1 to 3.
void expect_operator_rows_in_place(const Terminal& term) {
  for (std::size_t i = 0; i < kOperatorRows.size(); ++i) {
    EXPECT_EQ(trimmed(term.row_text(static_cast<int>(i) + 1)), kOperatorRows[i]) << "row " << i + 1;
  }
}

// The cursor at the start of a fresh row: blank, as is every row below it.
void expect_on_a_fresh_row(const Terminal& term) {
  EXPECT_EQ(term.column(), 1);
  for (int row = term.row(); row <= term.rows(); ++row) {
    EXPECT_EQ(trimmed(term.row_text(row)), "") << "row " << row << " below the cursor";
  }
  EXPECT_TRUE(term.full_scroll_region());
}

// The rows from `first` on that are not blank, trimmed.
std::vector<std::string> written_rows(const std::vector<std::string>& rows) {
  std::vector<std::string> out;
  for (const std::string& row : rows) {
    if (!row.empty()) out.push_back(row);
  }
  return out;
}

const std::string kSummaryOne = "twinex: 3 examined, 2 duplicates reported, 0 exempted by NOTA.DUP";
const std::string kSummaryTwo = "twinex: 0 held, 0 not held (changed), 0 not held by NOHOLD.DUP";

// Every row of the terminal but the one given is blank.
void expect_blank_but(const Terminal& term, int shown) {
  for (int row = 1; row <= term.rows(); ++row) {
    if (row == shown) continue;
    EXPECT_EQ(term.row_text(row).find_first_not_of(' '), std::string::npos)
        << "row " << row << ": " << term.row_text(row);
  }
}

// Quiet, a good run has no lines of its own to tell: the cursor goes back where it was found.
TEST(Pty, StatusLineOnRowTwentyFourAndTheCursorGivenBack) {
  struct Case {
    const char* reply;
    int row, column;  // where the cursor ends
  };
  const std::vector<Case> cases = {
      {"\x1b[10;5R", 10, 5},
      {"\x1b[24;7R", 25, 7},  // on the status row: given back one row lower
      {"\x1b[1;80R", 1, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply + 1);
    ScratchDir dir;
    dir.build_host(kTwoDupes);
    const Played r = play(dir.path(), std::string(c.reply), {}, "xterm", "-q");
    EXPECT_EQ(r.result.status, 0);
    EXPECT_EQ(dir.read("LAST.DUP"), " 4711\r\n");
    EXPECT_EQ(r.term.status_requests(), 1);
    expect_end_line(r.term.row_text(24));
    expect_blank_but(r.term, 24);
    EXPECT_EQ(r.term.scrolls(), 0);
    EXPECT_TRUE(r.term.full_scroll_region());
    EXPECT_EQ(r.term.row(), c.row);
    EXPECT_EQ(r.term.column(), c.column);
    EXPECT_EQ(r.term.bells(), 0);
    // The start line filled row 24 first, and the progress digits went to its column 74.
    EXPECT_NE(r.result.output.find("\x1b[24;1H" + kStartText + blank(80 - 65)), std::string::npos);
    EXPECT_NE(r.result.output.find("\x1b[24;74H4711"), std::string::npos);
  }
}

// Each message number is drawn over the one before it; numbers held back in the buffer and
// drawn over by a later one must leave the terminal showing what drawing all of them would.
TEST(Pty, ProgressDigitsShowWhatEveryNumberDrawnWouldLeave) {
  ScratchDir dir;
  dir.build_host(
      "msg 9998 B ALL W1AW : NET ONE\n"
      "msg 9999 B ALL W1AW : NET TWO\n"
      "msg 10000 B ALL W1AW : NET THREE\n"
      "msg 10001 B ALL W1AW : NET FOUR\n");
  const Played r = play(dir.path(), std::string("\x1b[10;5R"));
  ASSERT_EQ(r.result.status, 0);
  const std::size_t end_line = r.result.output.find("SRV>:Twinex ran at");
  ASSERT_NE(end_line, std::string::npos);
  Terminal before_end;
  before_end.feed(r.result.output.substr(0, end_line));
  // Newest first: 10001 (on the screen at once), 10000 over it, then the shorter 9999 and 9998,
  // which leave the last digit of 10000.
  EXPECT_EQ(before_end.row_text(24).substr(73, 6), "99980 ");
}

TEST(Pty, UnansweredCursorReportDoesNotHang) {
  ScratchDir dir;
  dir.build_host(kTwoDupes);
  const Played r = play(dir.path(), std::nullopt, {}, "xterm", "-q");
  EXPECT_EQ(r.result.status, 0);
  EXPECT_EQ(dir.read("LAST.DUP"), " 4711\r\n");
  EXPECT_EQ(r.term.status_requests(), 1);
  expect_end_line(r.term.row_text(24));
  // Without an answer the cursor is taken to stand at the start of the last row, below the
  // operator's line: the screen is moved up by one to keep that line (here the emulator's
  // cursor stood on its first row, so nothing scrolled).
  EXPECT_NE(r.result.output.find("\x1b"
                                 "D"),
            std::string::npos);
  EXPECT_EQ(r.term.scrolls(), 0);
  EXPECT_EQ(r.term.row(), 25);
  EXPECT_EQ(r.term.column(), 1);
}

// The shell leaves the cursor on the last row after the command line, which stands on the status
// row: the screen moves up by one before the start line, so the command line stays in view.
// On a wider terminal the status row is blanked past column 80 too.
TEST(Pty, TheOperatorsLineStaysAboveTheStatusRow) {
  for (const Size size : {Size{24, 80}, Size{25, 80}, Size{40, 120}}) {
    SCOPED_TRACE(size_name(size));
    ScratchDir dir;
    dir.build_host(kTwoDupes);
    const int status_row = size.rows - 1;
    const Played r = play(dir.path(), cursor_reply(size.rows, 1), size, "xterm", "-q");
    ASSERT_EQ(r.result.status, 0);
    // The screen as the operator had it: the command on the status row, a line of an earlier
    // program past column 80 of it, the cursor on the last row.
    Terminal term(size);
    term.feed("\x1b[" + std::to_string(status_row) + ";1H" +
              std::string(static_cast<std::size_t>(size.columns), '#'));
    term.feed("\x1b[" + std::to_string(status_row) + ";1H$ twinex\x1b[" +
              std::to_string(size.rows) + ";1H");
    term.feed(r.result.output);
    EXPECT_TRUE(term.unknown().empty()) << term.unknown().front();
    const std::string earlier =
        "$ twinex" + std::string(static_cast<std::size_t>(size.columns) - 8, '#');
    EXPECT_EQ(term.row_text(status_row - 1), earlier);
    expect_end_line(term.row_text(status_row).substr(0, 80));
    EXPECT_EQ(term.row_text(status_row).substr(80), blank(size.columns - 80));
    EXPECT_EQ(term.row(), size.rows);
    EXPECT_EQ(term.column(), 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Other sizes and plain terminals

TEST(Pty, StatusRowAboveTheLastRowOnEverySize) {
  struct Case {
    Size size;
    int status_row;
  };
  const std::vector<Case> cases = {{{24, 80}, 23}, {{25, 80}, 24}, {{40, 120}, 39}};
  for (const Case& c : cases) {
    SCOPED_TRACE(size_name(c.size));
    ScratchDir dir;
    dir.build_host(kTwoDupes);
    // The operator's cursor stands on the status row: it is given back one row lower.
    const Played r = play(dir.path(), cursor_reply(c.status_row, 7), c.size, "xterm", "-q");
    EXPECT_EQ(r.result.status, 0);
    EXPECT_EQ(dir.read("LAST.DUP"), " 4711\r\n");
    const std::string status = std::to_string(c.status_row);
    EXPECT_EQ(r.term.status_requests(), 1);
    EXPECT_NE(r.result.output.find("\x1b[1;" + status + "r"), std::string::npos)
        << "scrolling region";
    // Wider than the screen: the rest of the row is blanked before the line is drawn.
    const std::string to_end = c.size.columns > 80 ? "\x1b[K" : "";
    EXPECT_NE(r.result.output.find("\x1b[" + status + ";1H" + to_end + kStartText + blank(80 - 65)),
              std::string::npos);
    EXPECT_NE(r.result.output.find("\x1b[" + status + ";74H4711"), std::string::npos);
    const std::string row = r.term.row_text(c.status_row);
    expect_end_line(row.substr(0, 80));
    EXPECT_EQ(row.substr(80), blank(c.size.columns - 80)) << "drawn past column 80";
    expect_blank_but(r.term, c.status_row);
    EXPECT_EQ(r.term.scrolls(), 0);
    EXPECT_TRUE(r.term.full_scroll_region());
    EXPECT_EQ(r.term.row(), c.size.rows);
    EXPECT_EQ(r.term.column(), 7);
  }
}

// The lines of plain output, each ended by CR LF on the terminal.
std::vector<std::string> plain_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t end = output.find("\r\n"); end != std::string::npos;
       end = output.find("\r\n", from)) {
    lines.push_back(output.substr(from, end - from));
    from = end + 2;
  }
  EXPECT_EQ(from, output.size()) << "output after the last line end";
  return lines;
}

// The rows of one line broken between words: each within the width, together the line.
void expect_broken_between_words(const std::vector<std::string>& rows, const std::string& line,
                                 int columns) {
  std::string joined;
  for (const std::string& row : rows) {
    EXPECT_LE(row.size(), static_cast<std::size_t>(columns)) << row;
    EXPECT_FALSE(row.empty() || row.front() == ' ' || row.back() == ' ') << "'" << row << "'";
    joined += (joined.empty() ? "" : " ") + row;
  }
  EXPECT_EQ(joined, line);
}

// On a terminal narrower than a line, each line is broken between words.
TEST(Pty, PlainLinesOnATerminalTooSmallOrTooSimple) {
  struct Case {
    const char* what;
    Size size;
    const char* term;
    std::vector<std::size_t> rows;  // of the start line, the end line and the summary's two
  };
  const std::vector<Case> cases = {
      {"60x20, narrower than the screen", {20, 60}, "xterm", {2, 1, 2, 2}},
      {"TERM=dumb", {25, 80}, "dumb", {1, 1, 1, 1}},
      {"TERM unset", {25, 80}, nullptr, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.build_host(kTwoDupes);
    const Played r = play(dir.path(), cursor_reply(c.size.rows - 1, 7), c.size, c.term);
    EXPECT_EQ(r.result.status, 0);
    EXPECT_EQ(dir.read("LAST.DUP"), " 4711\r\n");
    EXPECT_EQ(r.result.output.find('\x1b'), std::string::npos)
        << "an escape sequence in plain output";
    EXPECT_EQ(r.term.bells(), 0);
    const std::vector<std::string> lines = plain_lines(r.result.output);
    std::size_t total = 0;
    for (const std::size_t n : c.rows) total += n;
    ASSERT_EQ(lines.size(), total) << r.result.output;
    auto next = lines.begin();
    auto take = [&](std::size_t n) {
      std::vector<std::string> rows(next, next + static_cast<std::ptrdiff_t>(n));
      next += static_cast<std::ptrdiff_t>(n);
      return rows;
    };
    expect_broken_between_words(take(c.rows[0]), kStartText, c.size.columns);
    const std::vector<std::string> end = take(c.rows[1]);
    expect_end_line(end[0] + blank(80 - static_cast<int>(end[0].size())));
    expect_broken_between_words(take(c.rows[2]), kSummaryOne, c.size.columns);
    expect_broken_between_words(take(c.rows[3]), kSummaryTwo, c.size.columns);
  }
}

// Without PARMS.ZQ the two lines follow the full-width start line, so the window scrolls three
// times and the lines end just above the status row, within the 80 columns on any terminal.
// What failed follows on standard error once the screen is given back, on the row below them;
// the cursor is left below that.
TEST(Pty, CouldntFindScrollsOnlyTheWindowOnEverySize) {
  for (const Size size : {Size{24, 80}, Size{25, 80}, Size{40, 120}}) {
    SCOPED_TRACE(size_name(size));
    ScratchDir dir;
    const Played r = play(dir.path(), std::string("\x1b[5;3R"), size);
    EXPECT_EQ(r.result.status, 1);
    const int status_row = size.rows - 1;
    const std::string pad = blank(size.columns - 80);
    EXPECT_EQ(r.term.row_text(status_row - 3), kStartText + blank(80 - 65) + pad);
    EXPECT_EQ(r.term.row_text(status_row - 2),
              testing::padded("SRV>:Couldn't find PARMS.ZQ") + pad);
    EXPECT_EQ(r.term.row_text(status_row - 1),
              testing::padded("SRV>:Twinex processing ended.") + pad);
    EXPECT_EQ(r.term.row_text(status_row - 4), blank(size.columns));
    EXPECT_EQ(r.term.row_text(status_row),
              testing::padded("twinex: open PARMS.ZQ: No such file or directory") + pad);
    EXPECT_EQ(r.term.scrolls(), 3);
    EXPECT_EQ(r.term.row(), size.rows);
    expect_on_a_fresh_row(r.term);
  }
}

const std::string kNowhereDetail =
    "twinex: NOWHERE\\MAIL.DAT: find NOWHERE: No such file or directory";

void write_parameters_to_nowhere(ScratchDir& dir) {
  dir.write("PARMS.ZQ", "ZQ_SIGN=N0CALL\r\nMSG_FILE=NOWHERE\\MAIL.DAT\r\nMSG_DIR=MAIL\r\n");
}

// A failure clears the screen and shows the error at row 12, whatever the terminal's size; what
// failed follows on the row below it, and the cursor below that. On a screen of 12 rows the
// error is on its last row, so the screen moves up to make room below it.
TEST(Pty, FailureShowsTheErrorOnRowTwelveOfEverySize) {
  for (const Size size : {Size{12, 80}, Size{24, 80}, Size{25, 80}, Size{40, 120}}) {
    SCOPED_TRACE(size_name(size));
    ScratchDir dir;
    write_parameters_to_nowhere(dir);
    const Played r = play(dir.path(), std::string("\x1b[5;3R"), size);
    EXPECT_EQ(r.result.status, 2);
    const std::vector<std::string> all = r.term.all_rows();
    const auto error =
        std::find(all.begin(), all.end(),
                  testing::error_row(76, "Path not found") + blank(size.columns - 80));
    ASSERT_NE(error, all.end()) << "no error row";
    const auto error_at = error - all.begin();
    const int moved_up = size.rows == 12 ? 2 : 0;
    EXPECT_EQ(error_at, static_cast<std::ptrdiff_t>(all.size()) - size.rows + 11 - moved_up);
    ASSERT_NE(error + 1, all.end());
    EXPECT_EQ(trimmed(*(error + 1)), kNowhereDetail);
    EXPECT_EQ(r.term.row(), 14 - moved_up);
    expect_on_a_fresh_row(r.term);
    for (int row = 1; row <= r.term.rows(); ++row) {
      if (row == 12 - moved_up || row == 13 - moved_up) continue;
      EXPECT_EQ(r.term.row_text(row), blank(size.columns)) << "row " << row;
    }
    EXPECT_EQ(r.term.bells(), 1);
    EXPECT_TRUE(dir.has("ERROR.LOG"));
  }
}

// Wherever the operator's cursor stood, the error row stays whole: what failed goes on the row
// below it, and the cursor below that, never on the error's row.
TEST(Pty, FailureLeavesTheErrorRowWhole) {
  for (const int row : {11, 12, 24}) {
    SCOPED_TRACE("cursor on row " + std::to_string(row));
    ScratchDir dir;
    write_parameters_to_nowhere(dir);
    Session run(dir.path(), "", "\x1b[" + std::to_string(row - 1) + ";1H$ twinex\r\n");
    EXPECT_EQ(run.play_to_end(), 2);
    const Terminal& term = run.term();
    EXPECT_EQ(term.row_text(12), testing::error_row(76, "Path not found"));
    EXPECT_EQ(trimmed(term.row_text(13)), kNowhereDetail);
    EXPECT_EQ(term.row(), 14);
    expect_on_a_fresh_row(term);
    EXPECT_EQ(term.scrolls(), 0);
  }
}

// A good run on a terminal: the end line on the status row; once the screen is given back, the
// summary below it and the cursor on a fresh row below that; the operator's lines stay whole.
TEST(Pty, TheSummaryFollowsOnceTheScreenIsGivenBack) {
  for (const Size size : {Size{24, 80}, Size{25, 80}, Size{43, 132}}) {
    SCOPED_TRACE(size_name(size));
    ScratchDir dir;
    dir.build_host(kTwoDupes);
    Session run(dir.path(), "", kOperatorScreen, size);
    EXPECT_EQ(run.play_to_end(), 0);
    const std::vector<std::string> shown = written_rows(rows_after_operator(run.term()));
    ASSERT_EQ(shown.size(), 3U);
    expect_end_line(shown[0] + blank(80 - static_cast<int>(shown[0].size())));
    EXPECT_EQ(shown[1], kSummaryOne);
    EXPECT_EQ(shown[2], kSummaryTwo);
    EXPECT_EQ(trimmed(run.term().row_text(size.rows - 1)), kSummaryTwo);
    EXPECT_EQ(run.term().row(), size.rows);
    expect_on_a_fresh_row(run.term());
    // The blank rows below the command line made room for the summary; nothing scrolled away.
    expect_operator_rows_in_place(run.term());
  }
}

const std::string kUncollected =
    "twinex: TWINEX.OUT held 1 block the host had not taken in; replaced by this run's report "
    "(--keep-report keeps them)";

// The warning of the blocks a run replaces is told once the screen is given back: below the end
// line, before the summary, each row whole, broken between words where the terminal is narrower
// than it; nothing is written into the status row or in the middle of the screen.
TEST(Pty, AWarningWaitsForTheScreenToBeGivenBack) {
  struct Case {
    Size size;
    std::vector<std::string> warning;
  };
  const std::vector<Case> cases = {
      {{25, 80},
       {"twinex: TWINEX.OUT held 1 block the host had not taken in; replaced by this",
        "run's report (--keep-report keeps them)"}},
      {{43, 132}, {kUncollected}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(size_name(c.size));
    ScratchDir dir;
    dir.build_host(kTwoDupes);
    dir.write("TWINEX.OUT",
              "SP N0CALL < N0CALL\r\nTwinex Files found report >\r\n\r\n\r\nMsg. #7 Possible 1 "
              "dupe(s) found by Twinex on 02-28-1994 at 21:00:00 with\r\nMsg. #6 ALL < X = "
              "Y\r\n\r\n");
    Session run(dir.path(), "", kOperatorScreen, c.size);
    EXPECT_EQ(run.play_to_end(), 0);
    const std::vector<std::string> shown = written_rows(rows_after_operator(run.term()));
    ASSERT_EQ(shown.size(), 3 + c.warning.size());
    expect_end_line(shown[0] + blank(80 - static_cast<int>(shown[0].size())));
    for (std::size_t i = 0; i < c.warning.size(); ++i) EXPECT_EQ(shown[1 + i], c.warning[i]);
    EXPECT_EQ(shown[1 + c.warning.size()], kSummaryOne);
    EXPECT_EQ(shown[2 + c.warning.size()], kSummaryTwo);
    EXPECT_EQ(run.term().row(), c.size.rows);
    expect_on_a_fresh_row(run.term());
    expect_operator_rows_in_place(run.term());
  }
}

using testing::HeldLock;

// The wait for the lock is told before the screen is drawn, on the row of its own below the
// operator's command line; the screen then starts from below it, and the cursor ends below
// everything. Ctrl+C during the wait: the stop line on the row the terminal echoed ^C on, cleared
// first, and the cursor below it.
TEST(Pty, TheWaitForTheLockIsALineOfItsOwn) {
  for (const bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "Ctrl+C during the wait" : "the other run ends");
    ScratchDir dir;
    dir.build_host(kTwoDupes);
    HeldLock lock(dir.path());
    Session run(dir.path(), "", kOperatorScreen);
    ASSERT_TRUE(run.shown("to end\r\n")) << run.output();
    const std::vector<std::string> rows = rows_after_operator(run.term());
    const std::vector<std::string> waiting(rows.begin(), rows.begin() + (run.term().row() - 4));
    ASSERT_FALSE(waiting.empty());
    std::string line;
    for (const std::string& row : waiting) line += (line.empty() ? "" : " ") + row;
    EXPECT_EQ(line.rfind("twinex: waiting for another run in ", 0), 0U) << line;
    expect_broken_between_words(waiting, line, 80);
    if (interrupted) {
      run.type("\x03");
    } else {
      lock.release();
    }
    EXPECT_EQ(run.play_to_end(), interrupted ? 3 : 0);
    std::vector<std::string> shown = written_rows(rows_after_operator(run.term()));
    ASSERT_GT(shown.size(), waiting.size());
    EXPECT_EQ(std::vector<std::string>(shown.begin(),
                                       shown.begin() + static_cast<std::ptrdiff_t>(waiting.size())),
              waiting);
    shown.erase(shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(waiting.size()));
    if (interrupted) {
      EXPECT_EQ(shown,
                std::vector<std::string>{"SRV>:Twinex stopped by signal 2, nothing recorded"});
      EXPECT_EQ(run.term().row(), 4 + static_cast<int>(waiting.size()) + 1);
    } else {
      ASSERT_EQ(shown.size(), 3U);
      expect_end_line(shown[0] + blank(80 - static_cast<int>(shown[0].size())));
      EXPECT_EQ(shown[2], kSummaryTwo);
      EXPECT_EQ(run.term().row(), 25);
    }
    expect_on_a_fresh_row(run.term());
  }
}

// Whether the process is stopped, as the kernel tells it.
bool is_stopped(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  const std::string all(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::size_t name_end = all.rfind(')');
  return name_end != std::string::npos && all.size() > name_end + 2 && all[name_end + 2] == 'T';
}

// Stopped in the middle of the scan (Ctrl+Z) while the shell writes its lines, then continued
// (fg): the cursor is read again, and the run ends below the shell's lines, not back on the row
// where it found the cursor, which now holds the shell's own text. Quiet, so that only the stop
// sends it below.
TEST(Pty, AStopAndContinueEndsBelowWhatTheShellWrote) {
  ScratchDir dir;
  fixture::write_host(dir.path(), testing::large_host(40000));
  Session run(dir.path(), "-q", kOperatorScreen);
  ASSERT_TRUE(run.shown("\x1b[24;74H")) << "the scan never showed its progress";
  ASSERT_EQ(::kill(run.pid(), SIGSTOP), 0);
  ASSERT_TRUE(testing::eventually([&] { return is_stopped(run.pid()); }, std::chrono::seconds(10)));
  run.play_until([] { return false; }, std::chrono::seconds(0));
  const std::vector<std::string> shell = {"[1]+  Stopped                 twinex", "$ fg", "twinex"};
  run.others_write("\r\n" + shell[0] + "\r\n" + shell[1] + "\r\n" + shell[2] + "\r\n");
  ASSERT_EQ(::kill(run.pid(), SIGCONT), 0);
  EXPECT_EQ(run.play_to_end(), 0);
  EXPECT_EQ(run.term().status_requests(), 2) << "the cursor was not read again";
  // The shell's lines scrolled the rows above the status row, the operator's among them.
  std::vector<std::string> shown;
  for (const std::string& row : run.term().all_rows()) shown.push_back(trimmed(row));
  shown = written_rows(shown);
  const auto at = std::search(shown.begin(), shown.end(), shell.begin(), shell.end());
  ASSERT_NE(at, shown.end()) << "the shell's lines are gone";
  ASSERT_EQ(shown.end() - at, 4) << "the end line is not the one row below the shell's";
  EXPECT_EQ(shown.back().rfind("SRV>:Twinex ran at (", 0), 0U) << shown.back();
  EXPECT_EQ(run.term().row(), 25);
  expect_on_a_fresh_row(run.term());
}

// Ctrl+Z under a shell: the terminal is given back before the run stops, so that the shell's
// lines scroll the whole screen below the status row, taking nothing away; at `fg` the screen
// is taken again below them, and the run ends below everything.
TEST(Pty, CtrlZGivesTheTerminalBackUntilFg) {
  ScratchDir dir;
  fixture::write_host(dir.path(), testing::large_host(40000));
  const std::vector<std::string> shell = {"[1]+  Stopped                 twinex", "$ fg", "twinex"};
  Session run(dir.path(), "-q", kOperatorScreen, {},
              Session::Shell{"\r\n" + shell[0] + "\r\n" + shell[1] + "\r\n" + shell[2] + "\r\n"});
  ASSERT_TRUE(run.shown("\x1b[24;74H")) << "the scan never showed its progress";
  run.type("\x1a");
  EXPECT_EQ(run.play_to_end(), 0);
  EXPECT_EQ(run.term().status_requests(), 2) << "the cursor was not read again";
  // The operator's rows, then the start line (with the terminal's echo of Ctrl+Z after it), the
  // last row the cursor was given back on, the shell's lines, and the end line.
  const std::vector<std::string> rows = rows_after_operator(run.term());
  const std::vector<std::string> shown = written_rows(rows);
  ASSERT_EQ(shown.size(), 5U);
  EXPECT_EQ(shown[0].rfind(kStartText, 0), 0U) << shown[0];
  EXPECT_EQ(std::vector<std::string>(shown.begin() + 1, shown.begin() + 4), shell);
  EXPECT_EQ(shown[4].rfind("SRV>:Twinex ran at (", 0), 0U) << shown[4];
  EXPECT_EQ(trimmed(run.term().row_text(24)), shown[4]) << "the end line is not on the status row";
  EXPECT_EQ(run.term().row(), 25);
  expect_on_a_fresh_row(run.term());
}

}  // namespace
}  // namespace twinex
