// A FileSystem that passes every call on to another one. A file system that fails, watches or
// redirects a few calls (the tests' fault injection and crash recording, the fuzz targets'
// scratch directory) derives from it and overrides only those, so that a call added to
// FileSystem needs adding here alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "prim/files.hpp"

namespace twinex {

// Adds no behaviour or state of its own: each override hands its arguments to the one wrapped
// object and returns that object's result unchanged, with output parameters filled in directly by
// it. Calls are forwarded one by one, so a derived class sees only the methods it overrides, and
// related calls have to be overridden together. Calls the wrapped object makes on itself do not
// come back through this class.
class ForwardingFileSystem : public FileSystem {
 public:
  // Only a reference is kept, so the target must outlive this object.
  explicit ForwardingFileSystem(FileSystem& target) : target_(target) {}

  // The result is the target's own number, so a derived class that opens a file elsewhere must
  // also handle the later calls on that descriptor.
  int open(const std::string& path, int flags, unsigned mode) override {
    return target_.open(path, flags, mode);
  }
  // The count comes back as the target gave it: a short read is neither continued nor retried
  // here.
  int64_t pread(int fd, void* buf, std::size_t n, int64_t offset) override {
    return target_.pread(fd, buf, n, offset);
  }
  int64_t pwrite(int fd, const void* buf, std::size_t n, int64_t offset) override {
    return target_.pwrite(fd, buf, n, offset);
  }
  int fstat(int fd, FileInfo& info) override { return target_.fstat(fd, info); }
  int stat(const std::string& path, FileInfo& info) override { return target_.stat(path, info); }
  int lstat(const std::string& path, FileInfo& info) override { return target_.lstat(path, info); }
  int fchmod(int fd, uint32_t permissions) override { return target_.fchmod(fd, permissions); }
  int fchown(int fd, uint32_t owner, uint32_t group) override {
    return target_.fchown(fd, owner, group);
  }
  int truncate(int fd, int64_t length) override { return target_.truncate(fd, length); }
  // The three sync calls are forwarded separately: an override of sync alone does not see
  // sync_data or sync_directory.
  int sync(int fd) override { return target_.sync(fd); }
  int sync_data(int fd) override { return target_.sync_data(fd); }
  int sync_directory(const std::string& path) override { return target_.sync_directory(path); }
  int prefetch(int fd, int64_t offset, int64_t length) override {
    return target_.prefetch(fd, offset, length);
  }
  int close(int fd) override { return target_.close(fd); }
  int unlink(const std::string& path) override { return target_.unlink(path); }
  // Both names go on as given, so a derived class that redirects paths has to map both.
  int rename(const std::string& from, const std::string& to) override {
    return target_.rename(from, to);
  }
  int list_directory(const std::string& path, std::vector<std::string>& names) override {
    return target_.list_directory(path, names);
  }
  int lock_exclusive(int fd, int64_t wait_ms) override {
    return target_.lock_exclusive(fd, wait_ms);
  }
  int access(const std::string& path, int wanted) override { return target_.access(path, wanted); }
  long lock_holder(int fd) override { return target_.lock_holder(fd); }
  int current_directory(std::string& path) override { return target_.current_directory(path); }
  int change_directory(const std::string& path) override { return target_.change_directory(path); }
  int process_user(uint32_t& user, uint32_t& group) override {
    return target_.process_user(user, group);
  }
  std::string user_name(uint32_t user) override { return target_.user_name(user); }
  int act_as(uint32_t user, uint32_t group) override { return target_.act_as(user, group); }
  int user_groups(uint32_t user, uint32_t& primary, std::vector<uint32_t>& groups) override {
    return target_.user_groups(user, primary, groups);
  }
  // This does not pass through open above, so an override of open does not notice it.
  int open_directory(const std::string& path) override { return target_.open_directory(path); }
  int enter_directory(int fd) override { return target_.enter_directory(fd); }
  int access_acl(int fd, std::string& bytes) override { return target_.access_acl(fd, bytes); }
  // The parameter hides the accessor target() in this body; the call needs the member target_.
  int read_link(const std::string& path, std::string& target) override {
    return target_.read_link(path, target);
  }
  int open_lock(const std::string& name, bool create) override {
    return target_.open_lock(name, create);
  }

 protected:
  // Lets an override reach the wrapped object directly; calling its own method again instead would
  // recurse.
  FileSystem& target() { return target_; }

 private:
  // Not owned, and being a reference it cannot be pointed at another file system later.
  FileSystem& target_;
};

}  // namespace twinex
