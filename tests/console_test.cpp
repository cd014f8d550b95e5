// The screen: where the cursor stands after a full row, when the window scrolls, and where
// numbers and the progress digits go, on 80x25 and on other numbers of rows; which terminals get
// the screen; and the terminal given back when the program ends without finishing.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "prim/console.hpp"
#include "prim/error.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

using testing::padded;
using testing::raised;

const std::string kFull(80, '#');

class ScreenTest : public ::testing::Test {
 protected:
  // Rows 1 to 25 each hold their own number at column 1.
  void number_rows() {
    for (int r = 1; r <= 25; ++r) {
      screen.move_cursor(r, 1);
      screen.print(Text(std::to_string(r)));
    }
  }
  ScreenConsole screen;
};

TEST_F(ScreenTest, StartsBlankAtTheTopLeft) {
  EXPECT_EQ(screen.cursor_row(), 1);
  EXPECT_EQ(screen.cursor_column(), 1);
  for (int r = 1; r <= 25; ++r) EXPECT_EQ(screen.row_text(r), padded(""));
}

TEST_F(ScreenTest, WritingColumn80LeavesTheCursorPastIt) {
  screen.move_cursor(3, 71);
  screen.print(Text("0123456789"));
  EXPECT_EQ(screen.row_text(3), padded(std::string(70, ' ') + "0123456789"));
  EXPECT_EQ(screen.cursor_column(), 1);
  EXPECT_EQ(screen.cursor_row(), 4);
  EXPECT_EQ(screen.raw_row(), 3);  // not moved yet
  EXPECT_EQ(screen.row_text(4), padded(""));
  screen.print(Text("X"));  // the wrap comes with the next character
  EXPECT_EQ(screen.row_text(4), padded("X"));
  EXPECT_EQ(screen.cursor_row(), 4);
  EXPECT_EQ(screen.cursor_column(), 2);
}

TEST_F(ScreenTest, AFullRow24DoesNotScrollUntilTheNextCharacter) {
  number_rows();
  screen.move_cursor(24, 1);
  screen.print(Text(kFull));
  EXPECT_EQ(screen.row_text(24), kFull);
  EXPECT_EQ(screen.row_text(23), padded("23"));
  EXPECT_EQ(screen.row_text(1), padded("1"));
  EXPECT_EQ(screen.cursor_row(), 24);
  EXPECT_EQ(screen.cursor_column(), 1);

  screen.print(Text("Z"));
  EXPECT_EQ(screen.row_text(1), padded("2"));
  EXPECT_EQ(screen.row_text(23), kFull);
  EXPECT_EQ(screen.row_text(24), padded("Z"));
  EXPECT_EQ(screen.row_text(25), padded("25"));
}

TEST_F(ScreenTest, PrintLineMovesToTheNextRowAndScrollsOnlyRows1To24) {
  number_rows();
  screen.move_cursor(5, 10);
  screen.print_line(Text("LINE"));
  EXPECT_EQ(screen.row_text(5), padded("5        LINE"));
  EXPECT_EQ(screen.cursor_row(), 6);
  EXPECT_EQ(screen.cursor_column(), 1);

  // A full row and then the line break: one row down, not two.
  screen.move_cursor(10, 1);
  screen.print_line(Text(kFull));
  EXPECT_EQ(screen.cursor_row(), 11);
  EXPECT_EQ(screen.cursor_column(), 1);
  EXPECT_EQ(screen.row_text(11), padded("11"));

  screen.move_cursor(24, 1);
  screen.print_line(Text("SRV>:Couldn't find PARMS.ZQ"));
  screen.print_line(Text("SRV>:Twinex processing ended."));
  EXPECT_EQ(screen.row_text(22), padded("SRV>:Couldn't find PARMS.ZQ"));
  EXPECT_EQ(screen.row_text(23), padded("SRV>:Twinex processing ended."));
  EXPECT_EQ(screen.row_text(24), padded(""));
  EXPECT_EQ(screen.row_text(1), padded("3"));
  EXPECT_EQ(screen.row_text(25), padded("25"));  // the last row stays put
  EXPECT_EQ(screen.cursor_row(), 24);
  EXPECT_EQ(screen.cursor_column(), 1);

  // A line printed on row 25 stays there; the cursor goes back into the window.
  screen.move_cursor(25, 1);
  screen.print_line(Text("BOTTOM"));
  EXPECT_EQ(screen.row_text(25), padded("BOTTOM"));
  EXPECT_EQ(screen.cursor_row(), 24);
  EXPECT_EQ(screen.cursor_column(), 1);
}

TEST_F(ScreenTest, LongTextWrapsRowByRow) {
  screen.move_cursor(1, 1);
  screen.print(Text(std::string(80, 'a') + std::string(80, 'b') + "c"));
  EXPECT_EQ(screen.row_text(1), std::string(80, 'a'));
  EXPECT_EQ(screen.row_text(2), std::string(80, 'b'));
  EXPECT_EQ(screen.row_text(3), padded("c"));
}

TEST_F(ScreenTest, PrintNumberStartsANewRowWhenItDoesNotFit) {
  const struct {
    const char* what;
    int column;  // where the cursor stands on row 5
    double value;
    int row_after;
    std::string row5;
    std::string row6;
  } cases[] = {
      {"fits exactly", 74, 65535, 5, std::string(73, ' ') + " 65535 ", ""},
      {"one cell short", 75, 65535, 6, "", " 65535 "},
      {"negative, fits exactly", 78, -5, 5, std::string(77, ' ') + "-5 ", ""},
      {"negative, one cell short", 79, -5, 6, "", "-5 "},
      {"a fraction", 70, 0.5, 5, std::string(69, ' ') + " .5 ", ""},
      {"in column 1", 1, 4711, 5, " 4711 ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    screen.clear_screen();
    screen.move_cursor(5, c.column);
    screen.print_number(c.value);
    EXPECT_EQ(screen.row_text(5), padded(c.row5));
    EXPECT_EQ(screen.row_text(6), padded(c.row6));
    EXPECT_EQ(screen.raw_row(), c.row_after);
  }

  // Past column 80 the cursor reads as column 1: the number follows on the next row, with no
  // empty row before it.
  screen.clear_screen();
  screen.move_cursor(5, 1);
  screen.print(Text(kFull));
  screen.print_number(7);
  EXPECT_EQ(screen.row_text(5), kFull);
  EXPECT_EQ(screen.row_text(6), padded(" 7 "));
  EXPECT_EQ(screen.cursor_row(), 6);
  EXPECT_EQ(screen.cursor_column(), 4);
}

TEST_F(ScreenTest, MoveCursorOffTheScreenRaises5) {
  const struct {
    int row;
    int column;
  } off[] = {{0, 1}, {26, 1}, {1, 0}, {1, 81}, {-1, -1}, {25, 81}};
  screen.move_cursor(7, 9);
  for (const auto& p : off) {
    SCOPED_TRACE(std::to_string(p.row) + "," + std::to_string(p.column));
    EXPECT_EQ(raised([&] { screen.move_cursor(p.row, p.column); }), err::kIllegalCall);
    EXPECT_EQ(screen.cursor_row(), 7);
    EXPECT_EQ(screen.cursor_column(), 9);
  }
  screen.move_cursor(25, 80);
  EXPECT_EQ(screen.cursor_row(), 25);
  EXPECT_EQ(screen.cursor_column(), 80);
  screen.move_cursor(1, 1);
  EXPECT_EQ(screen.cursor_row(), 1);
}

TEST_F(ScreenTest, ClearScreenBlanksAll25Rows) {
  number_rows();
  screen.move_cursor(20, 40);
  screen.clear_screen();
  for (int r = 1; r <= 25; ++r) EXPECT_EQ(screen.row_text(r), padded(""));
  EXPECT_EQ(screen.cursor_row(), 1);
  EXPECT_EQ(screen.cursor_column(), 1);
}

TEST_F(ScreenTest, ProgressGoesToRow24Column74OverWhatIsThere) {
  std::string status = "SRV>:Twinex " TWINEX_VERSION_TEXT " processing  started";
  status.resize(80, '.');
  screen.move_cursor(24, 1);
  screen.print(Text(status));
  screen.show_progress(Text("4711"));
  EXPECT_EQ(screen.row_text(24), status.substr(0, 73) + "4711" + status.substr(77));
  screen.show_progress(Text("12"));  // shorter digits leave the rest of the earlier ones
  EXPECT_EQ(screen.row_text(24), status.substr(0, 73) + "1211" + status.substr(77));
  EXPECT_EQ(screen.row_text(23), padded(""));
  EXPECT_EQ(screen.cursor_row(), 24);
  EXPECT_EQ(screen.cursor_column(), 76);
  screen.show_progress(Text("1234567"));  // up to column 80, still no scroll
  EXPECT_EQ(screen.row_text(24), status.substr(0, 73) + "1234567");
  EXPECT_EQ(screen.row_text(23), padded(""));
}

// The rows of the standard screen, moved to a screen of any height: the status row is the one
// above the last, only the rows down to it scroll, and progress goes to its column 74.
TEST(ScreenRows, StatusRowIsAboveTheLastOnEveryHeight) {
  for (const int rows : {12, 24, 25, 40}) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    ScreenConsole screen(rows);
    const int status = rows - 1;
    EXPECT_EQ(screen.last_row(), rows);
    EXPECT_EQ(screen.status_row(), status);
    EXPECT_EQ(screen.row_to_give_back(status), rows);
    EXPECT_EQ(screen.row_to_give_back(rows), rows);
    EXPECT_EQ(screen.row_to_give_back(1), 1);
    for (int r = 1; r <= rows; ++r) {
      screen.move_cursor(r, 1);
      screen.print(Text(std::to_string(r)));
    }

    screen.move_cursor(status, 1);
    screen.print(Text(kFull));  // a full status row does not scroll yet
    EXPECT_EQ(screen.row_text(1), padded("1"));
    EXPECT_EQ(screen.cursor_row(), status);
    screen.print_line(Text("NEXT"));  // the wrap and the line end: two scrolls
    EXPECT_EQ(screen.row_text(1), padded("3"));
    EXPECT_EQ(screen.row_text(status - 2), kFull);
    EXPECT_EQ(screen.row_text(status - 1), padded("NEXT"));
    EXPECT_EQ(screen.row_text(status), padded(""));
    EXPECT_EQ(screen.row_text(rows), padded(std::to_string(rows)));  // the last row stays put

    screen.show_progress(Text("4711"));
    EXPECT_EQ(screen.row_text(status), padded(std::string(73, ' ') + "4711"));
    EXPECT_EQ(raised([&] { screen.move_cursor(rows, 80); }), 0);
    EXPECT_EQ(raised([&] { screen.move_cursor(rows + 1, 1); }), err::kIllegalCall);
  }
}

// A line wider than the terminal is broken between words, the spaces at each break dropped; a
// word wider than the terminal is cut; a line that fits, or any line where there is no terminal
// (0 columns), stays whole.
TEST(RowsOfLine, BrokenBetweenWordsWhereTheTerminalIsNarrower) {
  const struct {
    const char* line;
    int columns;
    std::vector<std::string> rows;
  } cases[] = {
      {"twinex: 3 examined", 0, {"twinex: 3 examined"}},
      {"twinex: 3 examined", 18, {"twinex: 3 examined"}},
      {"twinex: 3 examined", 17, {"twinex: 3", "examined"}},
      {"twinex: 3 examined", 9, {"twinex: 3", "examined"}},
      {"one  two   three", 5, {"one", "two", "three"}},
      {"one two", 4, {"one", "two"}},  // the break at the space one past the row's end
      {"WORDWIDER than", 4, {"WORD", "WIDE", "R", "than"}},
      {"trailing   ", 8, {"trailing"}},
      {"", 10, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " in " + std::to_string(c.columns));
    const std::vector<std::string_view> rows = rows_of_line(c.line, c.columns);
    EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.end()), c.rows);
  }
}

// The rows the screen model keeps account of: the lowest drawn on, and how often the rows down
// to the status row moved up.
TEST(ScreenRows, TheModelKnowsItsLowestDrawnRowAndItsScrolls) {
  ScreenConsole screen;
  EXPECT_EQ(screen.lowest_drawn_row(), 0);
  screen.move_cursor(12, 12);
  screen.print(Text("Execution Error # 76  Path not found"));
  EXPECT_EQ(screen.lowest_drawn_row(), 12);
  EXPECT_FALSE(screen.row_is_blank(12));
  EXPECT_TRUE(screen.row_is_blank(13));
  EXPECT_EQ(screen.scrolls(), 0);
  screen.move_cursor(24, 1);
  screen.print_line(Text("SRV>:Couldn't find PARMS.ZQ"));
  EXPECT_EQ(screen.scrolls(), 1);
  EXPECT_EQ(screen.lowest_drawn_row(), 23);
  screen.clear_screen();
  EXPECT_EQ(screen.lowest_drawn_row(), 0);
}

TEST(ScreenRows, TerminalsTooSmallOrTooSimpleGetPlainLines) {
  const struct {
    const char* term;
    TerminalSize size;
    std::optional<int> rows;
  } cases[] = {
      {"xterm", {25, 80}, 25},
      {"xterm", {24, 80}, 24},
      {"xterm", {40, 120}, 40},
      {"xterm", {12, 80}, 12},
      {"xterm", {11, 80}, std::nullopt},
      {"xterm", {25, 79}, std::nullopt},
      {"xterm", {0, 0}, 25},  // a terminal that does not tell its size: the standard screen
      {"vt100", {30, 0}, 30},
      {"dumb", {25, 80}, std::nullopt},
      {"", {25, 80}, std::nullopt},
      {nullptr, {25, 80}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.term == nullptr ? "(unset)" : c.term) + " " +
                 std::to_string(c.size.columns) + "x" + std::to_string(c.size.rows));
    EXPECT_EQ(screen_rows_for(c.term, c.size), c.rows);
  }
}

// The terminal console on a POSIX pseudo-terminal; the Windows console, which has no
// pseudo-terminal, is tested through its own screen buffer in console_win_test.cpp.
#ifndef _WIN32
// Everything the pseudo-terminal's program side has written, once it has stopped writing.
std::string drain(int master) {
  std::string out;
  char buf[4096];
  pollfd p{master, POLLIN, 0};
  while (::poll(&p, 1, 50) > 0) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// An exception that takes the console with it, without finish(): the scrolling region is reset,
// the terminal's settings are as they were and the cursor goes back where the terminal had it
// (one row lower, as it stood on the status row).
TEST(TerminalConsole, GivesTheTerminalBackWhenDestroyedUnfinished) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  termios settings{};
  ASSERT_EQ(::tcgetattr(slave, &settings), 0);
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // the answer below is not echoed back
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &settings), 0);
  const std::string reply = "\x1b[23;9R";  // waiting already when the console asks
  ASSERT_EQ(::write(master, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));

  try {
    const auto console = make_console(slave, slave, "xterm");
    EXPECT_EQ(console->status_row(), 23);
    EXPECT_EQ(console->cursor_row(), 23);
    EXPECT_EQ(console->cursor_column(), 9);
    console->move_cursor(console->status_row(), 1);
    console->print(Text("SRV>:Twinex"));
    throw std::runtime_error("escaped the run");
  } catch (const std::runtime_error&) {
    // The console is gone; what it wrote is read below.
  }

  const std::string out = drain(master);
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, settings.c_lflag);
  EXPECT_TRUE(std::equal(std::begin(after.c_cc), std::end(after.c_cc), settings.c_cc));
  EXPECT_EQ(out.rfind("\x1b[6n\x1b[1;23r\x1b[23;9H", 0), 0U) << out;
  EXPECT_TRUE(ends_with(out, "\x1b[23;1HSRV>:Twinex\x1b[r\x1b[24;9H")) << out;
  ::close(slave);
  ::close(master);
}

// What a pipe holds now, without waiting.
std::string available(int fd) {
  std::string got;
  char buf[512];
  for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Through a pipe each status line goes out when it is drawn: the start line (a full row) at
// once, a shorter line when the cursor leaves it; a scheduler's log then shows when the run
// started. A quiet console holds them back until the run has ended.
TEST(PlainConsole, EachLineGoesOutWhenItIsDue) {
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "not quiet");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
      const auto console = make_console(fds[1], -1, "xterm", quiet);
      console->move_cursor(console->status_row(), 1);
      console->print(Text(kFull));
      EXPECT_EQ(available(fds[0]), quiet ? "" : kFull + "\n");
      console->print_line(Text());  // the full row's own line end adds no empty line
      EXPECT_EQ(available(fds[0]), "");
      console->move_cursor(console->status_row(), 1);
      console->print(Text("SRV>:Twinex ran at (08:05:09)  2 Files processed "));
      EXPECT_EQ(available(fds[0]), "");
      console->move_cursor(24, 1);
      EXPECT_EQ(available(fds[0]),
                quiet ? "" : "SRV>:Twinex ran at (08:05:09)  2 Files processed\n");
      console->finish();
    }
    EXPECT_EQ(available(fds[0]),
              quiet ? kFull + "\nSRV>:Twinex ran at (08:05:09)  2 Files processed\n" : "");
    ::close(fds[0]);
    ::close(fds[1]);
  }
}
#endif

}  // namespace
}  // namespace twinex
