// The console twin for Windows. Standard output is a console when GetConsoleMode accepts its
// handle (a file, a pipe or NUL is not one, and gets the plain lines). On a console the 80x25
// screen is drawn through the console API into the visible window: the cursor is read from
// GetConsoleScreenBufferInfo relative to the window, cells are written in place, rows 1 to 24
// scroll as a block while row 25 stays, and nothing of the console's modes is changed, so there
// is nothing to put back at the end but the cursor.
#include <windows.h>

#include <algorithm>
#include <string>

#include "prim/console.hpp"
#include "prim/console_platform.hpp"
#include "prim/console_win.hpp"

namespace twinex {

namespace {

void write_bytes(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD put = 0;
    const auto n = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!::WriteFile(handle, bytes.data(), n, &put, nullptr) || put == 0) return;
    bytes.remove_prefix(put);
  }
}

void write_all(DWORD which, std::string_view bytes) {
  const HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  std::string lines;
  lines.reserve(bytes.size() + bytes.size() / 16);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) lines.push_back('\r');
    lines.push_back(bytes[i]);
  }
  write_bytes(handle, lines);
}

}  // namespace

void write_standard_output(std::string_view bytes) {
  write_all(STD_OUTPUT_HANDLE, bytes);
}
void write_standard_error(std::string_view bytes) {
  write_all(STD_ERROR_HANDLE, bytes);
}

ConsoleWindow console_window_mapping(int top, int left, int height, int width) {
  ConsoleWindow window;
  window.top = top;
  window.left = left;
  window.height = height;
  window.width = width;
  // Row 25 is the window's last row and row 24 the one above it, whatever the window's height.
  window.first_row = top + height - kScreenRows;
  return window;
}

namespace {

class WindowsConsole final : public Console {
 public:
  explicit WindowsConsole(HANDLE out) : out_(out) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ::GetConsoleScreenBufferInfo(out_, &info);
    const SMALL_RECT& w = info.srWindow;
    window_ = console_window_mapping(w.Top, w.Left, w.Bottom - w.Top + 1, w.Right - w.Left + 1);
    attributes_ = info.wAttributes;
    const int row = info.dwCursorPosition.Y - window_.first_row + 1;
    const int column = info.dwCursorPosition.X - window_.left + 1;
    model_.move_cursor(std::clamp(row, 1, kScreenRows),
                       column < 1 || column > kScreenColumns ? 1 : column);
    place_cursor();
  }
  int cursor_row() override { return model_.cursor_row(); }
  int cursor_column() override { return model_.cursor_column(); }
  void move_cursor(int row, int column) override {
    model_.move_cursor(row, column);
    place_cursor();
  }
  void print(const Text& text) override {
    std::string_view rest = text.view();
    while (!rest.empty()) {
      // The wrap that the next character brings: the model takes it as a new line.
      if (model_.raw_column() > kScreenColumns) new_line();
      const auto room = static_cast<std::size_t>(kScreenColumns + 1 - model_.raw_column());
      const std::string_view piece = rest.substr(0, room);
      draw(model_.raw_row(), model_.raw_column(), piece);
      model_.print(Text(piece));
      rest.remove_prefix(piece.size());
    }
    place_cursor();
  }
  void print_line(const Text& text) override {
    print(text);
    new_line();
    place_cursor();
  }
  void clear_screen() override {
    for (int row = 1; row <= kScreenRows; ++row) blank_row(row);
    model_.clear_screen();
    place_cursor();
  }
  void tone(int, int) override { bell(); }
  void bell() override {
    DWORD put = 0;
    ::WriteConsoleA(out_, "\a", 1, &put, nullptr);
  }
  void show_progress(const Text& digits) override {
    move_cursor(kProgressRow, kProgressColumn);
    print(digits);
  }
  void report_error(const Text& line) override {
    write_standard_error(std::string(line.view()) + "\n");
  }
  void report_detail(const Text& line) override {
    DWORD mode = 0;
    if (!::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode)) report_error(line);
  }
  void emit(std::string_view bytes) override { write_standard_output(bytes); }
  void finish() override { place_cursor(); }

 private:
  // The console's row for a row of the screen, or -1 when the window is too short to show it.
  int console_row(int row) const {
    const int y = window_.first_row + row - 1;
    return y < window_.top ? -1 : y;
  }
  // How many of the cells from column on fit in the window.
  std::size_t visible(int column, std::size_t n) const {
    const int room = window_.width - (column - 1);
    return room <= 0 ? 0 : std::min<std::size_t>(n, static_cast<std::size_t>(room));
  }
  COORD cell(int row, int column) const {
    return COORD{static_cast<SHORT>(window_.left + column - 1),
                 static_cast<SHORT>(console_row(row))};
  }

  void draw(int row, int column, std::string_view bytes) {
    const std::size_t n = visible(column, bytes.size());
    if (console_row(row) < 0 || n == 0) return;
    DWORD put = 0;
    ::WriteConsoleOutputCharacterA(out_, bytes.data(), static_cast<DWORD>(n), cell(row, column),
                                   &put);
    ::FillConsoleOutputAttribute(out_, attributes_, static_cast<DWORD>(n), cell(row, column), &put);
  }
  void blank_row(int row) {
    const std::size_t n = visible(1, kScreenColumns);
    if (console_row(row) < 0 || n == 0) return;
    DWORD put = 0;
    ::FillConsoleOutputCharacterA(out_, ' ', static_cast<DWORD>(n), cell(row, 1), &put);
    ::FillConsoleOutputAttribute(out_, attributes_, static_cast<DWORD>(n), cell(row, 1), &put);
  }
  // What the screen's next line does to the window: a move within rows 1 to 24 needs nothing
  // drawn; from row 24 or 25 rows 2 to 24 move up one and row 24 comes up blank.
  void follow_new_line() {
    if (model_.raw_row() < kScrollRows) return;
    const int first = std::max(2, 1 + window_.top - window_.first_row + 1);
    if (first <= kScrollRows && visible(1, kScreenColumns) > 0) {
      const auto right =
          static_cast<SHORT>(window_.left + static_cast<int>(visible(1, kScreenColumns)) - 1);
      const SMALL_RECT moved{static_cast<SHORT>(window_.left),
                             static_cast<SHORT>(console_row(first)), right,
                             static_cast<SHORT>(console_row(kScrollRows))};
      CHAR_INFO fill{};
      fill.Char.AsciiChar = ' ';
      fill.Attributes = attributes_;
      ::ScrollConsoleScreenBufferA(out_, &moved, nullptr, cell(first - 1, 1), &fill);
    }
    blank_row(kScrollRows);
  }
  void new_line() {
    follow_new_line();
    model_.print_line(Text());
  }
  void place_cursor() {
    const int row = console_row(model_.raw_row());
    const int column = std::min(model_.raw_column(), kScreenColumns);
    if (row < 0) return;
    const int x = window_.left + std::min(column, std::max(window_.width, 1)) - 1;
    ::SetConsoleCursorPosition(out_, COORD{static_cast<SHORT>(x), static_cast<SHORT>(row)});
  }

  HANDLE out_;
  ConsoleWindow window_;
  WORD attributes_ = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
  ScreenConsole model_;
};

}  // namespace

std::unique_ptr<Console> make_console_on(void* output, bool quiet) {
  DWORD mode = 0;
  if (output == nullptr || output == INVALID_HANDLE_VALUE || !::GetConsoleMode(output, &mode)) {
    return make_plain_console(quiet);
  }
  return std::make_unique<WindowsConsole>(output);
}

std::unique_ptr<Console> make_process_console(bool plain, bool quiet) {
  if (plain) return make_plain_console(quiet);
  return make_console_on(::GetStdHandle(STD_OUTPUT_HANDLE), quiet);
}

}  // namespace twinex
