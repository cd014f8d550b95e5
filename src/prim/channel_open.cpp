// Opening a channel, and the checks that keep a run from opening a file it must not use.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "prim/channel_state.hpp"
#include "prim/trust.hpp"

namespace twinex {

namespace {
constexpr int64_t kAppendWindow = 128;
constexpr unsigned kCreateMode = 0666;

// An open that failed; a name that was not to be followed and is a link says so.
[[noreturn]] void raise_open_failure(int rc, const std::string& path, Links links) {
  if (rc == -ELOOP && links == Links::kRefuse) refuse(err::kAccessError, "open", path, kIsLink);
  raise_errno("open", rc, path, err::kPathNotFound);
}
}  // namespace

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
  opened_[static_cast<std::size_t>(channel)] = ++openings_;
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
  opened_[static_cast<std::size_t>(channel)] = 0;
}

}  // namespace twinex
