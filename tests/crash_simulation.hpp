// A FileSystem that passes every call on to the real one in a scratch directory and records what
// each call changed on the disk, and a model of that disk which rebuilds the directory as it
// would be found after a reboot, had the machine crashed right after any one call.
//
// The model keeps files (inodes) apart from the names that reach them. Each file has three
// contents: what the run sees now, what the last sync of the file made durable, and what an
// ext4-like ordering would keep (appends and truncations, but not overwrites of bytes already
// there). The directory's names are kept twice as well: as they are now, and as they were at the
// last sync of the directory that holds them. A rename or a removal that never reached the disk
// therefore brings back the old name with its old file, and a new file whose name never reached
// the disk is gone, however well its data was synced. Two weaker disks give several states for
// one crash: one unsynced write torn at a sector or page boundary, and one unsynced change of a
// name kept without the changes made before it.
#pragma once

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fault_injection.hpp"
#include "test_support.hpp"

namespace twinex::testing {

// What a crash keeps of the work done before it.
enum class CrashModel {
  kProcessCrash,     // the process dies, the machine stays up: everything written is kept
  kPowerLoss,        // worst case: a file's data since its last sync, and a directory's creations,
                     // renames and removals since that directory's last sync, are lost
  kOrderedData,      // like ext4's default ordering: names and appended data kept, overwrites of
                     // bytes already in a file lost unless synced
  kNamesOnly,        // every change of a name kept, every byte not synced lost
  kTornWrite,        // as a process crash, but one write not synced since is torn at a 512-byte or
                     // a 4 KiB boundary inside it: the bytes on one side of it kept, the other lost
  kNamesOutOfOrder,  // a power loss that keeps one of the name changes since its directory's
                     // last sync, without the ones made before it
};
inline constexpr std::array<CrashModel, 6> kCrashModels = {
    CrashModel::kProcessCrash, CrashModel::kPowerLoss, CrashModel::kOrderedData,
    CrashModel::kNamesOnly,    CrashModel::kTornWrite, CrashModel::kNamesOutOfOrder};
// The models whose crash leaves one state (after_crash); the others leave several (crash_states).
inline constexpr std::array<CrashModel, 4> kOneStateModels = {
    CrashModel::kProcessCrash, CrashModel::kPowerLoss, CrashModel::kOrderedData,
    CrashModel::kNamesOnly};
// Where a write may be torn: a disk's sector, a memory page.
inline constexpr std::array<int64_t, 2> kTearBoundaries = {512, 4096};

inline const char* model_name(CrashModel model) {
  switch (model) {
    case CrashModel::kProcessCrash:
      return "process crash";
    case CrashModel::kPowerLoss:
      return "power loss";
    case CrashModel::kOrderedData:
      return "ordered data";
    case CrashModel::kNamesOnly:
      return "names only";
    case CrashModel::kTornWrite:
      return "torn write";
    case CrashModel::kNamesOutOfOrder:
      return "names out of order";
  }
  return "";
}

// One change a call made to the disk. Paths are relative to the scratch directory ("" is the
// directory itself); files are numbered in the order they came to be, the files there at the
// start first.
struct DiskChange {
  enum class Kind { kCreate, kWrite, kTruncate, kSync, kRename, kUnlink, kSyncDirectory };
  Kind kind = Kind::kCreate;
  long call = 0;       // the call that made it, counted from 1 over every call
  std::string path;    // the name created, renamed, removed; the directory synced
  std::string target;  // the new name of a rename
  int file = -1;       // the file created, written, truncated or synced
  int64_t offset = 0;  // where a write starts; the length a truncation leaves
  std::string bytes;   // the bytes a write stored
};

class DiskModel {
 public:
  // Every file there at the start is durable, data and name alike. The directories stay as they
  // are: a run makes and removes files, never a directory.
  explicit DiskModel(const Files& initial) {
    for (const auto& [path, bytes] : initial) {
      if (bytes == kDirectory) {
        directories_.push_back(path);
        continue;
      }
      names_[path] = static_cast<int>(files_.size());
      files_.push_back(File{bytes, bytes, bytes, {}});
    }
    durable_names_ = names_;
  }

  // The file a name reaches now, or -1.
  int file_named(const std::string& path) const {
    const auto it = names_.find(path);
    return it == names_.end() ? -1 : it->second;
  }
  int next_file() const { return static_cast<int>(files_.size()); }

  void apply(const DiskChange& c) {
    using Kind = DiskChange::Kind;
    switch (c.kind) {
      case Kind::kCreate:
        if (c.file != next_file()) throw std::logic_error("files created out of order");
        names_[c.path] = c.file;
        files_.emplace_back();
        unsynced_names_.push_back(c);
        break;
      case Kind::kWrite: {
        File& f = files_.at(static_cast<std::size_t>(c.file));
        write(f, c.offset, c.bytes);
        f.unsynced.push_back(c);
        break;
      }
      case Kind::kTruncate: {
        File& f = files_.at(static_cast<std::size_t>(c.file));
        f.now.resize(static_cast<std::size_t>(c.offset), '\0');
        f.ordered.resize(static_cast<std::size_t>(c.offset), '\0');
        f.unsynced.push_back(c);
        break;
      }
      case Kind::kSync: {
        File& f = files_.at(static_cast<std::size_t>(c.file));
        f.durable = f.now;
        f.ordered = f.now;
        f.unsynced.clear();
        break;
      }
      case Kind::kRename: {
        const int moved = names_.at(c.path);
        names_.erase(c.path);
        names_[c.target] = moved;
        DiskChange noted = c;
        noted.file = moved;
        unsynced_names_.push_back(noted);
        break;
      }
      case Kind::kUnlink: {
        DiskChange noted = c;
        noted.file = names_.at(c.path);
        names_.erase(c.path);
        unsynced_names_.push_back(noted);
        break;
      }
      case Kind::kSyncDirectory:
        sync_directory(c.path);
        break;
    }
  }

  // The directory as a reboot after a crash at this point would find it, for a model of one state.
  Files after_crash(CrashModel model) const {
    const bool names_durable_only = model == CrashModel::kPowerLoss;
    Files files;
    for (const std::string& path : directories_) files[path] = kDirectory;
    for (const auto& [path, id] : names_durable_only ? durable_names_ : names_) {
      const File& f = files_.at(static_cast<std::size_t>(id));
      switch (model) {
        case CrashModel::kProcessCrash:
          files[path] = f.now;
          break;
        case CrashModel::kOrderedData:
          files[path] = f.ordered;
          break;
        case CrashModel::kPowerLoss:
        case CrashModel::kNamesOnly:
        case CrashModel::kNamesOutOfOrder:  // several states: crash_states
          files[path] = f.durable;
          break;
        case CrashModel::kTornWrite:  // several states: crash_states
          files[path] = f.now;
          break;
      }
    }
    return files;
  }

  // Every state a crash at this point may leave under the model: one for the first four, one for
  // each way of tearing each unsynced write, one for each unsynced name change kept alone.
  std::vector<Files> crash_states(CrashModel model) const {
    switch (model) {
      case CrashModel::kTornWrite:
        return torn_write_states();
      case CrashModel::kNamesOutOfOrder:
        return names_out_of_order_states();
      default:
        return {after_crash(model)};
    }
  }

  static std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
  }

 private:
  struct File {
    std::string now;
    std::string durable;
    std::string ordered;               // sizes always as now: only overwritten bytes may differ
    std::vector<DiskChange> unsynced;  // the writes and truncations since the last sync
  };

  // The files as a process crash leaves them (every name and byte as now).
  Files with_names(const std::map<std::string, int>& names, bool durable_data) const {
    Files files;
    for (const std::string& path : directories_) files[path] = kDirectory;
    for (const auto& [path, id] : names) {
      const File& f = files_.at(static_cast<std::size_t>(id));
      files[path] = durable_data ? f.durable : f.now;
    }
    return files;
  }

  // The file's bytes from its last sync on, with write `torn` of its unsynced changes keeping
  // only the bytes before `at` (head) or only those from `at` on. Lost bytes are the ones there
  // before, or zeros past the file's old end.
  static std::string replayed(const File& f, std::size_t torn, int64_t at, bool head) {
    std::string bytes = f.durable;
    for (std::size_t i = 0; i < f.unsynced.size(); ++i) {
      const DiskChange& c = f.unsynced[i];
      const auto from = static_cast<std::size_t>(c.offset);
      if (c.kind == DiskChange::Kind::kTruncate) {
        bytes.resize(from, '\0');
        continue;
      }
      std::size_t keep_from = from;
      std::size_t keep_to = from + c.bytes.size();
      if (i == torn) {
        const auto cut = static_cast<std::size_t>(at);
        (head ? keep_to : keep_from) = cut;
      }
      const std::size_t end = head && i == torn ? keep_to : from + c.bytes.size();
      if (bytes.size() < end) bytes.resize(end, '\0');
      bytes.replace(keep_from, keep_to - keep_from, c.bytes, keep_from - from, keep_to - keep_from);
    }
    return bytes;
  }

  std::vector<Files> torn_write_states() const {
    std::vector<Files> states;
    const Files now = with_names(names_, false);
    for (const auto& [path, id] : names_) {
      const File& f = files_.at(static_cast<std::size_t>(id));
      for (std::size_t i = 0; i < f.unsynced.size(); ++i) {
        const DiskChange& c = f.unsynced[i];
        if (c.kind != DiskChange::Kind::kWrite) continue;
        const int64_t end = c.offset + static_cast<int64_t>(c.bytes.size());
        for (const int64_t boundary : kTearBoundaries) {
          for (int64_t at = (c.offset / boundary + 1) * boundary; at < end; at += boundary) {
            for (const bool head : {true, false}) {
              Files state = now;
              state[path] = replayed(f, i, at, head);
              states.push_back(std::move(state));
            }
          }
        }
      }
    }
    return states;
  }

  std::vector<Files> names_out_of_order_states() const {
    std::vector<Files> states;
    for (const DiskChange& c : unsynced_names_) {
      std::map<std::string, int> names = durable_names_;
      const auto reaches = [&](const std::string& path) {
        const auto it = names.find(path);
        return it != names.end() && it->second == c.file;
      };
      switch (c.kind) {
        case DiskChange::Kind::kCreate:
          names[c.path] = c.file;
          break;
        case DiskChange::Kind::kRename:
          if (reaches(c.path)) names.erase(c.path);
          names[c.target] = c.file;
          break;
        case DiskChange::Kind::kUnlink:
          if (reaches(c.path)) names.erase(c.path);
          break;
        default:
          break;
      }
      states.push_back(with_names(names, true));
    }
    return states;
  }

  static void write(File& f, int64_t offset, const std::string& bytes) {
    const auto at = static_cast<std::size_t>(offset);
    const std::size_t end = at + bytes.size();
    const std::size_t old_size = f.now.size();
    if (f.now.size() < end) f.now.resize(end, '\0');
    f.now.replace(at, bytes.size(), bytes);
    // Appended bytes reach the disk before the size that covers them; overwrites may not.
    if (f.ordered.size() < end) f.ordered.resize(end, '\0');
    for (std::size_t p = std::max(at, old_size); p < end; ++p) f.ordered[p] = bytes[p - at];
  }

  void sync_directory(const std::string& dir) {
    std::erase_if(unsynced_names_,
                  [&](const DiskChange& c) { return directory_of(c.path) == dir; });
    for (auto it = durable_names_.begin(); it != durable_names_.end();) {
      it = directory_of(it->first) == dir ? durable_names_.erase(it) : std::next(it);
    }
    for (const auto& [path, id] : names_) {
      if (directory_of(path) == dir) durable_names_[path] = id;
    }
  }

  std::vector<File> files_;
  std::vector<std::string> directories_;
  std::map<std::string, int> names_;
  std::map<std::string, int> durable_names_;
  std::vector<DiskChange> unsynced_names_;  // in the order made; a rename's file is the one moved
};

// Passes every call on to the real file system and records each call and what it changed in
// root, the scratch directory the run works in. A sync is recorded but never waited for: what is
// durable is the model's to say, and thousands of crashed states need not wait for the disk.
class CrashRecordingFileSystem final : public OverRealFileSystem {
 public:
  explicit CrashRecordingFileSystem(const std::filesystem::path& root)
      : root_(std::filesystem::canonical(root)), initial_(snapshot(root_)), live_(initial_) {}

  const Files& initial() const { return initial_; }
  const std::vector<FsCall>& calls() const { return calls_; }
  const std::vector<DiskChange>& changes() const { return changes_; }

  int open(const std::string& path, int flags, unsigned mode) override {
    note(FsOp::kOpen, path);
    const int fd = ForwardingFileSystem::open(path, flags, mode);
    if (fd >= 0) fd_paths_[fd] = path;
    const auto name = inside(path);
    if (fd < 0 || !name || name->empty()) return fd;
    int file = live_.file_named(*name);
    if (file < 0 && (flags & O_CREAT) != 0) {
      file = live_.next_file();
      record(DiskChange{DiskChange::Kind::kCreate, 0, *name, "", file, 0, ""});
    } else if (file >= 0 && (flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) {
      record(DiskChange{DiskChange::Kind::kTruncate, 0, *name, "", file, 0, ""});
    }
    if (file >= 0) open_files_[fd] = file;  // a directory opened (for the lock) is no file here
    return fd;
  }
  int64_t pwrite(int fd, const void* buf, std::size_t n, int64_t offset) override {
    note(FsOp::kPwrite, fd, n);
    const int64_t rc = ForwardingFileSystem::pwrite(fd, buf, n, offset);
    if (rc > 0 && open_files_.count(fd) != 0) {
      record(DiskChange{DiskChange::Kind::kWrite, 0, "", "", open_files_[fd], offset,
                        std::string(static_cast<const char*>(buf), static_cast<std::size_t>(rc))});
    }
    return rc;
  }
  int truncate(int fd, int64_t length) override {
    note(FsOp::kTruncate, fd);
    const int rc = ForwardingFileSystem::truncate(fd, length);
    if (rc == 0 && open_files_.count(fd) != 0) {
      record(DiskChange{DiskChange::Kind::kTruncate, 0, "", "", open_files_[fd], length, ""});
    }
    return rc;
  }
  int sync(int fd) override {
    note(FsOp::kSync, fd);
    FileInfo info;
    const int rc = target().fstat(fd, info);  // a bad descriptor fails as a real sync would
    if (rc == 0 && open_files_.count(fd) != 0) {
      record(DiskChange{DiskChange::Kind::kSync, 0, "", "", open_files_[fd], 0, ""});
    }
    return rc;
  }
  // A data sync makes the bytes and the length durable, which is all the model keeps of a file.
  int sync_data(int fd) override {
    note(FsOp::kSyncData, fd);
    FileInfo info;
    const int rc = target().fstat(fd, info);
    if (rc == 0 && open_files_.count(fd) != 0) {
      record(DiskChange{DiskChange::Kind::kSync, 0, "", "", open_files_[fd], 0, ""});
    }
    return rc;
  }
  int sync_directory(const std::string& path) override {
    note(FsOp::kSyncDirectory, path);
    FileInfo info;
    const int rc = target().stat(path, info);
    if (rc < 0) return rc;
    if (!info.is_directory) return -ENOTDIR;
    if (const auto dir = inside(path)) {
      record(DiskChange{DiskChange::Kind::kSyncDirectory, 0, *dir, "", -1, 0, ""});
    }
    return 0;
  }
  int close(int fd) override {
    note(FsOp::kClose, fd);
    open_files_.erase(fd);
    fd_paths_.erase(fd);
    return ForwardingFileSystem::close(fd);
  }
  int unlink(const std::string& path) override {
    note(FsOp::kUnlink, path);
    const int rc = ForwardingFileSystem::unlink(path);
    const auto name = inside(path);
    if (rc == 0 && name) record(DiskChange{DiskChange::Kind::kUnlink, 0, *name, "", -1, 0, ""});
    return rc;
  }
  int rename(const std::string& from, const std::string& to) override {
    note(FsOp::kRename, from, 0, to);
    const int rc = ForwardingFileSystem::rename(from, to);
    const auto source = inside(from);
    const auto target = inside(to);
    if (rc == 0 && source && target) {
      record(DiskChange{DiskChange::Kind::kRename, 0, *source, *target, -1, 0, ""});
    }
    return rc;
  }
  // The calls that change nothing are only counted.
  int64_t pread(int fd, void* buf, std::size_t n, int64_t offset) override {
    note(FsOp::kPread, fd, n);
    return ForwardingFileSystem::pread(fd, buf, n, offset);
  }
  int fstat(int fd, FileInfo& info) override {
    note(FsOp::kFstat, fd);
    return ForwardingFileSystem::fstat(fd, info);
  }
  int stat(const std::string& path, FileInfo& info) override {
    note(FsOp::kStat, path);
    return ForwardingFileSystem::stat(path, info);
  }
  int lstat(const std::string& path, FileInfo& info) override {
    note(FsOp::kLstat, path);
    return ForwardingFileSystem::lstat(path, info);
  }
  // A file's mode and owner are no part of what the model compares.
  int fchmod(int fd, uint32_t permissions) override {
    note(FsOp::kFchmod, fd);
    return ForwardingFileSystem::fchmod(fd, permissions);
  }
  int fchown(int fd, uint32_t owner, uint32_t group) override {
    note(FsOp::kFchown, fd);
    return ForwardingFileSystem::fchown(fd, owner, group);
  }
  int prefetch(int fd, int64_t offset, int64_t length) override {
    note(FsOp::kPrefetch, fd);
    return ForwardingFileSystem::prefetch(fd, offset, length);
  }
  int list_directory(const std::string& path, std::vector<std::string>& names) override {
    note(FsOp::kListDirectory, path);
    return ForwardingFileSystem::list_directory(path, names);
  }
  int lock_exclusive(int fd, int64_t wait_ms) override {
    note(FsOp::kLockExclusive, fd);
    return ForwardingFileSystem::lock_exclusive(fd, wait_ms);
  }
  long lock_holder(int fd) override {
    note(FsOp::kLockHolder, fd);
    return ForwardingFileSystem::lock_holder(fd);
  }
  int current_directory(std::string& path) override {
    note(FsOp::kCurrentDirectory, std::string("."));
    return ForwardingFileSystem::current_directory(path);
  }
  int access(const std::string& path, int wanted) override {
    note(FsOp::kAccess, path);
    return ForwardingFileSystem::access(path, wanted);
  }
  int change_directory(const std::string& path) override {
    note(FsOp::kChangeDirectory, path);
    return ForwardingFileSystem::change_directory(path);
  }

 private:
  // The path relative to root ("" for root itself), or nullopt for a path outside it.
  std::optional<std::string> inside(const std::string& path) const {
    const std::filesystem::path given(path.empty() ? "." : path);
    // Relative to the current directory of the process, which the run may change.
    const std::filesystem::path full =
        given.is_absolute() ? given : std::filesystem::current_path() / given;
    std::string relative = full.lexically_normal().lexically_relative(root_).generic_string();
    if (relative.empty() || relative.rfind("..", 0) == 0) return std::nullopt;
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    return relative == "." ? std::string() : relative;
  }

  void note(FsOp op, const std::string& path, std::size_t bytes = 0,
            const std::string& target = std::string()) {
    calls_.push_back(FsCall{op, path, target, bytes});
  }
  void note(FsOp op, int fd, std::size_t bytes = 0) {
    const auto it = fd_paths_.find(fd);
    note(op, it == fd_paths_.end() ? std::string() : it->second, bytes);
  }

  void record(DiskChange change) {
    change.call = static_cast<long>(calls_.size());
    live_.apply(change);
    changes_.push_back(std::move(change));
  }

  std::filesystem::path root_;
  Files initial_;
  DiskModel live_;  // the disk as the calls so far left it: which file each name reaches
  std::vector<FsCall> calls_;
  std::vector<DiskChange> changes_;
  std::map<int, int> open_files_;  // descriptor -> file
  std::map<int, std::string> fd_paths_;
};

// The recorded changes played again call by call: after advance_to(k), after_crash gives the
// directory a crash right after call k leaves.
class CrashReplay {
 public:
  explicit CrashReplay(const CrashRecordingFileSystem& recorded)
      : changes_(recorded.changes()), model_(recorded.initial()) {}

  void advance_to(long call) {
    while (next_ < changes_.size() && changes_[next_].call <= call) model_.apply(changes_[next_++]);
  }
  Files after_crash(CrashModel model) const { return model_.after_crash(model); }
  std::vector<Files> crash_states(CrashModel model) const { return model_.crash_states(model); }

 private:
  const std::vector<DiskChange>& changes_;
  DiskModel model_;
  std::size_t next_ = 0;
};

}  // namespace twinex::testing
