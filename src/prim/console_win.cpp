// The console twin for Windows. Output is a console when GetConsoleMode accepts its handle (a
// file, a pipe or NUL is not one, and gets the plain lines). On a console the screen is the
// visible window: 80 columns from its left edge and as many rows as it has, the last row the
// window's last and the status row the one above it, as on a terminal on Linux. It is drawn
// through the console API: the cursor is read from GetConsoleScreenBufferInfo relative to the
// window, cells are written in place, the rows down to the status row scroll as a block while
// the last row stays. No console mode is changed, so there is nothing to give back at the end
// but the cursor.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "prim/console.hpp"
#include "prim/console_platform.hpp"
#include "prim/console_win.hpp"

namespace twinex {

namespace {

// The C runtime gives a descriptor's handle as an integer, which is how Windows hands it out.
HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));  // NOLINT(performance-no-int-to-ptr)
}

void write_bytes(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD put = 0;
    const auto n = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!::WriteFile(handle, bytes.data(), n, &put, nullptr) || put == 0) return;
    bytes.remove_prefix(put);
  }
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

}  // namespace

void write_all(int fd, std::string_view bytes) {
  const HANDLE handle = handle_of(fd);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  std::string lines;
  lines.reserve(bytes.size() + bytes.size() / 16);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) lines.push_back('\r');
    lines.push_back(bytes[i]);
  }
  write_bytes(handle, lines);
}

std::optional<ConsoleWindow> console_window(void* output) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(output, &info)) return std::nullopt;
  const SMALL_RECT& w = info.srWindow;
  return ConsoleWindow{w.Top, w.Left, w.Bottom - w.Top + 1, w.Right - w.Left + 1};
}

namespace {

class WindowsConsole final : public Console {
 public:
  WindowsConsole(HANDLE out, const ConsoleWindow& window, int rows)
      : out_(out), window_(window), model_(rows) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ::GetConsoleScreenBufferInfo(out_, &info);
    attributes_ = info.wAttributes;
    const int row = info.dwCursorPosition.Y - window_.top + 1;
    const int column = info.dwCursorPosition.X - window_.left + 1;
    found_row_ = std::clamp(row, 1, model_.last_row());
    found_column_ = column < 1 || column > kScreenColumns ? 1 : column;
    // A cursor on the last row stands below the line on which the operator typed the command,
    // which is the status row: the buffer moves up by one first, so that the line stays in view.
    if (found_row_ == model_.last_row()) scroll_buffer_up();
    model_.move_cursor(found_row_, found_column_);
    place_cursor();
  }
  // However the program ends, the cursor is given back where it was found.
  ~WindowsConsole() override {
    if (finished_) return;
    model_.move_cursor(found_row_, found_column_);
    place_cursor();
  }
  WindowsConsole(const WindowsConsole&) = delete;
  WindowsConsole& operator=(const WindowsConsole&) = delete;

  int cursor_row() override { return model_.cursor_row(); }
  int cursor_column() override { return model_.cursor_column(); }
  void move_cursor(int row, int column) override {
    model_.move_cursor(row, column);
    // A line drawn over the status row from its start replaces the whole row, also past the
    // 80 columns of the screen in a wider window.
    if (row == status_row() && column == 1) blank_whole_row(row);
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
    for (int row = 1; row <= model_.last_row(); ++row) blank_row(row);
    model_.clear_screen();
    place_cursor();
  }
  void tone(int, int) override { bell(); }
  void bell() override {
    DWORD put = 0;
    ::WriteConsoleA(out_, "\a", 1, &put, nullptr);
  }
  void show_progress(const Text& digits) override {
    move_cursor(status_row(), kProgressColumn);
    print(digits);
  }
  void report_error(const Text& line) override { write_diagnostic(Priority::kError, line.view()); }
  void report_warning(const Text& line) override {
    write_diagnostic(Priority::kWarning, line.view());
  }
  void report_detail(const Text& line) override { details_.emplace_back(line.view()); }
  void log_line(const Text&) override {}
  void emit(std::string_view bytes) override {
    DWORD put = 0;
    ::WriteConsoleA(out_, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
  }
  void finish() override {
    finished_ = true;
    place_cursor();
    for (const std::string& line : details_) write_diagnostic(Priority::kError, line);
    details_.clear();
  }
  int last_row() const override { return model_.last_row(); }

 private:
  COORD cell(int row, int column) const {
    return COORD{static_cast<SHORT>(window_.left + column - 1),
                 static_cast<SHORT>(window_.top + row - 1)};
  }
  // How many of the cells from column on fit in the window.
  DWORD visible(int column, std::size_t n) const {
    const int room = window_.width - (column - 1);
    return room <= 0 ? 0
                     : static_cast<DWORD>(std::min<std::size_t>(n, static_cast<std::size_t>(room)));
  }
  void draw(int row, int column, std::string_view bytes) {
    const DWORD n = visible(column, bytes.size());
    DWORD put = 0;
    ::WriteConsoleOutputCharacterA(out_, bytes.data(), n, cell(row, column), &put);
    ::FillConsoleOutputAttribute(out_, attributes_, n, cell(row, column), &put);
  }
  void blank_row(int row) {
    const DWORD n = visible(1, kScreenColumns);
    DWORD put = 0;
    ::FillConsoleOutputCharacterA(out_, ' ', n, cell(row, 1), &put);
    ::FillConsoleOutputAttribute(out_, attributes_, n, cell(row, 1), &put);
  }
  // Every row of the buffer down to the window's last moves up by one; the buffer's first row
  // goes, and the window's last row comes up blank.
  void scroll_buffer_up() {
    const SHORT bottom = cell(model_.last_row(), 1).Y;
    if (bottom < 1) return;
    const SMALL_RECT moved{static_cast<SHORT>(window_.left), 1,
                           static_cast<SHORT>(window_.left + std::max(window_.width, 1) - 1),
                           bottom};
    CHAR_INFO fill{};
    fill.Char.AsciiChar = ' ';
    fill.Attributes = attributes_;
    ::ScrollConsoleScreenBufferA(out_, &moved, nullptr, COORD{static_cast<SHORT>(window_.left), 0},
                                 &fill);
  }
  void blank_whole_row(int row) {
    DWORD put = 0;
    const auto n = static_cast<DWORD>(std::max(window_.width, 0));
    ::FillConsoleOutputCharacterA(out_, ' ', n, cell(row, 1), &put);
    ::FillConsoleOutputAttribute(out_, attributes_, n, cell(row, 1), &put);
  }
  // The next line, on the window as in the model: a move within the scrolling rows needs
  // nothing drawn; from the status row or the last row, rows 2 to the status row move up one and
  // the status row comes up blank.
  void new_line() {
    const int bottom = status_row();
    if (model_.raw_row() >= bottom) {
      const SMALL_RECT moved{
          static_cast<SHORT>(window_.left), cell(2, 1).Y,
          static_cast<SHORT>(window_.left + static_cast<int>(visible(1, kScreenColumns)) - 1),
          cell(bottom, 1).Y};
      CHAR_INFO fill{};
      fill.Char.AsciiChar = ' ';
      fill.Attributes = attributes_;
      if (bottom >= 2) ::ScrollConsoleScreenBufferA(out_, &moved, nullptr, cell(1, 1), &fill);
      blank_row(bottom);
    }
    model_.print_line(Text());
  }
  void place_cursor() {
    const int column = std::min(model_.raw_column(), kScreenColumns);
    ::SetConsoleCursorPosition(out_, cell(model_.raw_row(), column));
  }

  HANDLE out_;
  ConsoleWindow window_;
  WORD attributes_ = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
  ScreenConsole model_;
  int found_row_ = 1;
  int found_column_ = 1;
  bool finished_ = false;
  std::vector<std::string> details_;  // told once the cursor is given back
};

}  // namespace

// A Windows program has no journal stream.
bool standard_error_is_journal() {
  return false;
}

std::unique_ptr<Console> make_console_on(void* output) {
  if (!is_console(output)) return nullptr;
  const std::optional<ConsoleWindow> window = console_window(output);
  if (!window) return nullptr;
  // A console is no dumb terminal: only its size can make plain lines serve better.
  const std::optional<int> rows = screen_rows_for("console", {window->height, window->width});
  if (!rows) return nullptr;
  return std::make_unique<WindowsConsole>(output, *window, *rows);
}

std::unique_ptr<Console> make_console(int out, int, const char*, bool quiet) {
  if (auto console = make_console_on(handle_of(out))) return console;
  return make_plain_console(out, quiet);
}

std::unique_ptr<Console> make_process_console(bool plain, bool quiet) {
  if (plain) return make_plain_console(1, quiet);
  return make_console(1, 0, nullptr, quiet);
}

}  // namespace twinex
