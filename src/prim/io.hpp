// What a run talks to: the files on their numbered channels, the screen and the clock; and the
// file it works on, which a failure names.
#pragma once

#include "prim/channels.hpp"
#include "prim/clock.hpp"
#include "prim/console.hpp"
#include "prim/file_in_use.hpp"

namespace twinex {

struct Io {
  Channels& files;
  Console& screen;
  Clock& clock;
  FileInUse file_in_use{};
};

// Fixed channel numbers keep the open files apart: a file can only be opened on its own channel,
// and a channel holds one file at a time.
namespace channel {
inline constexpr int kConfig = 1;  // parameter file, checkpoint, list files
inline constexpr int kIndex = 1;   // the index, for the whole scan, once the lists are read
inline constexpr int kHistory = 2;
inline constexpr int kReport = 5;
inline constexpr int kErrorLog = 6;
}  // namespace channel

}  // namespace twinex
