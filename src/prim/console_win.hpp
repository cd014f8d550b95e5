// The parts of the Windows console (console_win.cpp) that its tests reach directly.
#pragma once

#include <memory>

#include "prim/console.hpp"

namespace twinex {

// Where the 80x25 screen lies in the console's visible window (console buffer coordinates, from
// 0): screen row r is buffer row first_row + r - 1, screen column c buffer column left + c - 1.
// Rows above the window's top and columns past its width are not shown.
struct ConsoleWindow {
  int top = 0;
  int left = 0;
  int height = kScreenRows;
  int width = kScreenColumns;
  int first_row = 0;
};
ConsoleWindow console_window_mapping(int top, int left, int height, int width);

// The console for an output handle (a HANDLE): drawn through the console API when the handle is
// a console's screen buffer, plain lines otherwise (quiet: see make_process_console).
std::unique_ptr<Console> make_console_on(void* output, bool quiet = false);

}  // namespace twinex
