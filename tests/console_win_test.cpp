// The Windows console: the screen drawn through the console API into the console's window, as
// many rows as the window has and 80 of its columns, the status row above the window's last;
// the rows down to the status row scroll as a block and the last row stays; the cursor read at
// the start and given back at the end; a whole run, in the test and as the built program writing
// to a console. A window too small for the screen, and output that is no console (NUL), get the
// plain lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "child_run.hpp"
#include "prim/console_win.hpp"
#include "run/run.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;

constexpr SHORT kBufferWidth = 90;
constexpr SHORT kBufferHeight = 60;
constexpr SHORT kWindowTop = 10;
constexpr SHORT kWindowHeight = 30;
// The screen has the window's rows: row 30 is the window's last, 29 the status row.
constexpr int kRows = kWindowHeight;
constexpr int kStatusRow = kRows - 1;

// A console screen buffer of its own, 90 columns by 60 rows, its window rows 10 to 39.
class ConsoleBuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    buffer_ = ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                          CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (buffer_ == INVALID_HANDLE_VALUE) {
      GTEST_SKIP() << "no console to make a screen buffer in (under Wine, standard input must "
                      "be a terminal: scripts/wine-console)";
    }
    // The window first, so that it fits in the buffer of the new size.
    const SMALL_RECT small{0, 0, kScreenColumns - 1, kStandardRows - 1};
    ASSERT_TRUE(::SetConsoleWindowInfo(buffer_, TRUE, &small)) << ::GetLastError();
    ASSERT_TRUE(::SetConsoleScreenBufferSize(buffer_, COORD{kBufferWidth, kBufferHeight}))
        << ::GetLastError();
    const SMALL_RECT window{0, kWindowTop, kBufferWidth - 1, kWindowTop + kWindowHeight - 1};
    ASSERT_TRUE(::SetConsoleWindowInfo(buffer_, TRUE, &window)) << ::GetLastError();
    fill_buffer('.');
  }
  void TearDown() override {
    if (buffer_ != INVALID_HANDLE_VALUE) ::CloseHandle(buffer_);
  }

  void fill_buffer(char c) {
    DWORD put = 0;
    ::FillConsoleOutputCharacterA(buffer_, c, kBufferWidth * kBufferHeight, COORD{0, 0}, &put);
  }
  void put_text(SHORT x, SHORT y, const std::string& text) {
    DWORD put = 0;
    ::WriteConsoleOutputCharacterA(buffer_, text.data(), static_cast<DWORD>(text.size()),
                                   COORD{x, y}, &put);
  }
  // The cells of one buffer row, from the left edge.
  std::string buffer_row(int y, int width = kScreenColumns) const {
    std::string cells(static_cast<std::size_t>(width), '\0');
    DWORD got = 0;
    ::ReadConsoleOutputCharacterA(buffer_, cells.data(), static_cast<DWORD>(width),
                                  COORD{0, static_cast<SHORT>(y)}, &got);
    cells.resize(got);
    return cells;
  }
  std::string screen_row(int row) const { return buffer_row(kWindowTop + row - 1); }
  COORD cursor() const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ::GetConsoleScreenBufferInfo(buffer_, &info);
    return info.dwCursorPosition;
  }
  void place_cursor(int x, int y) {
    ::SetConsoleCursorPosition(buffer_, COORD{static_cast<SHORT>(x), static_cast<SHORT>(y)});
  }

  HANDLE buffer_ = INVALID_HANDLE_VALUE;
};

TEST_F(ConsoleBuffer, TheScreenIsTheWindowWithTheStatusRowAboveItsLast) {
  const auto window = console_window(buffer_);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->top, kWindowTop);
  EXPECT_EQ(window->height, kWindowHeight);
  EXPECT_EQ(window->width, kBufferWidth);
  place_cursor(5, kWindowTop + 5);  // screen row 6, column 6
  auto console = make_console_on(buffer_);
  ASSERT_NE(console, nullptr);
  EXPECT_EQ(console->last_row(), kRows);
  EXPECT_EQ(console->status_row(), kStatusRow);
  EXPECT_EQ(console->cursor_row(), 6);
  EXPECT_EQ(console->cursor_column(), 6);
  console->move_cursor(kStatusRow, 1);
  console->print(Text("STATUS"));
  console->move_cursor(kRows, 75);
  console->print(Text("END"));
  EXPECT_EQ(buffer_row(kWindowTop + kWindowHeight - 2, kBufferWidth),
            "STATUS" + std::string(kBufferWidth - 6, ' '))
      << "the status row is the row above the window's last, blanked across the window as it "
         "is drawn";
  EXPECT_EQ(screen_row(kRows).substr(72, 8), "..END...");
  console->move_cursor(6, 6);
  console->finish();
  EXPECT_EQ(cursor().X, 5);
  EXPECT_EQ(cursor().Y, kWindowTop + 5);
}

TEST_F(ConsoleBuffer, TheRowsDownToTheStatusRowScrollAndTheLastStays) {
  put_text(85, kWindowTop + 10, "KEEP");  // past column 80: not the screen's
  auto console = make_console_on(buffer_);
  ASSERT_NE(console, nullptr);
  console->move_cursor(1, 1);
  console->print(Text("FIRST"));
  console->move_cursor(2, 1);
  console->print(Text("SECOND"));
  console->move_cursor(kRows, 1);
  console->print(Text("BOTTOM"));
  console->move_cursor(kStatusRow, 1);
  console->print_line(Text("LAST"));
  EXPECT_EQ(screen_row(1).substr(0, 7), "SECOND.");
  EXPECT_EQ(screen_row(kStatusRow - 1).substr(0, 5), "LAST ");  // blanked as it was drawn
  EXPECT_EQ(screen_row(kStatusRow), std::string(80, ' '));
  EXPECT_EQ(screen_row(kRows).substr(0, 7), "BOTTOM.");
  EXPECT_EQ(buffer_row(kWindowTop + 10, kBufferWidth).substr(85, 4), "KEEP");
  // A full status row wraps only with the next character, and the wrap scrolls the same way.
  console->move_cursor(kStatusRow, 1);
  console->print(Text(std::string(80, 'x')));
  EXPECT_EQ(screen_row(kStatusRow), std::string(80, 'x'));
  console->print(Text("y"));
  EXPECT_EQ(screen_row(kStatusRow - 1), std::string(80, 'x'));
  EXPECT_EQ(screen_row(kStatusRow).substr(0, 2), "y ");
  EXPECT_EQ(cursor().Y, kWindowTop + kStatusRow - 1);
  EXPECT_EQ(cursor().X, 1);
}

// The cursor on the last row stands below the operator's command line, on the status row: the
// buffer moves up by one first, so that the line stays in view above the status row.
TEST_F(ConsoleBuffer, TheOperatorsLineStaysAboveTheStatusRow) {
  const std::string typed = "C:\\BBS>twinex";
  put_text(0, kWindowTop + kStatusRow - 1, typed);
  place_cursor(0, kWindowTop + kRows - 1);
  auto console = make_console_on(buffer_);
  ASSERT_NE(console, nullptr);
  EXPECT_EQ(console->cursor_row(), kRows);
  EXPECT_EQ(screen_row(kStatusRow - 1).substr(0, typed.size() + 1), typed + ".");
  EXPECT_EQ(cursor().Y, kWindowTop + kRows - 1) << "the cursor stays on the last row";
  console->move_cursor(kStatusRow, 1);
  console->print(Text("STATUS"));
  console->finish();
  EXPECT_EQ(screen_row(kStatusRow - 1).substr(0, typed.size() + 1), typed + ".");
}

TEST_F(ConsoleBuffer, ClearingBlanksTheScreenAndLeavesTheRest) {
  auto console = make_console_on(buffer_);
  ASSERT_NE(console, nullptr);
  console->clear_screen();
  for (int row = 1; row <= kRows; ++row) {
    EXPECT_EQ(screen_row(row), std::string(80, ' ')) << "row " << row;
  }
  EXPECT_EQ(buffer_row(kWindowTop - 1).substr(0, 3), "...") << "a row above the window";
  EXPECT_EQ(cursor().X, 0);
  EXPECT_EQ(cursor().Y, kWindowTop);
}

TEST_F(ConsoleBuffer, AWindowTooSmallForTheScreenGetsNone) {
  const SMALL_RECT low{0, 0, kBufferWidth - 1, kFewestRows - 2};
  ASSERT_TRUE(::SetConsoleWindowInfo(buffer_, TRUE, &low)) << ::GetLastError();
  EXPECT_EQ(make_console_on(buffer_), nullptr);
}

// The summary is told once the screen is given back, below the end line, and the cursor is left
// below it: the rows below the operator's (here the cursor's row and the one after it) move up to
// make room, so that the rows above stay where they are.
TEST_F(ConsoleBuffer, ARunShowsItsLinesOnTheStatusRowAndTheSummaryBelow) {
  ScratchDir dir;
  dir.build_host(testing::kSmallHost);
  place_cursor(0, kWindowTop + 4);  // screen row 5
  auto console = make_console_on(buffer_);
  ASSERT_NE(console, nullptr);
  NativeFileSystem native;
  Channels files(native);
  FixedClock clock{Text("03-01-1994"), Text("08:05:09")};
  Io io{files, *console, clock};
  EXPECT_EQ(run_twinex(io, Text("/V")), 0);
  console->finish();
  const std::string end = "SRV>:Twinex ran at (08:05:09)  3 Files processed";
  EXPECT_EQ(screen_row(kStatusRow - 2).substr(0, end.size()), end);
  EXPECT_EQ(screen_row(kStatusRow - 1),
            testing::padded("twinex: 3 examined, 3 duplicates reported, 0 exempted by NOTA.DUP"));
  EXPECT_EQ(screen_row(kStatusRow),
            testing::padded("twinex: 3 held, 0 not held (changed), 0 not held by NOHOLD.DUP"));
  EXPECT_EQ(screen_row(4), std::string(80, '.')) << "a row above the cursor's moved";
  EXPECT_EQ(cursor().X, 0);
  EXPECT_EQ(cursor().Y, kWindowTop + kRows - 1);
}

// A line of the console's own told before the screen is drawn (the wait for the lock) goes on a
// row of its own, cleared first, below the text the cursor stood after; the screen then starts
// from the row below it.
TEST_F(ConsoleBuffer, ALineBeforeTheScreenIsARowOfItsOwn) {
  put_text(0, kWindowTop + 4, "C:\\BBS>");
  place_cursor(7, kWindowTop + 4);
  auto console = make_console_on(buffer_);
  ASSERT_NE(console, nullptr);
  console->log_line(Text("twinex: waiting for another run"));
  EXPECT_EQ(screen_row(5), "C:\\BBS>" + std::string(80 - 7, '.'));
  EXPECT_EQ(screen_row(6), testing::padded("twinex: waiting for another run"));
  EXPECT_EQ(console->cursor_row(), 7);
  EXPECT_EQ(console->cursor_column(), 1);
  console->finish();
}

// Standard error written to the test's screen buffer for as long as the object lives, as a
// program's standard error is its console.
class ErrorsOnTheBuffer {
 public:
  explicit ErrorsOnTheBuffer(HANDLE buffer)
      : saved_fd_(::_dup(2)), saved_handle_(::GetStdHandle(STD_ERROR_HANDLE)) {
    HANDLE copy = INVALID_HANDLE_VALUE;
    ::DuplicateHandle(::GetCurrentProcess(), buffer, ::GetCurrentProcess(), &copy, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_WRONLY);
    ::_dup2(fd, 2);
    ::_close(fd);
    ::SetStdHandle(STD_ERROR_HANDLE, buffer);
  }
  ~ErrorsOnTheBuffer() {
    ::_dup2(saved_fd_, 2);
    ::_close(saved_fd_);
    ::SetStdHandle(STD_ERROR_HANDLE, saved_handle_);
  }
  ErrorsOnTheBuffer(const ErrorsOnTheBuffer&) = delete;
  ErrorsOnTheBuffer& operator=(const ErrorsOnTheBuffer&) = delete;

 private:
  int saved_fd_;
  HANDLE saved_handle_;
};

// After a failure, what failed is told on the row below the error row, never on it, wherever
// the cursor was found, and the cursor is left below it.
TEST_F(ConsoleBuffer, AFailureIsToldBelowTheErrorRow) {
  for (const int found : {11, 12, kRows}) {
    SCOPED_TRACE("cursor on row " + std::to_string(found));
    place_cursor(0, kWindowTop + found - 1);
    const std::string detail = "twinex: NOWHERE\\MAIL.DAT: find NOWHERE";
    {
      const ErrorsOnTheBuffer errors(buffer_);
      auto console = make_console_on(buffer_);
      ASSERT_NE(console, nullptr);
      EXPECT_EQ(console->cursor_row(), found);
      console->clear_screen();
      console->move_cursor(kErrorRow, kErrorColumn);
      console->print_line(Text("Execution Error # 76  Path not found"));
      console->report_detail(Text(detail));
      console->move_cursor(found == kStatusRow ? kRows : found, 1);
      console->finish();
    }
    EXPECT_EQ(screen_row(kErrorRow),
              testing::padded(std::string(11, ' ') + "Execution Error # 76  Path not found"));
    EXPECT_EQ(screen_row(kErrorRow + 1), testing::padded(detail));
    EXPECT_EQ(cursor().X, 0);
    EXPECT_EQ(cursor().Y, kWindowTop + kErrorRow + 1);
  }
}

TEST_F(ConsoleBuffer, TheProgramDrawsOnTheConsoleItIsGiven) {
  ScratchDir dir;
  const auto host = dir / "host";
  fixture::write_host(host, fixture::parse_host(testing::kSmallHost));
  place_cursor(0, kWindowTop + 2);
  {
    testing::ChildRun run(host, "/V", buffer_);
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.wait(60s).value_or(-1), 0);
  }
  const std::string row = screen_row(kStatusRow - 2);
  EXPECT_EQ(row.substr(0, 20), "SRV>:Twinex ran at (") << row;
  EXPECT_NE(row.find("3 Files processed"), std::string::npos) << row;
  EXPECT_EQ(screen_row(kStatusRow).substr(0, 15), "twinex: 3 held,");
  EXPECT_EQ(cursor().Y, kWindowTop + kRows - 1);
  EXPECT_EQ(fixture::read_file(host / "LAST.DUP"), " 4711\r\n");
}

TEST(PlainOutput, NulIsNoConsole) {
  const int nul = ::_open("NUL", _O_WRONLY);
  ASSERT_GE(nul, 0);
  auto console = make_console(nul, 0, nullptr);
  console->move_cursor(3, 7);
  EXPECT_EQ(console->cursor_row(), kStandardRows) << "NUL was taken for a console";
  console->finish();
  ::_close(nul);
}
}  // namespace
}  // namespace twinex
