// The screen a run draws on, and the only escape sequences a terminal is driven with.
//
// The screen is 80 columns wide on every terminal and has as many rows as the terminal: 25 on
// the standard screen. The last row never scrolls; the row above it is the status row, the
// bottom of the scrolling region (rows 1 to 24 of 25, 1 to 23 of 24, 1 to 39 of 40). A failure
// is shown on row 12, so a screen has at least 12 rows.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

namespace twinex {

inline constexpr int kScreenColumns = 80;
inline constexpr int kStandardRows = 25;
inline constexpr int kFewestRows = 12;

inline constexpr int kErrorRow = 12;
inline constexpr int kErrorColumn = 12;
inline constexpr int kProgressColumn = 74;

// The status row of a screen of `rows` rows: the one above the last.
constexpr int status_row_of(int rows) {
  return rows - 1;
}

namespace esc {
inline constexpr std::string_view kCursorReport = "\x1b[6n";  // answered ESC [ row ; col R
inline constexpr std::string_view kClearScreen = "\x1b[2J";
inline constexpr std::string_view kRegionReset = "\x1b[r";  // the whole screen scrolls again
inline constexpr std::string_view kClearToEnd = "\x1b[K";   // the rest of the row blanked
inline constexpr std::string_view kScrollUp =
    "\x1b"
    "D";                             // index: on the last row, a scroll
inline constexpr char kBell = '\a';  // the bell, and the tone

namespace detail {
inline void append_number(std::string& out, int n) {
  char digits[12];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}
}  // namespace detail

// ESC [ row ; column H
inline void append_cursor_move(std::string& out, int row, int column) {
  out += "\x1b[";
  detail::append_number(out, row);
  out += ';';
  detail::append_number(out, column);
  out += 'H';
}

// ESC [ top ; bottom r: rows top to bottom scroll, the rows outside them stay put.
inline void append_scroll_region(std::string& out, int top, int bottom) {
  out += "\x1b[";
  detail::append_number(out, top);
  out += ';';
  detail::append_number(out, bottom);
  out += 'r';
}

// ESC [ 1 ; bottom r: the rows down to bottom scroll, the rows below them stay put.
inline void append_scroll_region(std::string& out, int bottom) {
  append_scroll_region(out, 1, bottom);
}
}  // namespace esc

}  // namespace twinex
