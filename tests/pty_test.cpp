// The built program on a real pseudo-terminal: it asks for the cursor position, draws the status
// line on the row above the last (row 24 of an 80x25 screen) and puts the cursor back where the
// terminal said it was; on a terminal too small or too simple it writes plain lines. The bytes it
// writes are played on a small terminal emulator of the same size, so that rows and the cursor
// can be checked as the operator would see them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_run.hpp"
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
                          Size terminal_size = {}, const char* term = "xterm") {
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
  ChildRun run(dir, "", slave, TWINEX_BINARY, term);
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
            Size size = {}, const char* term = "xterm") {
  Played played{run_on_terminal(dir, reply, size, term), Terminal(size)};
  EXPECT_FALSE(played.result.timed_out) << "the program did not end";
  played.term.feed(played.result.output);
  EXPECT_TRUE(played.term.unknown().empty()) << played.term.unknown().front();
  return played;
}

// Every row of the terminal but the one given is blank.
void expect_blank_but(const Terminal& term, int shown) {
  for (int row = 1; row <= term.rows(); ++row) {
    if (row == shown) continue;
    EXPECT_EQ(term.row_text(row).find_first_not_of(' '), std::string::npos)
        << "row " << row << ": " << term.row_text(row);
  }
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
    const Played r = play(dir.path(), std::string(c.reply));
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
  const Played r = play(dir.path(), std::nullopt);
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
    const Played r = play(dir.path(), cursor_reply(size.rows, 1), size);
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
    const Played r = play(dir.path(), cursor_reply(c.status_row, 7), c.size);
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

TEST(Pty, PlainLinesOnATerminalTooSmallOrTooSimple) {
  struct Case {
    const char* what;
    Size size;
    const char* term;
  };
  const std::vector<Case> cases = {
      {"60x20, narrower than the screen", {20, 60}, "xterm"},
      {"TERM=dumb", {25, 80}, "dumb"},
      {"TERM unset", {25, 80}, nullptr},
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
    ASSERT_EQ(lines.size(), 3U) << r.result.output;
    EXPECT_EQ(lines[0], kStartText);
    expect_end_line(lines[1] + blank(80 - static_cast<int>(lines[1].size())));
    EXPECT_EQ(lines[2],
              "twinex: 3 examined, 2 duplicates reported, 0 held, 0 not held (changed), 0 exempted "
              "by NOTA.DUP, 0 kept "
              "from holding by NOHOLD.DUP");
  }
}

// Without PARMS.ZQ the two lines follow the full-width start line, so the window scrolls three
// times and the lines end just above the status row, within the 80 columns on any terminal.
// What failed follows on standard error once the cursor is given back.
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
    for (const int other : {status_row - 4, status_row, size.rows}) {
      EXPECT_EQ(r.term.row_text(other), blank(size.columns)) << "row " << other;
    }
    EXPECT_EQ(r.term.scrolls(), 3);
    EXPECT_TRUE(r.term.full_scroll_region());
    EXPECT_EQ(r.term.row_text(5).substr(2, 50),
              testing::padded("twinex: open PARMS.ZQ: No such file or directory").substr(0, 50));
    EXPECT_EQ(r.term.row(), 6);
    EXPECT_EQ(r.term.column(), 1);
  }
}

// A failure clears the screen and shows the error at row 12, whatever the terminal's size, and
// gives the cursor back.
TEST(Pty, FailureShowsTheErrorOnRowTwelveOfEverySize) {
  for (const Size size : {Size{12, 80}, Size{24, 80}, Size{25, 80}, Size{40, 120}}) {
    SCOPED_TRACE(size_name(size));
    ScratchDir dir;
    dir.write("PARMS.ZQ", "ZQ_SIGN=N0CALL\r\nMSG_FILE=NOWHERE\\MAIL.DAT\r\nMSG_DIR=MAIL\r\n");
    const Played r = play(dir.path(), std::string("\x1b[5;3R"), size);
    EXPECT_EQ(r.result.status, 2);
    EXPECT_EQ(r.term.row_text(12),
              testing::error_row(76, "Path not found") + blank(size.columns - 80));
    // Below the cursor given back: what failed.
    const std::string detail = "twinex: NOWHERE\\MAIL.DAT: find NOWHERE: No such file or directory";
    EXPECT_EQ(r.term.row_text(5).substr(2, detail.size()), detail);
    for (int row = 1; row <= r.term.rows(); ++row) {
      if (row == 12 || row == 5) continue;
      EXPECT_EQ(r.term.row_text(row), blank(size.columns)) << "row " << row;
    }
    EXPECT_EQ(r.term.bells(), 1);
    EXPECT_TRUE(r.term.full_scroll_region());
    EXPECT_EQ(r.term.row(), 6);
    EXPECT_EQ(r.term.column(), 1);
    EXPECT_TRUE(dir.has("ERROR.LOG"));
  }
}

}  // namespace
}  // namespace twinex
