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

bool standard_error_on_console() {
  return is_console(::GetStdHandle(STD_ERROR_HANDLE));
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

class WindowsConsole final : public ScreenDrawingConsole {
 public:
  WindowsConsole(HANDLE out, const ConsoleWindow& window, int rows)
      : ScreenDrawingConsole(standard_error_on_console()),
        out_(out),
        window_(window),
        model_(rows) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ::GetConsoleScreenBufferInfo(out_, &info);
    attributes_ = info.wAttributes;
  }
  // However the program ends, the cursor is given back where it was found.
  ~WindowsConsole() override {
    if (finished_) return;
    if (drawn_) model_.move_cursor(found_row_, found_column_);
    finish();
  }
  WindowsConsole(const WindowsConsole&) = delete;
  WindowsConsole& operator=(const WindowsConsole&) = delete;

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
    // A line drawn over the status row from its start replaces the whole row, also past the
    // 80 columns of the screen in a wider window.
    if (row == status_row() && column == 1) blank_whole_row(row);
    place_cursor();
  }
  void print(const Text& text) override {
    use_screen();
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
    use_screen();
    cleared_ = true;
    for (int row = 1; row <= model_.last_row(); ++row) blank_row(row);
    model_.clear_screen();
    place_cursor();
  }
  void tone(int, int) override { bell(); }
  void bell() override {
    use_screen();
    DWORD put = 0;
    ::WriteConsoleA(out_, "\a", 1, &put, nullptr);
  }
  void show_progress(const Text& digits) override {
    move_cursor(status_row(), kProgressColumn);
    print(digits);
  }
  void emit(std::string_view bytes) override {
    DWORD put = 0;
    ::WriteConsoleA(out_, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
  }
  void finish() override {
    if (finished_) return;
    if (drawn_) give_back();
    finished_ = true;
    tell_kept();
  }
  int last_row() const override { return model_.last_row(); }

 private:
  // The screen is drawn from the first call that uses it: the window and the cursor are read
  // then, after any line of the console's own told before (the wait for the lock).
  void use_screen() {
    if (drawn_) return;
    drawn_ = true;
    if (const auto now = console_window(out_))
      window_ = ConsoleWindow{now->top, now->left, window_.height, now->width};
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ::GetConsoleScreenBufferInfo(out_, &info);
    const int row = info.dwCursorPosition.Y - window_.top + 1;
    const int column = info.dwCursorPosition.X - window_.left + 1;
    const int found = std::clamp(row, 1, model_.last_row());
    found_at_ = found;
    found_row_ = row_to_give_back(found);
    found_column_ = column < 1 || column > kScreenColumns ? 1 : column;
    // A cursor on the last row stands below the line on which the operator typed the command,
    // which is the status row: the buffer moves up by one first, so that the line stays in view.
    if (found == model_.last_row()) scroll_buffer_up();
    model_.move_cursor(found, found_column_);
    place_cursor();
  }

  // The screen given back: the cursor goes where the operator's shell goes on. That is the
  // place it was found in, unless the run leaves lines of its own to tell, the screen scrolled
  // or the run drew on the row it was found on: then the cursor goes to the start of a fresh row
  // below everything the run drew, with room below it for the lines kept back.
  void give_back() {
    const int rows = rows_kept_back(window_.width);
    const bool below = rows > 0 || model_.scrolls() > 0 || !model_.row_is_blank(model_.raw_row());
    if (!below) {
      place_cursor();
      return;
    }
    int lowest = model_.lowest_drawn_row();
    if (lowest == 0) lowest = model_.raw_column() == 1 ? model_.raw_row() - 1 : model_.raw_row();
    const int last = model_.last_row();
    const int missing = std::min(std::max(lowest + 1 + rows - last, 0), lowest);
    if (const int top = missing > 0 ? first_row_to_move(lowest, missing) : 1; top > 1) {
      move_rows_up(top, missing);
      lowest -= missing;
    }
    if (lowest >= last) {
      model_.move_cursor(last, 1);
      place_cursor();
      DWORD put = 0;
      ::WriteConsoleA(out_, "\r\n", 2, &put, nullptr);  // the console moves on: a fresh row
    } else {
      model_.move_cursor(lowest + 1, 1);
      place_cursor();
    }
    at_row_start_ = true;
  }

  // The top of the rows that may move up by `count` rows without taking anything from the
  // window: from the row the cursor was found on, where the run drew nothing on the rows that
  // leave; 1 (the console scrolls for the lines themselves) when there is no such room, or when
  // the screen was cleared.
  int first_row_to_move(int lowest, int count) const {
    if (cleared_) return 1;
    const int top = std::max(found_at_ - model_.scrolls(), 1);
    for (int row = top; row < top + count; ++row) {
      if (row >= lowest || !model_.row_is_blank(row)) return 1;
    }
    return top;
  }

  // Rows top to the window's last move up by count, across the window; blank rows come in below.
  void move_rows_up(int top, int count) {
    const SMALL_RECT moved{static_cast<SHORT>(window_.left), cell(top + count, 1).Y,
                           static_cast<SHORT>(window_.left + std::max(window_.width, 1) - 1),
                           cell(model_.last_row(), 1).Y};
    CHAR_INFO fill{};
    fill.Char.AsciiChar = ' ';
    fill.Attributes = attributes_;
    ::ScrollConsoleScreenBufferA(out_, &moved, nullptr, cell(top, 1), &fill);
  }

  bool screen_in_use() const override { return drawn_ && !finished_; }

  // Each row of the line on a row of its own, cleared first, when it shows on this console;
  // broken between words where the window is narrower than the line.
  void tell_now(const OwnLine& line) override {
    const bool here = line.to_output || errors_here_;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (here && !at_row_start_ && ::GetConsoleScreenBufferInfo(out_, &info) &&
        info.dwCursorPosition.X != 0) {
      DWORD put = 0;
      ::WriteConsoleA(out_, "\r\n", 2, &put, nullptr);
    }
    at_row_start_ = here || at_row_start_;
    for (const std::string_view row : rows_of_line(line.text, here ? window_.width : 0)) {
      if (here) clear_cursor_row();
      if (line.to_output) {
        const std::string bytes = std::string(row) + "\r\n";
        DWORD put = 0;
        ::WriteConsoleA(out_, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
      } else {
        write_diagnostic(line.priority, row);
      }
    }
  }

  // The row the console's cursor stands on, blanked from its first column across the buffer,
  // the cursor put at its start.
  void clear_cursor_row() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(out_, &info)) return;
    const COORD start{0, info.dwCursorPosition.Y};
    DWORD put = 0;
    ::FillConsoleOutputCharacterA(out_, ' ', static_cast<DWORD>(info.dwSize.X), start, &put);
    ::FillConsoleOutputAttribute(out_, attributes_, static_cast<DWORD>(info.dwSize.X), start, &put);
    ::SetConsoleCursorPosition(out_, start);
  }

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
  bool drawn_ = false;     // the screen is in use (or was, once finished)
  bool finished_ = false;  // the cursor is given back
  int found_at_ = 1;       // the row the cursor stood on when the screen was drawn
  int found_row_ = 1;
  int found_column_ = 1;
  bool cleared_ = false;       // the screen was cleared: nothing of the operator's is left on it
  bool at_row_start_ = false;  // the console's cursor is known to stand in its first column
};

}  // namespace

// A Windows program has no journal stream.
bool standard_error_is_journal() {
  return false;
}

int terminal_columns(int fd) {
  const HANDLE handle = handle_of(fd);
  if (!is_console(handle)) return 0;
  const std::optional<ConsoleWindow> window = console_window(handle);
  return window ? window->width : 0;
}

bool standard_error_on(int out) {
  return is_console(handle_of(out)) && standard_error_on_console();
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
