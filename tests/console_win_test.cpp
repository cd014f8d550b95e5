// The Windows console: the 80x25 screen drawn through the console API into a console window
// taller and wider than it, its last row on the window's last row; rows 1 to 24 scroll as a
// block and row 25 stays; the cursor read at the start and given back at the end; a whole run,
// in the test and as the built program writing to a console. Output that is not a console (NUL)
// gets the plain lines.
#include <gtest/gtest.h>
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
// Screen row r is buffer row kFirstRow + r - 1: row 25 is the window's last row.
constexpr int kFirstRow = kWindowTop + kWindowHeight - kScreenRows;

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
    const SMALL_RECT small{0, 0, kScreenColumns - 1, kScreenRows - 1};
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
  std::string screen_row(int row) const { return buffer_row(kFirstRow + row - 1); }
  COORD cursor() const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ::GetConsoleScreenBufferInfo(buffer_, &info);
    return info.dwCursorPosition;
  }
  void place_cursor(SHORT x, SHORT y) { ::SetConsoleCursorPosition(buffer_, COORD{x, y}); }

  HANDLE buffer_ = INVALID_HANDLE_VALUE;
};

TEST_F(ConsoleBuffer, TheScreenEndsOnTheWindowsLastRow) {
  EXPECT_EQ(console_window_mapping(kWindowTop, 0, kWindowHeight, kBufferWidth).first_row,
            kFirstRow);
  place_cursor(5, kFirstRow + 5);  // screen row 6, column 6
  auto console = make_console_on(buffer_);
  EXPECT_EQ(console->cursor_row(), 6);
  EXPECT_EQ(console->cursor_column(), 6);
  console->move_cursor(24, 1);
  console->print(Text("STATUS"));
  console->move_cursor(25, 75);
  console->print(Text("END"));
  EXPECT_EQ(screen_row(24).substr(0, 7), "STATUS.");
  EXPECT_EQ(buffer_row(kWindowTop + kWindowHeight - 2).substr(0, 6), "STATUS")
      << "row 24 is the row above the window's last";
  EXPECT_EQ(screen_row(25).substr(72, 8), "..END...");
  console->move_cursor(6, 6);
  console->finish();
  EXPECT_EQ(cursor().X, 5);
  EXPECT_EQ(cursor().Y, kFirstRow + 5);
}

TEST_F(ConsoleBuffer, RowsOneTo24ScrollAndRow25Stays) {
  put_text(85, kFirstRow + 10, "KEEP");  // past column 80: not the screen's
  auto console = make_console_on(buffer_);
  console->move_cursor(1, 1);
  console->print(Text("FIRST"));
  console->move_cursor(2, 1);
  console->print(Text("SECOND"));
  console->move_cursor(25, 1);
  console->print(Text("BOTTOM"));
  console->move_cursor(24, 1);
  console->print_line(Text("LAST"));
  EXPECT_EQ(screen_row(1).substr(0, 7), "SECOND.");
  EXPECT_EQ(screen_row(23).substr(0, 5), "LAST.");
  EXPECT_EQ(screen_row(24), std::string(80, ' '));
  EXPECT_EQ(screen_row(25).substr(0, 7), "BOTTOM.");
  EXPECT_EQ(buffer_row(kFirstRow + 10, kBufferWidth).substr(85, 4), "KEEP");
  // A full row 24 wraps only with the next character, and the wrap scrolls the same way.
  console->move_cursor(24, 1);
  console->print(Text(std::string(80, 'x')));
  EXPECT_EQ(screen_row(24), std::string(80, 'x'));
  console->print(Text("y"));
  EXPECT_EQ(screen_row(23), std::string(80, 'x'));
  EXPECT_EQ(screen_row(24).substr(0, 2), "y ");
  EXPECT_EQ(cursor().Y, kFirstRow + 23);
  EXPECT_EQ(cursor().X, 1);
}

TEST_F(ConsoleBuffer, ClearingBlanksTheScreenAndLeavesTheRest) {
  auto console = make_console_on(buffer_);
  console->clear_screen();
  for (int row = 1; row <= kScreenRows; ++row) {
    EXPECT_EQ(screen_row(row), std::string(80, ' ')) << "row " << row;
  }
  EXPECT_EQ(buffer_row(kFirstRow - 1).substr(0, 3), "...") << "a row above the screen";
  EXPECT_EQ(cursor().X, 0);
  EXPECT_EQ(cursor().Y, kFirstRow);
}

TEST_F(ConsoleBuffer, ARunShowsItsLinesOnRow24AndGivesTheCursorBack) {
  ScratchDir dir;
  dir.build_host(testing::kSmallHost);
  place_cursor(0, kFirstRow + 4);  // screen row 5
  auto console = make_console_on(buffer_);
  NativeFileSystem native;
  Channels files(native);
  FixedClock clock{Text("03-01-1994"), Text("08:05:09")};
  Io io{files, *console, clock};
  EXPECT_EQ(run_twinex(io, Text("/V")), 0);
  console->finish();
  const std::string end = "SRV>:Twinex ran at (08:05:09)  3 Files processed";
  EXPECT_EQ(screen_row(24).substr(0, end.size()), end);
  EXPECT_EQ(cursor().X, 0);
  EXPECT_EQ(cursor().Y, kFirstRow + 4);
}

TEST_F(ConsoleBuffer, TheProgramDrawsOnTheConsoleItIsGiven) {
  ScratchDir dir;
  const auto host = dir / "host";
  fixture::write_host(host, fixture::parse_host(testing::kSmallHost));
  place_cursor(0, kFirstRow + 2);
  {
    testing::ChildRun run(host, "/V", buffer_);
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.wait(60s).value_or(-1), 0);
  }
  const std::string end = "SRV>:Twinex ran at (";
  EXPECT_EQ(screen_row(24).substr(0, end.size()), end) << screen_row(24);
  EXPECT_NE(screen_row(24).find("3 Files processed"), std::string::npos) << screen_row(24);
  EXPECT_EQ(cursor().Y, kFirstRow + 2);
  EXPECT_EQ(fixture::read_file(host / "LAST.DUP"), " 4711\r\n");
}

TEST(PlainOutput, NulIsNoConsole) {
  const HANDLE nul = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  auto console = make_console_on(nul);
  console->move_cursor(3, 7);
  EXPECT_EQ(console->cursor_row(), kScreenRows) << "NUL was taken for a console";
  console->finish();
  ::CloseHandle(nul);
}

}  // namespace
}  // namespace twinex
