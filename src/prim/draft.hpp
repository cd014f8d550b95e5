// A file replaced in one step: its new bytes go to a draft beside it, and the draft is flushed to
// the disk and renamed over the file. The new name is durable once the caller syncs the directory
// (Channels::sync_directory_holding), once for all the files it replaces together. A failure at
// any point removes the draft again and leaves the file as it was.
//
// The draft is always a new file: whatever an earlier run (or anyone else) left at its name is
// removed first, and it is created where no link can lead. It takes the permission bits and,
// where the process may, the owner and group of the file it is to replace, so that a group that
// shares the host's files keeps its access; a draft with no file to replace is made as any new
// file is.
#pragma once

#include <functional>
#include <string_view>

#include "prim/channels.hpp"
#include "prim/text.hpp"

namespace twinex {

// Raises what the first failing step raised; the draft is gone by then. The target is checked
// first: a read-only file, a directory, a link or a FIFO in its place fails before any draft is
// made.
// With kNamesFirst the directory is synced between the draft's sync and its rename: every name
// made, renamed or removed in it before is then on the disk before the target's new name can be,
// whatever order the file system keeps its directory changes in.
enum class NamesBefore { kMayFollow, kNamesFirst };
void replace_through_draft(Channels& files, int channel, const Text& draft, const Text& target,
                           std::string_view bytes, NamesBefore names = NamesBefore::kMayFollow);
// The same for bytes made a piece at a time, so that they are never all in memory at once:
// write_bytes writes them to the draft, open on channel.
void replace_through_draft(Channels& files, int channel, const Text& draft, const Text& target,
                           const std::function<void()>& write_bytes, NamesBefore names);
// The steps, for a draft that is written a piece at a time. open_draft checks the target and
// opens the draft on channel for output; publish_draft syncs it, closes it and moves it over the
// target; discard_draft closes and removes it, raising nothing.
void open_draft(Channels& files, int channel, const Text& draft, const Text& target);
void publish_draft(Channels& files, int channel, const Text& draft, const Text& target);
void discard_draft(Channels& files, int channel, const Text& draft);
// The last resort of a run that can raise no failure any more (out of memory even for that):
// removes every draft still open, through the file system each was made on. Whatever ends the
// run, no draft outlives it.
void remove_open_drafts() noexcept;

}  // namespace twinex
