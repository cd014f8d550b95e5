#include "prim/draft.hpp"

#include <array>
#include <string>

#include "prim/error.hpp"

namespace twinex {

namespace {
// The drafts open now, each with the file system it was made on, so that a run that cannot even
// raise its failure any more (see remove_open_drafts) still takes them away. Their names are
// short enough to be kept without asking for memory.
struct OpenDraft {
  FileSystem* fs = nullptr;
  std::string name;
};
std::array<OpenDraft, 4> g_open_drafts;

void note_open(FileSystem& fs, const Text& draft) {
  for (OpenDraft& slot : g_open_drafts) {
    if (slot.fs == nullptr) {
      slot.name.assign(draft.view());
      slot.fs = &fs;
      return;
    }
  }
}

void note_closed(const Text& draft) {
  for (OpenDraft& slot : g_open_drafts) {
    if (slot.fs != nullptr && slot.name == draft.view()) slot.fs = nullptr;
  }
}

void write_all(Channels& files, int channel, std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += kMaxTextLength) {
    files.write(channel, Text(bytes.substr(at, kMaxTextLength)));
  }
}
}  // namespace

void open_draft(Channels& files, int channel, const Text& draft, const Text& target) {
  const std::optional<FileInfo> old = files.check_replaceable(target);
  try {
    files.open(draft, channel, OpenMode::kOutput);
    note_open(files.file_system(), draft);
    if (old) files.take_owner_and_mode(channel, *old);
  } catch (...) {
    discard_draft(files, channel, draft);
    throw;
  }
}

void publish_draft(Channels& files, int channel, const Text& draft, const Text& target) {
  try {
    files.sync(channel);
    files.close(channel);
    files.replace(draft, target);
  } catch (...) {
    discard_draft(files, channel, draft);
    throw;
  }
  note_closed(draft);
}

void discard_draft(Channels& files, int channel, const Text& draft) {
  try {
    files.close(channel);
  } catch (...) {
    // The draft is removed below whether or not its last bytes reached it.
  }
  try {
    if (files.exists(draft)) files.remove(draft);
    note_closed(draft);
  } catch (...) {
    // The failure being raised is the one to tell; a draft left here is replaced next time.
  }
}

void remove_open_drafts() noexcept {
  for (OpenDraft& slot : g_open_drafts) {
    if (slot.fs == nullptr) continue;
    try {
      slot.fs->unlink(slot.name);
    } catch (...) {
      // Nothing is left to tell it with.
    }
    slot.fs = nullptr;
  }
}

void replace_through_draft(Channels& files, int channel, const Text& draft, const Text& target,
                           std::string_view bytes, NamesBefore names) {
  replace_through_draft(
      files, channel, draft, target, [&] { write_all(files, channel, bytes); }, names);
}

void replace_through_draft(Channels& files, int channel, const Text& draft, const Text& target,
                           const std::function<void()>& write_bytes, NamesBefore names) {
  open_draft(files, channel, draft, target);
  try {
    write_bytes();
    if (names == NamesBefore::kNamesFirst) {
      files.sync(channel);
      files.close(channel);
      files.sync_directory_holding(draft);
      files.replace(draft, target);
      note_closed(draft);
      return;
    }
  } catch (...) {
    discard_draft(files, channel, draft);
    throw;
  }
  publish_draft(files, channel, draft, target);
}

}  // namespace twinex
