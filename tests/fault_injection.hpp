// A FileSystem that passes every call on to the real one, counts and logs the calls, and can make
// chosen calls fail the way a real disk or directory would: the k-th call of the run, or the calls
// of one kind on one path (every one, or the n-th).
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "prim/files.hpp"
#include "test_support.hpp"

namespace twinex::testing {

enum class FsOp {
  kOpen,
  kPread,
  kPwrite,
  kFstat,
  kStat,
  kTruncate,
  kSync,
  kClose,
  kUnlink,
  kRename,
  kListDirectory,
  kLockExclusive,
  kSyncDirectory,
  kPrefetch,
  kChangeDirectory,
  kLstat,
  kFchmod,
  kFchown,
  kLockHolder,
  kCurrentDirectory,
  kSyncData,
  kAccess,
};
inline constexpr std::size_t kFsOpCount = 22;

inline const char* op_name(FsOp op) {
  static constexpr std::array<const char*, kFsOpCount> kNames = {
      "open",           "pread",          "pwrite",         "fstat",       "stat",
      "truncate",       "sync",           "close",          "unlink",      "rename",
      "list_directory", "lock_exclusive", "sync_directory", "prefetch",    "change_directory",
      "lstat",          "fchmod",         "fchown",         "lock_holder", "current_directory",
      "sync_data",      "access"};
  return kNames[static_cast<std::size_t>(op)];
}

// The errno a real system gives most often when that kind of call fails.
inline int realistic_errno(FsOp op) {
  switch (op) {
    case FsOp::kOpen:
    case FsOp::kUnlink:
    case FsOp::kRename:
    case FsOp::kListDirectory:
    case FsOp::kAccess:
    case FsOp::kCurrentDirectory:
      return EACCES;
    case FsOp::kPwrite:
      return ENOSPC;
    case FsOp::kPread:
    case FsOp::kFstat:
    case FsOp::kStat:
    case FsOp::kTruncate:
    case FsOp::kSync:
    case FsOp::kClose:
    case FsOp::kSyncDirectory:
    case FsOp::kLstat:
    case FsOp::kFchmod:
    case FsOp::kFchown:
    case FsOp::kLockHolder:
    case FsOp::kSyncData:
      return EIO;
    case FsOp::kLockExclusive:
      return ENOLCK;
    case FsOp::kPrefetch:
      return EINVAL;
    case FsOp::kChangeDirectory:
      return ENOENT;
  }
  return EIO;
}

enum class Fault {
  kNone,
  kError,       // the call fails with its errno
  kShortWrite,  // a pwrite stores part of its bytes; the next pwrite fails with ENOSPC
};

struct FsCall {
  FsOp op = FsOp::kOpen;
  std::string path;       // the path named, or the path the descriptor was opened with
  std::string target;     // the new name of a rename
  std::size_t bytes = 0;  // the byte count of a read or write
};

class FaultInjectingFileSystem final : public OverRealFileSystem {
 public:
  // Call number k (counted from 1 over every call) is to fail; 0 arms nothing. errno_value 0
  // takes the realistic errno of the call's kind.
  void arm(long k, Fault fault, int errno_value = 0) {
    armed_at_ = k;
    fault_ = fault;
    errno_value_ = errno_value;
  }
  // Every call of this kind on this path (or on a descriptor opened on it) fails with
  // errno_value: a file that cannot be opened, or a disk that is full whenever it is written.
  // With nth, only the nth such call fails (counted from 1 over every call of the kind on the
  // path, whatever descriptor it goes through): the second block of a report, the first write of
  // a draft. Calls on several paths may be made to fail so; the first matching one decides.
  void fail_path(const std::string& path, FsOp op, int errno_value, long nth = 0) {
    broken_.push_back(Broken{path, op, errno_value, nth, Fault::kError});
  }
  // The nth write on path stores only part of its bytes, as a disk that fills up in the middle
  // of a write does, and the write after it fails with ENOSPC.
  void cut_write(const std::string& path, long nth) {
    broken_.push_back(Broken{path, FsOp::kPwrite, ENOSPC, nth, Fault::kShortWrite});
  }
  // Whether a sync reaches the disk: thousands of runs need not wait for it, when only the
  // order of calls and their failures matter.
  void flush_to_disk(bool on) { flush_to_disk_ = on; }
  // Called after each call has been passed on (or failed), with its record and result.
  void on_call(std::function<void(const FsCall&, long)> hook) { hook_ = std::move(hook); }

  long calls() const { return static_cast<long>(log_.size()); }
  long count(FsOp op) const { return counts_[static_cast<std::size_t>(op)]; }
  const std::vector<FsCall>& log() const { return log_; }
  bool fired() const { return fired_; }
  // How many calls returned an error made here (a write cut short is not one of them).
  long failures() const { return failures_; }
  const FsCall& fired_call() const { return log_.at(static_cast<std::size_t>(armed_at_ - 1)); }

  int open(const std::string& path, int flags, unsigned mode) override {
    const Decision d = begin(FsOp::kOpen, path);
    if (d.fail != 0) return finish(-d.fail);
    const int fd = target().open(path, flags, mode);
    if (fd >= 0) paths_[fd] = path;
    return finish(fd);
  }
  // The lock file's open is an open of its name.
  int open_lock(const std::string& name, bool create) override {
    const Decision d = begin(FsOp::kOpen, name);
    if (d.fail != 0) return finish(-d.fail);
    const int fd = target().open_lock(name, create);
    if (fd >= 0) paths_[fd] = name;
    return finish(fd);
  }
  int64_t pread(int fd, void* buf, std::size_t n, int64_t offset) override {
    const Decision d = begin(FsOp::kPread, path_of(fd), n);
    if (d.fail != 0) return finish(-d.fail);
    return finish(target().pread(fd, buf, n, offset));
  }
  int64_t pwrite(int fd, const void* buf, std::size_t n, int64_t offset) override {
    const Decision d = begin(FsOp::kPwrite, path_of(fd), n);
    if (d.fail != 0) return finish(-d.fail);
    if (d.short_write) {
      if (n <= 1) return finish(-ENOSPC);  // nothing smaller than one byte to store
      return finish(target().pwrite(fd, buf, n / 2, offset));
    }
    return finish(target().pwrite(fd, buf, n, offset));
  }
  int fstat(int fd, FileInfo& info) override {
    const Decision d = begin(FsOp::kFstat, path_of(fd));
    if (d.fail != 0) return finish(-d.fail);
    return finish(target().fstat(fd, info));
  }
  int stat(const std::string& path, FileInfo& info) override {
    const Decision d = begin(FsOp::kStat, path);
    if (d.fail != 0) return finish(-d.fail);
    return finish(target().stat(path, info));
  }
  int lstat(const std::string& path, FileInfo& info) override {
    const Decision d = begin(FsOp::kLstat, path);
    if (d.fail != 0) return finish(-d.fail);
    return finish(target().lstat(path, info));
  }
  int fchmod(int fd, uint32_t permissions) override {
    const Decision d = begin(FsOp::kFchmod, path_of(fd));
    if (d.fail != 0) return finish(-d.fail);
    return finish(target().fchmod(fd, permissions));
  }
  int fchown(int fd, uint32_t owner, uint32_t group) override {
    const Decision d = begin(FsOp::kFchown, path_of(fd));
    if (d.fail != 0) return finish(-d.fail);
    return finish(target().fchown(fd, owner, group));
  }
  int truncate(int fd, int64_t length) override {
    const Decision d = begin(FsOp::kTruncate, path_of(fd));
    if (d.fail != 0) return finish(-d.fail);
    return finish(target().truncate(fd, length));
  }
  int sync(int fd) override {
    const Decision d = begin(FsOp::kSync, path_of(fd));
    if (d.fail != 0) return finish(-d.fail);
    return finish(flush_to_disk_ ? target().sync(fd) : 0);
  }
  int sync_data(int fd) override {
    const Decision d = begin(FsOp::kSyncData, path_of(fd));
    if (d.fail != 0) return finish(-d.fail);
    return finish(flush_to_disk_ ? target().sync_data(fd) : 0);
  }
  int sync_directory(const std::string& path) override {
    const Decision d = begin(FsOp::kSyncDirectory, path);
    if (d.fail != 0) return finish(-d.fail);
    return finish(flush_to_disk_ ? target().sync_directory(path) : 0);
  }
  int prefetch(int fd, int64_t offset, int64_t length) override {
    const Decision d = begin(FsOp::kPrefetch, path_of(fd));
    if (d.fail != 0) return finish(-d.fail);
    return finish(target().prefetch(fd, offset, length));
  }
  int close(int fd) override {
    const Decision d = begin(FsOp::kClose, path_of(fd));
    // A failed close still releases the descriptor, as it does on a real system.
    const int rc = target().close(fd);
    paths_.erase(fd);
    return finish(d.fail != 0 ? -d.fail : rc);
  }
  int unlink(const std::string& path) override {
    const Decision d = begin(FsOp::kUnlink, path);
    if (d.fail != 0) return finish(-d.fail);
    return finish(target().unlink(path));
  }
  int rename(const std::string& from, const std::string& to) override {
    const Decision d = begin(FsOp::kRename, from, 0, to);
    if (d.fail != 0) return finish(-d.fail);
    return finish(target().rename(from, to));
  }
  int list_directory(const std::string& path, std::vector<std::string>& names) override {
    const Decision d = begin(FsOp::kListDirectory, path);
    if (d.fail != 0) return finish(-d.fail);
    return finish(target().list_directory(path, names));
  }
  int change_directory(const std::string& path) override {
    const Decision d = begin(FsOp::kChangeDirectory, path);
    if (d.fail != 0) return finish(-d.fail);
    return finish(target().change_directory(path));
  }
  int lock_exclusive(int fd, int64_t wait_ms) override {
    const Decision d = begin(FsOp::kLockExclusive, path_of(fd));
    if (d.fail != 0) return finish(-d.fail);
    return finish(target().lock_exclusive(fd, wait_ms));
  }
  int access(const std::string& path, int wanted) override {
    const Decision d = begin(FsOp::kAccess, path);
    if (d.fail != 0) return finish(-d.fail);
    return finish(target().access(path, wanted));
  }
  long lock_holder(int fd) override {
    const Decision d = begin(FsOp::kLockHolder, path_of(fd));
    if (d.fail != 0) return finish(0L);  // the holder is only ever told, never relied on
    return finish(target().lock_holder(fd));
  }
  int current_directory(std::string& path) override {
    const Decision d = begin(FsOp::kCurrentDirectory, ".");
    if (d.fail != 0) return finish(-d.fail);
    return finish(target().current_directory(path));
  }
  // Who the process is touches no file: passed on, neither counted nor failed.
  int process_user(uint32_t& user, uint32_t& group) override {
    return target().process_user(user, group);
  }
  std::string user_name(uint32_t user) override { return target().user_name(user); }
  int act_as(uint32_t user, uint32_t group) override { return target().act_as(user, group); }

 private:
  struct Decision {
    int fail = 0;  // the errno to fail with, or 0
    bool short_write = false;
  };

  std::string path_of(int fd) const {
    const auto it = paths_.find(fd);
    return it == paths_.end() ? std::string() : it->second;
  }

  Decision begin(FsOp op, const std::string& path, std::size_t bytes = 0,
                 const std::string& target = std::string()) {
    log_.push_back(FsCall{op, path, target, bytes});
    ++counts_[static_cast<std::size_t>(op)];
    Decision d;
    // The write after one cut short, trying to store the rest, finds the disk full.
    const bool rest_of_cut_write = retry_must_fail_ && op == FsOp::kPwrite;
    if (rest_of_cut_write) retry_must_fail_ = false;
    for (Broken& b : broken_) {
      if (op != b.op || (path != b.path && target != b.path)) continue;
      if (b.nth != 0 && ++b.seen != b.nth) continue;
      if (b.fault == Fault::kShortWrite) {
        d.short_write = true;
      } else {
        d.fail = b.errno_value;
      }
      break;
    }
    if (calls() == armed_at_ && fault_ == Fault::kShortWrite && op == FsOp::kPwrite) {
      d.short_write = true;
      fired_ = true;
    } else if (calls() == armed_at_ && fault_ == Fault::kError) {
      d.fail = errno_value_ != 0 ? errno_value_ : realistic_errno(op);
      fired_ = true;
    }
    if (rest_of_cut_write) d = Decision{ENOSPC, false};
    if (d.short_write && d.fail == 0) retry_must_fail_ = true;
    if (d.fail != 0) ++failures_;
    return d;
  }

  template <typename R>
  R finish(R result) {
    if (hook_) hook_(log_.back(), static_cast<long>(result));
    return result;
  }

  std::vector<FsCall> log_;
  std::array<long, kFsOpCount> counts_{};
  std::map<int, std::string> paths_;
  long armed_at_ = 0;
  Fault fault_ = Fault::kNone;
  int errno_value_ = 0;
  bool fired_ = false;
  bool flush_to_disk_ = true;
  bool retry_must_fail_ = false;
  long failures_ = 0;
  struct Broken {
    std::string path;
    FsOp op;
    int errno_value;
    long nth;  // 0: every call
    Fault fault;
    long seen = 0;
  };
  std::vector<Broken> broken_;
  std::function<void(const FsCall&, long)> hook_;
};

}  // namespace twinex::testing
