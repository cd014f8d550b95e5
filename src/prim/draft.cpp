#include "prim/draft.hpp"

#include "prim/error.hpp"

namespace twinex {

namespace {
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
    if (old) files.take_owner_and_mode(channel, *old);
  } catch (const RunError&) {
    discard_draft(files, channel, draft);
    throw;
  }
}

void publish_draft(Channels& files, int channel, const Text& draft, const Text& target) {
  try {
    files.sync(channel);
    files.close(channel);
    files.replace(draft, target);
  } catch (const RunError&) {
    discard_draft(files, channel, draft);
    throw;
  }
}

void discard_draft(Channels& files, int channel, const Text& draft) {
  try {
    files.close(channel);
  } catch (const RunError&) {
    // The draft is removed below whether or not its last bytes reached it.
  }
  try {
    if (files.exists(draft)) files.remove(draft);
  } catch (const RunError&) {
    // The failure being raised is the one to tell; a draft left here is replaced next time.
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
      return;
    }
  } catch (const RunError&) {
    discard_draft(files, channel, draft);
    throw;
  }
  publish_draft(files, channel, draft, target);
}

}  // namespace twinex
