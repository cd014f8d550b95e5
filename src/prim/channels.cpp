#include "prim/channels.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "prim/channel_state.hpp"
#include "prim/error.hpp"

namespace twinex {

namespace {
constexpr std::size_t kReadChunk = 32768;
constexpr std::size_t kFlushAt = 1 << 20;
}  // namespace

Channels::Channels(FileSystem& fs, EnvLookup env) : fs_(fs), env_(std::move(env)) {}

Channels::~Channels() {
  for (int i = 1; i <= kMaxChannel; ++i) {
    if (open_[static_cast<std::size_t>(i)]) {
      try {
        close(i);
      } catch (const RunError&) {
        // Closing at destruction has nobody left to tell.
      }
    }
  }
}

Channels::Channel& Channels::get(int channel) {
  if (channel < 1 || channel > kMaxChannel || !open_[static_cast<std::size_t>(channel)]) {
    refuse(err::kBadFileNumber, "use", "channel " + std::to_string(channel), "not open");
  }
  return *open_[static_cast<std::size_t>(channel)];
}

std::size_t read_all(FileSystem& fs, int fd, const std::string& path, char* into, std::size_t n,
                     int64_t at) {
  std::size_t done = 0;
  while (done < n) {
    const int64_t got = fs.pread(fd, into + done, n - done, at + static_cast<int64_t>(done));
    if (got < 0) raise_errno("read", got, path);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::size_t Channels::read_fully(const Channel& ch, char* into, std::size_t n, int64_t at) {
  return read_all(fs_, ch.fd, ch.path, into, n, at);
}

// Writes every byte at offset; 0, or the failure (-errno) with what was written before it left
// in the file. A write that stores nothing is a full disk.
int64_t Channels::write_fully(const Channel& ch, std::string_view bytes, int64_t at) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const int64_t rc = fs_.pwrite(ch.fd, bytes.data() + done, bytes.size() - done,
                                  at + static_cast<int64_t>(done));
    if (rc <= 0) return rc == 0 ? -ENOSPC : rc;
    done += static_cast<std::size_t>(rc);
  }
  return 0;
}

// Puts a file back as it was before the write that failed, so that it never holds a torn entry
// or block: its old length; for an append, the old bytes an append at a Ctrl-Z wrote over, and
// no file at all when the append made it and nothing was kept.
void Channels::put_back(Channel& ch) {
  if (ch.mode != OpenMode::kAppend) {
    fs_.truncate(ch.fd, ch.pending_at);
    return;
  }
  const int64_t tail_at = ch.original_size - static_cast<int64_t>(ch.original_tail.size());
  fs_.truncate(ch.fd, std::max(ch.pending_at, ch.original_size));
  if (ch.pending_at < ch.original_size) {
    const std::string_view rest = std::string_view(ch.original_tail)
                                      .substr(static_cast<std::size_t>(ch.pending_at - tail_at));
    fs_.pwrite(ch.fd, rest.data(), rest.size(), ch.pending_at);
  }
  if (ch.created && ch.pending_at == 0) {
    fs_.unlink(ch.path);
    ch.created = false;
  }
}

void Channels::write_pending(Channel& ch) {
  const int64_t rc = write_fully(ch, ch.pending, ch.pending_at);
  if (rc < 0) {
    put_back(ch);
    ch.pending.clear();
    raise_errno("write", rc, ch.path);
  }
  ch.pending_at += static_cast<int64_t>(ch.pending.size());
  ch.pending.clear();
}

void Channels::flush(int channel) {
  write_pending(get(channel));
}

void Channels::close(int channel) {
  if (channel < 1 || channel > kMaxChannel || !open_[static_cast<std::size_t>(channel)]) return;
  std::unique_ptr<Channel> ch = std::move(open_[static_cast<std::size_t>(channel)]);
  opened_[static_cast<std::size_t>(channel)] = 0;
  std::optional<RunError> failure;
  try {
    write_pending(*ch);
  } catch (const RunError& e) {
    failure = e;
  }
  const int rc = fs_.close(ch->fd);
  if (failure) throw *failure;
  if (rc < 0) raise_errno("close", rc, ch->path);
}

bool Channels::is_open(int channel) const {
  return channel >= 1 && channel <= kMaxChannel && open_[static_cast<std::size_t>(channel)];
}

void Channels::close_all() {
  std::optional<RunError> failure;
  for (int i = 1; i <= kMaxChannel; ++i) {
    try {
      close(i);
    } catch (const RunError& e) {
      if (!failure) failure = e;
    }
  }
  if (failure) throw *failure;
}

void Channels::fill_buffer(Channel& ch) {
  ch.buffer.resize(kReadChunk);
  const int64_t got = fs_.pread(ch.fd, ch.buffer.data(), kReadChunk, ch.position);
  if (got < 0) {
    ch.buffer.clear();
    raise_errno("read", got, ch.path);
  }
  ch.buffer.resize(static_cast<std::size_t>(got));
  ch.buffer_pos = 0;
  ch.position += got;
  if (got == 0) ch.ended = true;
}

// The next byte of an input file without taking it, or -1 at the end (physical or Ctrl-Z).
int Channels::peek(Channel& ch) {
  if (ch.ended) return -1;
  if (ch.buffer_pos >= ch.buffer.size()) fill_buffer(ch);
  if (ch.ended) return -1;
  const auto byte = static_cast<unsigned char>(ch.buffer[ch.buffer_pos]);
  if (byte == kCtrlZ) {
    ch.ended = true;
    return -1;
  }
  return byte;
}

Text Channels::read_line(int channel) {
  Channel& ch = get(channel);
  if (ch.mode != OpenMode::kInput) refuse(err::kBadFileMode, "read", ch.path, "not open for input");
  if (peek(ch) < 0) refuse(err::kPastEnd, "read", ch.path, "nothing left to read");
  std::string line;
  for (int byte = peek(ch); byte >= 0; byte = peek(ch)) {
    ++ch.buffer_pos;
    if (byte == '\r') {
      if (peek(ch) == '\n') ++ch.buffer_pos;
      break;
    }
    if (byte == '\n') break;
    if (byte == 0) continue;
    if (line.size() == kMaxTextLength) {
      refuse(err::kIllegalCall, "read", ch.path,
             "a line longer than " + std::to_string(kMaxTextLength) + " bytes");
    }
    line.push_back(static_cast<char>(byte));
  }
  return Text(std::move(line));
}

bool Channels::at_end(int channel) {
  Channel& ch = get(channel);
  if (ch.mode != OpenMode::kInput) refuse(err::kBadFileMode, "read", ch.path, "not open for input");
  return peek(ch) < 0;
}

void Channels::write(int channel, const Text& text) {
  Channel& ch = get(channel);
  if (!ch.can_write || ch.mode == OpenMode::kInput || ch.mode == OpenMode::kRandom ||
      ch.mode == OpenMode::kBinary) {
    refuse(err::kBadFileMode, "write", ch.path, "not open for writing lines");
  }
  ch.pending.append(text.view());
  if (ch.pending.size() >= kFlushAt) write_pending(ch);
}

void Channels::write_line(int channel, const Text& text) {
  write(channel, text);
  write(channel, Text("\r\n"));
}

Text Channels::read_bytes(int channel, int64_t n) {
  Channel& ch = get(channel);
  if (n < 0 || n > static_cast<int64_t>(kMaxTextLength)) {
    refuse(err::kIllegalCall, "read", ch.path, "bad byte count " + std::to_string(n));
  }
  if (ch.mode != OpenMode::kBinary)
    refuse(err::kBadFileMode, "read", ch.path, "not open as binary");
  std::string bytes(static_cast<std::size_t>(n), '\0');
  bytes.resize(read_fully(ch, bytes.data(), bytes.size(), ch.position));
  ch.position += static_cast<int64_t>(bytes.size());
  return Text(std::move(bytes));
}

void Channels::read_rest(int channel, std::string& into) {
  Channel& ch = get(channel);
  if (ch.mode != OpenMode::kBinary)
    refuse(err::kBadFileMode, "read", ch.path, "not open as binary");
  // One byte more than the file is known to hold: a file that grew since is read on to its end.
  auto want = static_cast<std::size_t>(std::max<int64_t>(ch.opened.size - ch.position, 0)) + 1;
  for (;;) {
    const std::size_t at = into.size();
    into.resize(at + want);
    const std::size_t got = read_fully(ch, into.data() + at, want, ch.position);
    into.resize(at + got);
    ch.position += static_cast<int64_t>(got);
    if (got < want) return;
    want = kMaxTextLength;
  }
}

void Channels::read_parts(int channel, const std::function<void(std::string_view)>& take) {
  const auto most = static_cast<int64_t>(kMaxTextLength);
  for (Text part = read_bytes(channel, most); !part.empty(); part = read_bytes(channel, most)) {
    take(part.view());
  }
}

int64_t Channels::length(int channel) {
  const int64_t size = info(channel).size;
  if (size > INT32_MAX) {
    refuse(err::kOverflow, "read", get(channel).path,
           std::to_string(size) + " bytes, more than the 2147483647 a file may hold here");
  }
  return size;
}

// Where the process may: a process that is not privileged can give a file only its own user and
// one of its own groups, and a file system without owners (or modes) refuses either. Nothing is
// asked that the file has already.
void Channels::take_owner_and_mode(int channel, const FileInfo& of) {
  Channel& ch = get(channel);
  const auto not_allowed = [](int rc) {
    return rc == -EPERM || rc == -EINVAL || rc == -ENOTSUP || rc == -EOPNOTSUPP;
  };
  if (of.owner != ch.opened.owner || of.group != ch.opened.group) {
    const int rc = fs_.fchown(ch.fd, of.owner, of.group);
    if (rc < 0 && !not_allowed(rc)) raise_errno("chown", rc, ch.path);
  }
  if (of.permissions != ch.opened.permissions) {
    const int rc = fs_.fchmod(ch.fd, of.permissions);
    if (rc < 0 && !not_allowed(rc)) raise_errno("chmod", rc, ch.path);
  }
}

void Channels::sync(int channel) {
  Channel& ch = get(channel);
  write_pending(ch);
  const int rc = fs_.sync(ch.fd);
  if (rc < 0) raise_errno("sync", rc, ch.path);
}

void Channels::sync_data(int channel) {
  Channel& ch = get(channel);
  write_pending(ch);
  const int rc = fs_.sync_data(ch.fd);
  if (rc < 0) raise_errno("sync", rc, ch.path);
}

int64_t Channels::position(int channel) {
  const Channel& ch = get(channel);
  return ch.mode == OpenMode::kInput ? ch.position - static_cast<int64_t>(ch.buffer.size()) +
                                           static_cast<int64_t>(ch.buffer_pos)
                                     : ch.pending_at + static_cast<int64_t>(ch.pending.size());
}

FileInfo Channels::info(int channel) {
  Channel& ch = get(channel);
  write_pending(ch);
  FileInfo info;
  const int rc = fs_.fstat(ch.fd, info);
  if (rc < 0) raise_errno("read", rc, ch.path);
  return info;
}

namespace {
// A directory, or a file with the read-only attribute, is not to be deleted or written over.
void refuse_unwritable(std::string_view operation, const ResolvedName& name) {
  if (name.found && (name.info.is_directory || name.info.read_only)) {
    refuse(err::kAccessError, operation, name.path,
           name.info.is_directory ? kNotRegular : kReadOnly);
  }
}
}  // namespace

bool Channels::exists(const Text& name) {
  // Only bare upper-case names can test as existing, as a directory search would report them.
  for (const char c : name.view()) {
    if (c == '/' || c == '\\' || c == ':' || (c >= 'a' && c <= 'z')) return false;
  }
  if (name.empty()) return false;
  return resolve_entry(name).found;
}

void Channels::remove(const Text& name) {
  remove_resolved(resolve_entry(name));
}

void Channels::remove_resolved(const ResolvedName& resolved) {
  refuse_if_only_reading("remove", resolved.path);
  if (!resolved.found) refuse(err::kFileNotFound, "remove", resolved.path, system_words(ENOENT));
  if (in_use(resolved, OpenMode::kOutput)) {
    refuse(err::kFileAlreadyOpen, "remove", resolved.path, kOpenAlready);
  }
  refuse_unwritable("remove", resolved);
  const int gone = fs_.unlink(resolved.path);
  if (gone < 0) raise_errno("remove", gone, resolved.path);
}

namespace {
// A file that a replacement may take the place of: a regular file that is not read-only. A link
// at its name is refused too, not replaced: the name was to hold one of the run's files.
void refuse_unreplaceable(const ResolvedName& target) {
  if (!target.found) return;
  if (target.info.is_directory || !target.info.is_regular) {
    refuse_kind("replace", target.path, target.info);
  }
  if (target.info.read_only) refuse(err::kAccessError, "replace", target.path, kReadOnly);
}
}  // namespace

std::optional<FileInfo> Channels::check_replaceable(const Text& target) {
  const ResolvedName found = resolve_entry(target);
  refuse_unreplaceable(found);
  return found.found ? std::optional<FileInfo>(found.info) : std::nullopt;
}

void Channels::check_draft_name(const Text& draft) {
  const ResolvedName found = resolve_entry(draft);
  if (found.found && found.info.is_directory) refuse_kind("open", found.path, found.info);
}

void Channels::replace(const Text& finished, const Text& target) {
  const ResolvedName source = resolve_entry(finished);
  refuse_if_only_reading("rename", source.path);
  if (!source.found) refuse(err::kFileNotFound, "rename", source.path, system_words(ENOENT));
  const ResolvedName destination = resolve_entry(target);
  refuse_unreplaceable(destination);
  const int rc = fs_.rename(source.path, destination.path);
  if (rc < 0) raise_errno("rename", rc, source.path + " -> " + destination.path);
}

void Channels::refuse_if_only_reading(std::string_view operation, const std::string& path) const {
  if (only_read_) refuse(err::kAccessError, operation, path, kOnlyReading);
}

void Channels::sync_directory_holding(const Text& name) {
  sync_directory_of(resolve(name).path);
}

namespace {
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}
}  // namespace

void Channels::sync_directory_of(const std::string& path) {
  const int rc = fs_.sync_directory(directory_of(path));
  if (rc < 0) raise_errno("sync", rc, directory_of(path));
}

}  // namespace twinex
