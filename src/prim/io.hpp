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
// and a channel holds one file at a time. Several uses share a number, each closing its file
// before the next one opens: a use that opens a channel another use still holds is refused with
// error 55 before it touches a file (Channels::open), so two uses never overlap.
namespace channel {
// The parameter file, the list files, the checkpoint and its draft, the journal as it is read,
// and the old report as it is read or copied.
inline constexpr int kConfig = 1;
inline constexpr int kIndex = 1;  // the index, for the whole scan, once the lists are read
// The history files as they are read, and the drafts of the journal and of the history files
// replaced from it.
inline constexpr int kHistory = 2;
inline constexpr int kReport = 5;  // the report's draft
inline constexpr int kErrorLog = 6;
}  // namespace channel

}  // namespace twinex
