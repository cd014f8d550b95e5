// A file replaced in one step: its new bytes go to a draft beside it, and the draft is flushed to
// the disk and renamed over the file. The new name is durable once the caller syncs the directory
// (Channels::sync_directory_holding), once for all the files it replaces together. A failure at
// any point removes the draft again and leaves the file as it was.
#pragma once

#include <string_view>

#include "prim/channels.hpp"
#include "prim/text.hpp"

namespace twinex {

// Raises what the first failing step raised; the draft is gone by then. The target is checked
// first: a read-only file or a directory in its place fails before any draft is made.
void replace_through_draft(Channels& files, int channel, const Text& draft, const Text& target,
                           std::string_view bytes);
// Closes the draft on channel and removes it, whatever it holds; a failure here is not told, as
// the draft is replaced by the next run.
void remove_draft(Channels& files, int channel, const Text& draft);

}  // namespace twinex
