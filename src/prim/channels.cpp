#include "prim/channels.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "prim/error.hpp"

namespace twinex {

namespace {
constexpr std::size_t kReadChunk = 32768;
constexpr int64_t kReadAheadBytes = 65536;      // fetched at once by a walk towards record 1
constexpr int64_t kAdviseAheadBytes = 1 << 20;  // asked of the disk ahead of such a walk
constexpr std::size_t kFlushAt = 1 << 20;
constexpr int64_t kAppendWindow = 128;
constexpr unsigned kCreateMode = 0666;

// A failed call of the file system: its error number, and what the system said of which path,
// for the operator's log.
[[noreturn]] void raise_errno(long rc, const std::string& path,
                              int not_found = err::kFileNotFound) {
  const int errno_value = static_cast<int>(-rc);
  raise_error(error_for_errno(errno_value, not_found), path + ": " + std::strerror(errno_value));
}
}  // namespace

struct Channels::Channel {
  int fd = -1;
  OpenMode mode = OpenMode::kInput;
  std::string path;
  uint64_t volume = 0;  // which file it is, whatever name reached it
  uint64_t file_id = 0;
  bool created = false;  // the open made the file: a failure before anything was kept removes it
  bool can_read = true;
  bool can_write = true;
  long record_length = 128;
  int64_t position = 0;  // next byte read (input, binary) or written (output, append)
  // Input buffering.
  std::string buffer;
  std::size_t buffer_pos = 0;
  bool ended = false;  // a Ctrl-Z or the physical end has been met
  // Output buffering, and what an append may have to put back if its write fails.
  std::string pending;
  int64_t pending_at = 0;
  int64_t original_size = 0;
  std::string original_tail;  // the bytes an append at a Ctrl-Z overwrites, up to the old end
  // Records walked from the last towards the first are fetched a block at a time. A record
  // leaves the block when it is read, with every record after it, so that a record read again
  // (as a hold does before writing it back) always comes from the file.
  // The block's room is kept from one block to the next and read into without being cleared.
  std::unique_ptr<char[]> ahead;
  std::size_t ahead_room = 0;
  std::size_t ahead_size = 0;
  int64_t ahead_at = 0;
  int64_t last_record_at = -1;
  int64_t advised_from = -1;  // the lowest offset the disk was asked for ahead of the walk
};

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
    raise_error(err::kBadFileNumber);
  }
  return *open_[static_cast<std::size_t>(channel)];
}

ResolvedName Channels::resolve(const Text& name) {
  return resolve_name(fs_, name, env_);
}

// Open on another channel in a way that conflicts with mode (only two inputs may share a file):
// the same path, or for a file that exists the same file reached by another name, as another
// spelling is on a file system that ignores letter case, or a hard link.
bool Channels::in_use(const ResolvedName& name, OpenMode mode, const Channel* except) const {
  return std::any_of(open_.begin(), open_.end(), [&](const auto& other) {
    if (!other || other.get() == except) return false;
    if (mode == OpenMode::kInput && other->mode == OpenMode::kInput) return false;
    // A file system that tells no identity (file id 0) is compared by path alone.
    const bool identified = name.found && name.info.file_id != 0;
    return other->path == name.path ||
           (identified && other->volume == name.info.volume && other->file_id == name.info.file_id);
  });
}

void Channels::open(const Text& name, int channel, OpenMode mode, long record_length,
                    IfMissing if_missing) {
  if (channel < 1 || channel > kMaxChannel) raise_error(err::kBadFileNumber);
  if (open_[static_cast<std::size_t>(channel)]) raise_error(err::kFileAlreadyOpen);
  if (mode == OpenMode::kRandom && (record_length < 1 || record_length > 32767)) {
    raise_error(err::kIllegalCall);
  }
  const ResolvedName resolved = resolve(name);
  if (in_use(resolved, mode)) raise_error(err::kFileAlreadyOpen);
  FileInfo info = resolved.info;
  const bool present = resolved.found;
  if (present && info.is_directory) raise_error(err::kAccessError);
  if (mode == OpenMode::kInput) if_missing = IfMissing::kFail;
  if (if_missing == IfMissing::kFail && !present) raise_error(err::kFileNotFound);
  const bool read_only = present && info.read_only;

  auto ch = std::make_unique<Channel>();
  ch->mode = mode;
  ch->path = resolved.path;
  ch->record_length = record_length;
  ch->created = !present;
  // A file that was not there is made with O_EXCL, so that the one removed again after a failure
  // is surely the one this open made.
  const int create = if_missing == IfMissing::kFail ? 0 : present ? O_CREAT : O_CREAT | O_EXCL;
  int flags = O_RDWR | create;
  switch (mode) {
    case OpenMode::kInput:
      flags = O_RDONLY;
      ch->can_write = false;
      break;
    case OpenMode::kOutput:
      flags = O_WRONLY | O_TRUNC | create;
      ch->can_read = false;
      break;
    default:
      break;
  }
  if (read_only && mode != OpenMode::kInput && mode != OpenMode::kRandom) {
    raise_error(err::kAccessError);
  }
  int fd = mode == OpenMode::kRandom ? open_random(*ch, read_only, create)
                                     : fs_.open(ch->path, flags, kCreateMode);
  if (fd < 0) raise_errno(fd, resolved.path, err::kPathNotFound);
  ch->fd = fd;
  open_[static_cast<std::size_t>(channel)] = std::move(ch);
  Channel& c = *open_[static_cast<std::size_t>(channel)];
  const int examined = fs_.fstat(fd, info);
  if (examined != 0 || info.is_directory) {
    discard(channel);
    if (examined != 0) raise_errno(examined, resolved.path);
    raise_error(err::kAccessError);
  }
  c.volume = info.volume;
  c.file_id = info.file_id;
  // Seen only now: another name of a file already open (a hard link, or a name made after the
  // lookup).
  if (in_use(ResolvedName{c.path, true, info}, mode, &c)) {
    discard(channel);
    raise_error(err::kFileAlreadyOpen);
  }
  if (mode == OpenMode::kAppend) {
    c.original_size = info.size;
    c.position = info.size;
    if (info.size > 0) {
      const int64_t from = std::max<int64_t>(0, info.size - kAppendWindow);
      std::string tail(static_cast<std::size_t>(info.size - from), '\0');
      const long got = fs_.pread(fd, tail.data(), tail.size(), from);
      if (got < 0) {
        discard(channel);
        raise_errno(got, resolved.path);
      }
      tail.resize(static_cast<std::size_t>(got));
      const std::size_t z = tail.find(static_cast<char>(kCtrlZ));
      if (z != std::string::npos) {
        c.position = from + static_cast<int64_t>(z);
        c.original_tail = tail.substr(z);
      }
    }
  }
  c.pending_at = c.position;
}

namespace {
// A directory, or a file with the read-only attribute, is not to be deleted or written over.
void refuse_unwritable(const ResolvedName& name) {
  if (name.found && (name.info.is_directory || name.info.read_only)) {
    raise_error(err::kAccessError);
  }
}

bool refused(int rc) {
  return rc == -EACCES || rc == -EROFS || rc == -EPERM;
}
}  // namespace

// The index may be refused read-and-write access: fall back to write-only, then read-only.
int Channels::open_random(Channel& ch, bool read_only, int create) {
  int fd = read_only ? -EACCES : fs_.open(ch.path, O_RDWR | create, kCreateMode);
  if (refused(fd) && !read_only) {
    fd = fs_.open(ch.path, O_WRONLY | create, kCreateMode);
    ch.can_read = fd < 0;
  }
  if (refused(fd)) {
    fd = fs_.open(ch.path, O_RDONLY, 0);
    ch.can_read = true;
    ch.can_write = false;
  }
  return fd;
}

// Closes a channel whose open failed part-way; a file the open made is removed again.
void Channels::discard(int channel) {
  auto& slot = open_[static_cast<std::size_t>(channel)];
  if (slot && slot->fd >= 0) fs_.close(slot->fd);
  if (slot && slot->created) fs_.unlink(slot->path);
  slot.reset();
}

// Puts an appended file back as it was before the write that failed, so that it never holds a
// torn entry: its old length, the old bytes an append at a Ctrl-Z wrote over, and no file at all
// when the append made it and nothing was kept.
void Channels::put_back_append(Channel& ch) {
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
  std::size_t done = 0;
  while (done < ch.pending.size()) {
    const long rc = fs_.pwrite(ch.fd, ch.pending.data() + done, ch.pending.size() - done,
                               ch.pending_at + static_cast<int64_t>(done));
    if (rc <= 0) {
      if (ch.mode == OpenMode::kAppend) put_back_append(ch);
      ch.pending.clear();
      raise_errno(rc == 0 ? -ENOSPC : rc, ch.path);
    }
    done += static_cast<std::size_t>(rc);
  }
  ch.pending_at += static_cast<int64_t>(done);
  ch.pending.clear();
}

void Channels::flush(int channel) {
  write_pending(get(channel));
}

void Channels::close(int channel) {
  if (channel < 1 || channel > kMaxChannel || !open_[static_cast<std::size_t>(channel)]) return;
  std::unique_ptr<Channel> ch = std::move(open_[static_cast<std::size_t>(channel)]);
  int failure = 0;
  try {
    write_pending(*ch);
  } catch (const RunError& e) {
    failure = e.number();
  }
  const int rc = fs_.close(ch->fd);
  if (failure != 0) raise_error(failure);
  if (rc < 0) raise_errno(rc, ch->path);
}

bool Channels::is_open(int channel) const {
  return channel >= 1 && channel <= kMaxChannel && open_[static_cast<std::size_t>(channel)];
}

void Channels::close_all() {
  int failure = 0;
  for (int i = 1; i <= kMaxChannel; ++i) {
    try {
      close(i);
    } catch (const RunError& e) {
      if (failure == 0) failure = e.number();
    }
  }
  if (failure != 0) raise_error(failure);
}

void Channels::fill_buffer(Channel& ch) {
  ch.buffer.resize(kReadChunk);
  const long got = fs_.pread(ch.fd, ch.buffer.data(), kReadChunk, ch.position);
  if (got < 0) {
    ch.buffer.clear();
    raise_errno(got, ch.path);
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

Text Channels::read_line(int channel, LineEnds ends) {
  Channel& ch = get(channel);
  if (ch.mode != OpenMode::kInput) raise_error(err::kBadFileMode);
  if (peek(ch) < 0) raise_error(err::kPastEnd);
  std::string line;
  for (int byte = peek(ch); byte >= 0; byte = peek(ch)) {
    ++ch.buffer_pos;
    if (byte == '\r') {
      if (peek(ch) == '\n') ++ch.buffer_pos;
      break;
    }
    if (byte == '\n' && ends == LineEnds::kCrOrLf) break;
    if (byte == 0) continue;
    if (line.size() == kMaxTextLength) raise_error(err::kIllegalCall);
    line.push_back(static_cast<char>(byte));
  }
  return Text(std::move(line));
}

bool Channels::at_end(int channel) {
  Channel& ch = get(channel);
  if (ch.mode != OpenMode::kInput) raise_error(err::kBadFileMode);
  return peek(ch) < 0;
}

void Channels::write(int channel, const Text& text) {
  Channel& ch = get(channel);
  if (!ch.can_write || ch.mode == OpenMode::kInput || ch.mode == OpenMode::kRandom ||
      ch.mode == OpenMode::kBinary) {
    raise_error(err::kBadFileMode);
  }
  ch.pending.append(text.view());
  if (ch.pending.size() >= kFlushAt) write_pending(ch);
}

void Channels::write_line(int channel, const Text& text) {
  write(channel, text);
  write(channel, Text("\r\n"));
}

Text Channels::read_bytes(int channel, long n) {
  if (n < 0 || n > static_cast<long>(kMaxTextLength)) raise_error(err::kIllegalCall);
  Channel& ch = get(channel);
  if (ch.mode != OpenMode::kBinary) raise_error(err::kBadFileMode);
  std::string bytes(static_cast<std::size_t>(n), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const long got = fs_.pread(ch.fd, bytes.data() + done, bytes.size() - done,
                               ch.position + static_cast<int64_t>(done));
    if (got < 0) raise_errno(got, ch.path);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  ch.position += static_cast<int64_t>(done);
  return Text(std::move(bytes));
}

long Channels::length(int channel) {
  const int64_t size = info(channel).size;
  if (size > INT32_MAX) raise_error(err::kOverflow);
  return static_cast<long>(size);
}

// The kernel reads ahead only forwards, so a walk towards record 1 would wait for the disk at
// every block. The disk is asked for up to a megabyte before the block in hand, half of it at a
// time, so that it is on its way while the blocks after it are examined. Only advice: a refusal
// changes nothing.
void Channels::advise_ahead(Channel& ch) {
  if (ch.advised_from < 0 || ch.advised_from > ch.ahead_at) ch.advised_from = ch.ahead_at;
  if (ch.advised_from == 0 || ch.advised_from < ch.ahead_at - kAdviseAheadBytes / 2) return;
  const int64_t from = std::max<int64_t>(0, ch.ahead_at - kAdviseAheadBytes);
  fs_.prefetch(ch.fd, from, ch.advised_from - from);
  ch.advised_from = from;
}

namespace {
// Reads n bytes at `at`, fewer only where the file ends.
std::size_t read_fully(FileSystem& fs, int fd, const std::string& path, char* into, std::size_t n,
                       int64_t at) {
  std::size_t done = 0;
  while (done < n) {
    const long got = fs.pread(fd, into + done, n - done, at + static_cast<int64_t>(done));
    if (got < 0) raise_errno(got, path);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}
}  // namespace

Channels::Channel& Channels::random_channel(int channel, long record) {
  Channel& ch = get(channel);
  if (ch.mode != OpenMode::kRandom) raise_error(err::kBadFileMode);
  if (record <= 0) raise_error(err::kBadRecordNumber);
  return ch;
}

// Whether the block fetched ahead of the walk holds the whole record at offset.
bool Channels::block_holds(const Channel& ch, int64_t offset) {
  return offset >= ch.ahead_at &&
         offset + ch.record_length <= ch.ahead_at + static_cast<int64_t>(ch.ahead_size);
}

// Fetches the block of records that ends with the one at offset; what lies past the end of the
// file is not fetched, and a record there is read alone.
void Channels::fetch_block_ending_at(Channel& ch, int64_t offset) {
  const int64_t per_block = std::max<int64_t>(1, kReadAheadBytes / ch.record_length);
  const int64_t records_before = std::min(per_block - 1, offset / ch.record_length);
  ch.ahead_at = offset - records_before * ch.record_length;
  const auto wanted =
      static_cast<std::size_t>(records_before + 1) * static_cast<std::size_t>(ch.record_length);
  if (ch.ahead_room < wanted) {
    ch.ahead = std::make_unique_for_overwrite<char[]>(wanted);
    ch.ahead_room = wanted;
  }
  ch.ahead_size = 0;  // a failed read leaves no block
  ch.ahead_size = read_fully(fs_, ch.fd, ch.path, ch.ahead.get(), wanted, ch.ahead_at);
  advise_ahead(ch);
}

// The record leaves the block with every record after it, so that a record read again (as a
// hold does before writing it) always comes from the file.
std::string Channels::take_from_block(Channel& ch, int64_t offset) {
  const auto from = static_cast<std::size_t>(offset - ch.ahead_at);
  std::string bytes(ch.ahead.get() + from, static_cast<std::size_t>(ch.record_length));
  ch.ahead_size = from;
  return bytes;
}

std::string Channels::read_record(int channel, long record) {
  Channel& ch = random_channel(channel, record);
  if (!ch.can_read) raise_error(err::kAccessError);
  const int64_t offset = static_cast<int64_t>(record - 1) * ch.record_length;
  const bool walking_back = ch.last_record_at == offset + ch.record_length;
  ch.last_record_at = offset;
  if (walking_back && !block_holds(ch, offset)) fetch_block_ending_at(ch, offset);
  if (block_holds(ch, offset)) return take_from_block(ch, offset);
  std::string bytes(static_cast<std::size_t>(ch.record_length), '\0');
  // Past the end the record reads as zero bytes.
  read_fully(fs_, ch.fd, ch.path, bytes.data(), bytes.size(), offset);
  return bytes;
}

void Channels::write_record(int channel, long record, std::string_view bytes) {
  const Channel& ch = random_channel(channel, record);
  if (bytes.size() != static_cast<std::size_t>(ch.record_length)) raise_error(err::kFieldOverflow);
  write_record_span(channel, record, 0, bytes);
}

void Channels::write_record_span(int channel, long record, std::size_t from,
                                 std::string_view bytes) {
  Channel& ch = random_channel(channel, record);
  if (!ch.can_write) raise_error(err::kAccessError);
  if (from + bytes.size() > static_cast<std::size_t>(ch.record_length)) {
    raise_error(err::kFieldOverflow);
  }
  const int64_t offset =
      static_cast<int64_t>(record - 1) * ch.record_length + static_cast<int64_t>(from);
  const auto end = offset + static_cast<int64_t>(bytes.size());
  // Bytes written ahead of the walk are fetched again from the file.
  if (offset < ch.ahead_at + static_cast<int64_t>(ch.ahead_size) && end > ch.ahead_at) {
    ch.ahead_size = 0;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const long rc = fs_.pwrite(ch.fd, bytes.data() + done, bytes.size() - done,
                               offset + static_cast<int64_t>(done));
    if (rc <= 0) raise_errno(rc == 0 ? -ENOSPC : rc, ch.path);
    done += static_cast<std::size_t>(rc);
  }
}

void Channels::sync(int channel) {
  Channel& ch = get(channel);
  write_pending(ch);
  const int rc = fs_.sync(ch.fd);
  if (rc < 0) raise_errno(rc, ch.path);
}

void Channels::sync_data(int channel) {
  Channel& ch = get(channel);
  write_pending(ch);
  const int rc = fs_.sync_data(ch.fd);
  if (rc < 0) raise_errno(rc, ch.path);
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
  if (rc < 0) raise_errno(rc, ch.path);
  return info;
}

bool Channels::exists(const Text& name) {
  // Only bare upper-case names can test as existing, as a directory search would report them.
  for (const char c : name.view()) {
    if (c == '/' || c == '\\' || c == ':' || (c >= 'a' && c <= 'z')) return false;
  }
  if (name.empty()) return false;
  const ResolvedName resolved = resolve(name);
  return resolved.found && resolved.info.is_regular;
}

void Channels::remove(const Text& name) {
  remove_resolved(resolve(name));
}

void Channels::remove_resolved(const ResolvedName& resolved) {
  if (!resolved.found) raise_error(err::kFileNotFound);
  if (in_use(resolved, OpenMode::kOutput)) raise_error(err::kFileAlreadyOpen);
  refuse_unwritable(resolved);
  const int gone = fs_.unlink(resolved.path);
  if (gone < 0) raise_errno(gone, resolved.path);
}

void Channels::rename(const Text& from, const Text& to) {
  const ResolvedName source = resolve(from);
  if (!source.found) raise_error(err::kFileNotFound);
  const ResolvedName target = resolve(to);
  if (target.found) raise_error(err::kFileExists);
  if (in_use(source, OpenMode::kOutput)) raise_error(err::kFileAlreadyOpen);
  const int rc = fs_.rename(source.path, target.path);
  if (rc < 0) raise_errno(rc, source.path + " -> " + target.path);
}

void Channels::check_replaceable(const Text& target) {
  refuse_unwritable(resolve(target));
}

void Channels::replace(const Text& finished, const Text& target) {
  const ResolvedName source = resolve(finished);
  if (!source.found) raise_error(err::kFileNotFound);
  const ResolvedName destination = resolve(target);
  refuse_unwritable(destination);
  const int rc = fs_.rename(source.path, destination.path);
  if (rc < 0) raise_errno(rc, source.path + " -> " + destination.path);
}

void Channels::sync_directory_holding(const Text& name) {
  sync_directory_of(resolve(name).path);
}

namespace {
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}
}  // namespace

void Channels::sync_directory_of(const std::string& path) {
  const int rc = fs_.sync_directory(directory_of(path));
  if (rc < 0) raise_errno(rc, directory_of(path));
}

}  // namespace twinex
