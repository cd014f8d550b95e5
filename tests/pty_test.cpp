// The built program on a real pseudo-terminal: it asks for the cursor position, draws the status
// line on row 24 of an 80x25 screen and puts the cursor back where the terminal said it was. The
// bytes it writes are played on a small terminal emulator, so that rows and the cursor can be
// checked as the operator would see them.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace twinex {
namespace {

using testing::ScratchDir;

// An 80x25 terminal that knows the sequences a status-line program needs: cursor position,
// clear screen, scrolling region, CR, LF, BEL and printable bytes, with the wrap deferred until
// the character after column 80. Anything else is kept in `unknown`.
class Terminal {
 public:
  static constexpr int kRows = 25;
  static constexpr int kColumns = 80;

  Terminal() { clear(); }

  void feed(const std::string& bytes) {
    for (const char ch : bytes) take(static_cast<unsigned char>(ch));
  }

  std::string row_text(int r) const { return cells_.at(static_cast<std::size_t>(r - 1)); }
  int row() const { return row_; }
  int column() const { return column_; }
  int scrolls() const { return scrolls_; }
  int bells() const { return bells_; }
  int status_requests() const { return status_requests_; }
  bool full_scroll_region() const { return top_ == 1 && bottom_ == kRows; }
  const std::vector<std::string>& unknown() const { return unknown_; }

 private:
  enum class State { kText, kEscape, kSequence };

  void clear() {
    for (auto& r : cells_) r.assign(kColumns, ' ');
  }

  void line_feed() {
    wrap_pending_ = false;
    if (row_ == bottom_) {
      for (int r = top_; r < bottom_; ++r) {
        cells_[static_cast<std::size_t>(r - 1)] = cells_[static_cast<std::size_t>(r)];
      }
      cells_[static_cast<std::size_t>(bottom_ - 1)].assign(kColumns, ' ');
      ++scrolls_;
    } else if (row_ < kRows) {
      ++row_;
    }
  }

  void put(char c) {
    if (wrap_pending_) {
      column_ = 1;
      line_feed();
    }
    cells_[static_cast<std::size_t>(row_ - 1)][static_cast<std::size_t>(column_ - 1)] = c;
    if (column_ == kColumns) {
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
      row_ = std::min(arg(0, 1), kRows);
      column_ = std::min(arg(1, 1), kColumns);
      wrap_pending_ = false;
    } else if (final_byte == 'J' && params_ == "2") {
      clear();
    } else if (final_byte == 'r' && (params_.empty() || n.size() == 2)) {
      top_ = arg(0, 1);
      bottom_ = arg(1, kRows);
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

  std::array<std::string, kRows> cells_;
  int row_ = 1;
  int column_ = 1;
  bool wrap_pending_ = false;
  int top_ = 1;
  int bottom_ = kRows;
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

// Runs the program in dir on a fresh 80x25 pseudo-terminal. Each cursor report request is
// answered with reply, or left unanswered when there is none. Every wait is bounded.
PtyResult run_on_terminal(const std::filesystem::path& dir,
                          const std::optional<std::string>& reply) {
  PtyResult result;
  winsize size{};
  size.ws_row = Terminal::kRows;
  size.ws_col = Terminal::kColumns;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed: " << errno;
    return result;
  }
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execl(TWINEX_BINARY, TWINEX_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const std::string request = "\x1b[6n";
  std::size_t answered_up_to = 0;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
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
  int wait_status = 0;
  const pid_t done = ::waitpid(pid, &wait_status, 0);
  ::close(master);
  if (done == pid && WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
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
    const PtyResult r = run_on_terminal(dir.path(), std::string(c.reply));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    Terminal term;
    term.feed(r.output);
    EXPECT_EQ(term.status_requests(), 1);
    EXPECT_TRUE(term.unknown().empty()) << term.unknown().front();
    expect_end_line(term.row_text(24));
    for (int row = 1; row <= 25; ++row) {
      if (row != 24) {
        EXPECT_EQ(term.row_text(row), std::string(80, ' ')) << "row " << row;
      }
    }
    EXPECT_EQ(term.scrolls(), 0);
    EXPECT_TRUE(term.full_scroll_region());
    EXPECT_EQ(term.row(), c.row);
    EXPECT_EQ(term.column(), c.column);
    EXPECT_EQ(term.bells(), 0);
    EXPECT_EQ(dir.read("LAST.DUP"), " 4711\r\n");
    // The start line filled row 24 first, and the progress digits went to its column 74.
    const std::string start = "SRV>:Twinex V2.13D processing  started - duplicate bulletin check";
    EXPECT_NE(r.output.find("\x1b[24;1H" + start + std::string(80 - start.size(), ' ')),
              std::string::npos);
    EXPECT_NE(r.output.find("\x1b[24;74H4711"), std::string::npos);
  }
}

TEST(Pty, UnansweredCursorReportDoesNotHang) {
  ScratchDir dir;
  dir.build_host(kTwoDupes);
  const PtyResult r = run_on_terminal(dir.path(), std::nullopt);
  ASSERT_FALSE(r.timed_out) << "the program waited for a cursor report that never came";
  EXPECT_EQ(r.status, 0);
  Terminal term;
  term.feed(r.output);
  EXPECT_EQ(term.status_requests(), 1);
  expect_end_line(term.row_text(24));
  EXPECT_EQ(term.scrolls(), 0);
  // Without an answer the cursor is taken to stand at the start of the last row.
  EXPECT_EQ(term.row(), 25);
  EXPECT_EQ(term.column(), 1);
  EXPECT_EQ(dir.read("LAST.DUP"), " 4711\r\n");
}

TEST(Pty, FailureClearsTheScreenAndShowsTheErrorAtRowTwelve) {
  ScratchDir dir;
  dir.write("PARMS.ZQ", "ZQ_SIGN=N0CALL\r\nMSG_FILE=NOWHERE\\MAIL.DAT\r\nMSG_DIR=MAIL\r\n");
  const PtyResult r = run_on_terminal(dir.path(), std::string("\x1b[5;3R"));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 2);
  Terminal term;
  term.feed(r.output);
  const std::string error = std::string(11, ' ') + "Execution Error # 76  Path not found";
  EXPECT_EQ(term.row_text(12), error + std::string(80 - error.size(), ' '));
  for (int row = 1; row <= 25; ++row) {
    if (row != 12) {
      EXPECT_EQ(term.row_text(row), std::string(80, ' ')) << "row " << row;
    }
  }
  EXPECT_EQ(term.bells(), 1);
  EXPECT_EQ(term.row(), 5);
  EXPECT_EQ(term.column(), 3);
  EXPECT_TRUE(dir.has("ERROR.LOG"));
}

}  // namespace
}  // namespace twinex
