// A file replaced in one step: its new bytes go to a draft beside it, the draft is flushed to the
// disk and renamed over the file, and the directory is synced so that the new name survives a
// power loss. A failure at any point removes the draft again and leaves the file as it was.
#pragma once

#include <string_view>

#include "prim/channels.hpp"
#include "prim/text.hpp"

namespace twinex {

// Raises what the first failing step raised; the draft is gone by then. The target is checked
// first: a read-only file or a directory in its place fails before any draft is made.
void replace_through_draft(Channels& files, int channel, const Text& draft, const Text& target,
                           std::string_view bytes);

}  // namespace twinex
