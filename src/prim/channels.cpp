#include "prim/channels.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "prim/error.hpp"
#include "prim/trust.hpp"

namespace twinex {

namespace {
constexpr std::size_t kReadChunk = 32768;
constexpr int64_t kReadAheadBytes = 65536;      // fetched at once by a walk towards record 1
constexpr int64_t kAdviseAheadBytes = 1 << 20;  // asked of the disk ahead of such a walk
constexpr std::size_t kFlushAt = 1 << 20;
constexpr int64_t kAppendWindow = 128;
constexpr unsigned kCreateMode = 0666;

// A failed call of the file system: its error number, and what failed (the operation, the real
// path, the system's words), for the operator.
[[noreturn]] void raise_errno(std::string_view operation, int64_t rc, const std::string& path,
                              int not_found = err::kFileNotFound) {
  const int errno_value = static_cast<int>(-rc);
  refuse(error_for_errno(errno_value, not_found), operation, path, system_words(errno_value));
}

constexpr const char* kIsLink = "is a symbolic link";
constexpr const char* kNotRegular = "not a regular file";
constexpr const char* kReadOnly = "the file is read-only";
constexpr const char* kOpenAlready = "the file is open already";
constexpr const char* kOnlyReading = "files are only read";

// Something other than a regular file at a name the run uses: a link where links are refused,
// a directory, a FIFO, a device.
[[noreturn]] void refuse_kind(std::string_view operation, const std::string& path,
                              const FileInfo& info) {
  refuse(err::kAccessError, operation, path, info.is_symlink ? kIsLink : kNotRegular);
}

// An open that failed; a name that was not to be followed and is a link says so.
[[noreturn]] void raise_open_failure(int rc, const std::string& path, Links links) {
  if (rc == -ELOOP && links == Links::kRefuse) refuse(err::kAccessError, "open", path, kIsLink);
  raise_errno("open", rc, path, err::kPathNotFound);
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
  FileInfo opened;        // what fstat said of the file just after it was opened
  int refused_errno = 0;  // why the random open fell back to fewer rights
  int64_t record_length = 128;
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
    refuse(err::kBadFileNumber, "use", "channel " + std::to_string(channel), "not open");
  }
  return *open_[static_cast<std::size_t>(channel)];
}

ResolvedName Channels::resolve(const Text& name) {
  return resolve_name(fs_, name, env_);
}

// Open on another channel in a way that conflicts with mode (inputs alone may share a file):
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

// What the name itself is, a link not followed: the lookup follows links, so the name it found
// is looked at once more.
ResolvedName Channels::resolve_entry(const Text& name) {
  ResolvedName found = resolve(name);
  FileInfo own;
  const int rc = fs_.lstat(found.path, own);
  if (rc == -ENOENT) return ResolvedName{found.path, false, {}};
  if (rc < 0) raise_errno("find", rc, found.path);
  own.entry_name = found.info.entry_name;
  return ResolvedName{found.path, true, own};
}

void Channels::open(const Text& name, int channel, OpenMode mode, int64_t record_length,
                    IfMissing if_missing) {
  open_channel(name, channel, mode, record_length, if_missing, Links::kRefuse);
}

void Channels::open_following_links(const Text& name, int channel, OpenMode mode,
                                    int64_t record_length, IfMissing if_missing) {
  open_channel(name, channel, mode, record_length, if_missing, Links::kFollow);
}

namespace {
void check_open_request(const Text& name, int channel, OpenMode mode, int64_t record_length) {
  if (channel < 1 || channel > kMaxChannel) {
    refuse(err::kBadFileNumber, "open", name.view(), "no channel " + std::to_string(channel));
  }
  if (mode == OpenMode::kRandom && (record_length < 1 || record_length > 32767)) {
    refuse(err::kIllegalCall, "open", name.view(), "bad record length");
  }
}

// What may not be opened in mode: anything but a regular file (output replaces what it finds,
// but never a directory), a file that is not there when it must be, a read-only file for writing.
void refuse_unusable(const ResolvedName& found, OpenMode mode, IfMissing if_missing,
                     bool only_reading) {
  if (!found.found) {
    if (if_missing == IfMissing::kFail) {
      refuse(err::kFileNotFound, "open", found.path, system_words(ENOENT));
    }
    return;
  }
  const FileInfo& info = found.info;
  if (info.is_directory || (!info.is_regular && mode != OpenMode::kOutput)) {
    refuse_kind("open", found.path, info);
  }
  if (info.read_only && info.is_regular && mode != OpenMode::kInput && mode != OpenMode::kRandom &&
      !only_reading) {
    refuse(err::kAccessError, "open", found.path, kReadOnly);
  }
}
}  // namespace

void Channels::open_channel(const Text& name, int channel, OpenMode mode, int64_t record_length,
                            IfMissing if_missing, Links links) {
  check_open_request(name, channel, mode, record_length);
  if (open_[static_cast<std::size_t>(channel)]) {
    refuse(err::kFileAlreadyOpen, "open", name.view(),
           "channel " + std::to_string(channel) + " is in use");
  }
  if (mode == OpenMode::kInput || only_read_) if_missing = IfMissing::kFail;
  const ResolvedName found = links == Links::kFollow ? resolve(name) : resolve_entry(name);
  if (mode == OpenMode::kOutput || mode == OpenMode::kAppend) {
    refuse_if_only_reading("open", found.path);
  }
  if (in_use(found, mode)) refuse(err::kFileAlreadyOpen, "open", found.path, kOpenAlready);
  refuse_unusable(found, mode, if_missing, only_read_);
  if (mode == OpenMode::kOutput && found.found) clear_the_name(found);
  const bool present = found.found && mode != OpenMode::kOutput;
  if (links == Links::kFollow && trust_.as_root) refuse_changeable_path(found.path);

  auto ch = std::make_unique<Channel>();
  ch->mode = mode;
  ch->path = found.path;
  ch->record_length = record_length;
  ch->created = !present;
  ch->fd = open_descriptor(*ch, present, only_read_ || (present && found.info.read_only),
                           if_missing, links);
  open_[static_cast<std::size_t>(channel)] = std::move(ch);
  examine_opened(channel);
  if (links == Links::kFollow && trust_.directory_shared_with) refuse_foreign_in_shared(channel);
  Channel& c = *open_[static_cast<std::size_t>(channel)];
  if (mode == OpenMode::kAppend) {
    try {
      find_append_start(c, c.opened.size);
    } catch (const RunError&) {
      discard(channel);
      throw;
    }
  }
  c.pending_at = c.position;
}

// Output never writes through what it finds: an old file, link, FIFO or device at the name goes.
void Channels::clear_the_name(const ResolvedName& found) {
  const int gone = fs_.unlink(found.path);
  if (gone < 0 && gone != -ENOENT) raise_errno("remove", gone, found.path);
}

// A file that is not there is made with O_EXCL, so that the one removed again after a failure
// is surely the one this open made, and so that no link put at its name in the meantime is
// followed.
int Channels::open_descriptor(Channel& ch, bool present, bool read_only, IfMissing if_missing,
                              Links links) {
  const int create = if_missing == IfMissing::kFail ? 0 : present ? O_CREAT : O_CREAT | O_EXCL;
  const int no_follow = links == Links::kRefuse ? kOpenNoFollow : 0;
  int flags = O_RDWR | create;
  switch (ch.mode) {
    case OpenMode::kInput:
      flags = O_RDONLY;
      ch.can_write = false;
      break;
    case OpenMode::kBinary:
      if (only_read_) {
        flags = O_RDONLY;
        ch.can_write = false;
      }
      break;
    case OpenMode::kOutput:
      flags = O_WRONLY | O_CREAT | O_EXCL;
      ch.can_read = false;
      break;
    default:
      break;
  }
  const int fd = ch.mode == OpenMode::kRandom ? open_random(ch, read_only, create | no_follow)
                                              : fs_.open(ch.path, flags | no_follow, kCreateMode);
  if (fd < 0) raise_open_failure(fd, ch.path, links);
  return fd;
}

// The file as its descriptor shows it, which no change of the name since can alter: it must be a
// regular file, and not one already open under another name (a hard link, or a name made after
// the lookup).
void Channels::examine_opened(int channel) {
  Channel& c = *open_[static_cast<std::size_t>(channel)];
  const int examined = fs_.fstat(c.fd, c.opened);
  if (examined != 0 || !c.opened.is_regular) {
    const std::string path = c.path;
    const FileInfo info = c.opened;
    discard(channel);
    if (examined != 0) raise_errno("open", examined, path);
    refuse_kind("open", path, info);
  }
  c.volume = c.opened.volume;
  c.file_id = c.opened.file_id;
  if (in_use(ResolvedName{c.path, true, c.opened}, c.mode, &c)) {
    const std::string path = c.path;
    discard(channel);
    refuse(err::kFileAlreadyOpen, "open", path, kOpenAlready);
  }
}

void Channels::refuse_changeable_path(const std::string& path) {
  if (const auto why = path_changeable_by_another(fs_, path)) {
    refuse(err::kAccessError, "open", path, "a run as root refuses it: " + *why);
  }
}

namespace {
// The user the process acts as, where the system has user ids.
std::optional<uint32_t> acting_user(FileSystem& fs) {
  uint32_t user = 0;
  uint32_t group = 0;
  if (fs.process_user(user, group) != 0) return std::nullopt;
  return user;
}
}  // namespace

// Anyone who may write the host directory can put a file of theirs at an operator's name; only
// the user the run acts as and root are taken at their word there.
void Channels::refuse_foreign_in_shared(int channel) {
  const Channel& c = *open_[static_cast<std::size_t>(channel)];
  const auto user = acting_user(fs_);
  if (!user || c.opened.owner == *user || c.opened.owner == kRootUser) return;
  const std::string path = c.path;
  const std::string why = "owned by " + user_shown(fs_, c.opened.owner) +
                          ": the host directory may be written by " +
                          *trust_.directory_shared_with + ", and a run takes this file only from " +
                          user_shown(fs_, *user) + " or root";
  discard(channel);
  refuse(err::kAccessError, "open", path, why);
}

void Channels::refuse_unless_written_in_place(int channel) {
  const Channel& c = get(channel);
  const std::string path = c.path;
  const auto user = acting_user(fs_);
  std::string why;
  if (c.opened.links > 1) {
    why = "has " + std::to_string(c.opened.links) +
          " names (hard links), and a file written in place must have no other";
  } else if (user && c.opened.owner != *user && c.opened.owner != kRootUser) {
    const std::string acting = *user == kRootUser
                                   ? std::string("root, whom the run acts as")
                                   : user_shown(fs_, *user) + ", whom the run acts as, or root";
    why = "owned by " + user_shown(fs_, c.opened.owner) + ", not by " + acting +
          ": a file written in place must be theirs";
  } else {
    return;
  }
  discard(channel);
  refuse(err::kAccessError, "open", path, why);
}

// An append starts at the end, or at the first Ctrl-Z in the last 128 bytes.
void Channels::find_append_start(Channel& ch, int64_t size) {
  ch.original_size = size;
  ch.position = size;
  if (size == 0) return;
  const int64_t from = std::max<int64_t>(0, size - kAppendWindow);
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  tail.resize(read_fully(ch, tail.data(), tail.size(), from));
  const std::size_t z = tail.find(static_cast<char>(kCtrlZ));
  if (z != std::string::npos) {
    ch.position = from + static_cast<int64_t>(z);
    ch.original_tail = tail.substr(z);
  }
}

namespace {
// A directory, or a file with the read-only attribute, is not to be deleted or written over.
void refuse_unwritable(std::string_view operation, const ResolvedName& name) {
  if (name.found && (name.info.is_directory || name.info.read_only)) {
    refuse(err::kAccessError, operation, name.path,
           name.info.is_directory ? kNotRegular : kReadOnly);
  }
}

bool refused(int rc) {
  return rc == -EACCES || rc == -EROFS || rc == -EPERM;
}
}  // namespace

// The index may be refused read-and-write access: fall back to write-only, then read-only.
int Channels::open_random(Channel& ch, bool read_only, int create) {
  const int no_follow = create & kOpenNoFollow;
  int fd = read_only ? -EACCES : fs_.open(ch.path, O_RDWR | create, kCreateMode);
  if (refused(fd) && !read_only) ch.refused_errno = -fd;
  if (refused(fd) && !read_only) {
    fd = fs_.open(ch.path, O_WRONLY | create, kCreateMode);
    ch.can_read = fd < 0;
  }
  if (refused(fd)) {
    fd = fs_.open(ch.path, O_RDONLY | no_follow, 0);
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

// Reads n bytes at offset, fewer only where the file ends.
std::size_t Channels::read_fully(const Channel& ch, char* into, std::size_t n, int64_t at) {
  std::size_t done = 0;
  while (done < n) {
    const int64_t got = fs_.pread(ch.fd, into + done, n - done, at + static_cast<int64_t>(done));
    if (got < 0) raise_errno("read", got, ch.path);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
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

// A random-access channel and a record number that can be read or written.
Channels::Channel& Channels::random_channel(int channel, int64_t record, const char* operation) {
  Channel& ch = get(channel);
  if (ch.mode != OpenMode::kRandom) {
    refuse(err::kBadFileMode, operation, ch.path, "not open for records");
  }
  if (record <= 0) refuse(err::kBadRecordNumber, operation, ch.path, "bad record number");
  return ch;
}

// Whether the block fetched ahead of the walk holds the whole record at offset.
bool Channels::block_holds(const Channel& ch, int64_t offset) {
  return offset >= ch.ahead_at &&
         offset + ch.record_length <= ch.ahead_at + static_cast<int64_t>(ch.ahead_size);
}

// The block of records that ends with the record at offset, for a walk towards record 1; what
// lies past the end of the file is not fetched, and a record there is read alone.
void Channels::fetch_block_ending_at(Channel& ch, int64_t offset) {
  const int64_t per_block = std::max<int64_t>(1, kReadAheadBytes / ch.record_length);
  const int64_t records_before = std::min(per_block - 1, offset / ch.record_length);
  ch.ahead_at = offset - records_before * ch.record_length;
  const auto wanted = static_cast<std::size_t>((records_before + 1) * ch.record_length);
  if (ch.ahead_room < wanted) {
    ch.ahead = std::make_unique_for_overwrite<char[]>(wanted);
    ch.ahead_room = wanted;
  }
  ch.ahead_size = 0;  // a failed read leaves no block
  ch.ahead_size = read_fully(ch, ch.ahead.get(), wanted, ch.ahead_at);
  advise_ahead(ch);
}

// The record leaves the block with every record after it, so that a record read again (as a
// hold does before writing it) always comes from the file; its bytes stay where they are until
// the next block is fetched.
const unsigned char* Channels::take_from_block(Channel& ch, int64_t record) {
  const int64_t offset = (record - 1) * ch.record_length;
  const bool walking_back = ch.last_record_at == offset + ch.record_length;
  ch.last_record_at = offset;
  if (walking_back && !block_holds(ch, offset)) fetch_block_ending_at(ch, offset);
  if (!block_holds(ch, offset)) return nullptr;
  const auto from = static_cast<std::size_t>(offset - ch.ahead_at);
  ch.ahead_size = from;
  return reinterpret_cast<const unsigned char*>(ch.ahead.get()) + from;
}

Channels::Channel& Channels::readable_random_channel(int channel, int64_t record) {
  Channel& ch = random_channel(channel, record, "read");
  if (!ch.can_read) refuse(err::kAccessError, "read", ch.path, system_words(ch.refused_errno));
  return ch;
}

const unsigned char* Channels::record_in_block(int channel, int64_t record) {
  return take_from_block(readable_random_channel(channel, record), record);
}

std::string Channels::read_record(int channel, int64_t record) {
  std::string bytes(static_cast<std::size_t>(get(channel).record_length), '\0');
  read_record(channel, record,
              std::span(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()));
  return bytes;
}

std::size_t Channels::read_record(int channel, int64_t record, std::span<unsigned char> into) {
  Channel& ch = readable_random_channel(channel, record);
  if (into.size() != static_cast<std::size_t>(ch.record_length)) {
    refuse(err::kBadRecordLength, "read", ch.path, "the record is not its file's length");
  }
  if (const unsigned char* in_block = take_from_block(ch, record)) {
    std::memcpy(into.data(), in_block, into.size());
    return into.size();
  }
  std::memset(into.data(), 0, into.size());  // past the end the record reads as zeros
  return read_fully(ch, reinterpret_cast<char*>(into.data()), into.size(),
                    (record - 1) * ch.record_length);
}

std::size_t Channels::reread_record(int channel, int64_t record, std::span<unsigned char> into) {
  Channel& ch = readable_random_channel(channel, record);
  if (into.size() != static_cast<std::size_t>(ch.record_length)) {
    refuse(err::kBadRecordLength, "read", ch.path, "the record is not its file's length");
  }
  ch.ahead_size = 0;
  std::memset(into.data(), 0, into.size());
  return read_fully(ch, reinterpret_cast<char*>(into.data()), into.size(),
                    (record - 1) * ch.record_length);
}

void Channels::check_writable(int channel) {
  const Channel& ch = get(channel);
  if (!ch.can_write) {
    refuse(err::kAccessError, "write", ch.path,
           ch.refused_errno != 0 ? system_words(ch.refused_errno) : std::string(kReadOnly));
  }
}

void Channels::write_record(int channel, int64_t record, std::string_view bytes) {
  const Channel& ch = random_channel(channel, record, "write");
  if (bytes.size() != static_cast<std::size_t>(ch.record_length)) {
    refuse(err::kFieldOverflow, "write", ch.path, "the record is not its file's length");
  }
  write_record_span(channel, record, 0, bytes);
}

void Channels::write_record_span(int channel, int64_t record, std::size_t from,
                                 std::string_view bytes) {
  Channel& ch = random_channel(channel, record, "write");
  if (!ch.can_write) {
    refuse(err::kAccessError, "write", ch.path,
           ch.refused_errno != 0 ? system_words(ch.refused_errno) : std::string(kReadOnly));
  }
  if (from + bytes.size() > static_cast<std::size_t>(ch.record_length)) {
    refuse(err::kFieldOverflow, "write", ch.path, "the bytes go past the record's end");
  }
  const int64_t offset = (record - 1) * ch.record_length + static_cast<int64_t>(from);
  const auto end = offset + static_cast<int64_t>(bytes.size());
  // Bytes written ahead of the walk are fetched again from the file.
  if (offset < ch.ahead_at + static_cast<int64_t>(ch.ahead_size) && end > ch.ahead_at) {
    ch.ahead_size = 0;
  }
  const int64_t rc = write_fully(ch, bytes, offset);
  if (rc < 0) raise_errno("write", rc, ch.path);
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
