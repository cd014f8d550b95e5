// The host directory's lock held by a test, as a host's script takes it with flock(1): the lock
// file opened (made if need be) and locked. POSIX only, as are the tests that use it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

namespace twinex::testing {

class HeldLock {
 public:
  // Close-on-exec: a run started meanwhile must not inherit (and so keep) the lock.
  explicit HeldLock(const std::filesystem::path& dir)
      : fd_(::open((dir / "TWINEX.LCK").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) release();
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool held() const { return fd_ >= 0; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace twinex::testing
