// The parts of the Windows console (console_win.cpp) that its tests reach directly.
#pragma once

#include <memory>
#include <optional>

#include "prim/console.hpp"

namespace twinex {

// The visible window of a console screen buffer, in buffer coordinates from 0: screen row r is
// buffer row top + r - 1, screen column c buffer column left + c - 1.
struct ConsoleWindow {
  int top = 0;
  int left = 0;
  int height = 0;
  int width = 0;
};
// The window of a console screen buffer (a HANDLE); nothing when the handle is no console.
std::optional<ConsoleWindow> console_window(void* output);

// The console drawn through the console API on a console screen buffer (a HANDLE), its rows the
// window's; nothing when the handle is no console or its window is too small for the screen.
std::unique_ptr<Console> make_console_on(void* output);

}  // namespace twinex
