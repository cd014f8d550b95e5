// The file-system seam on POSIX: each call is the system call of the same name, retried when a
// signal interrupts it.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "prim/files.hpp"

namespace twinex {

namespace {
int result(int rc) {
  return rc < 0 ? -errno : rc;
}
int64_t result(ssize_t rc) {
  return rc < 0 ? -errno : static_cast<int64_t>(rc);
}

// A stop signal is caught without SA_RESTART, so that a wait for the directory lock ends at once.
// Every other call is repeated when the signal cuts it short: a commit under way must not fail
// because the operator asked the run to stop.
template <typename Call>
auto restarting(Call call) {
  decltype(call()) rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

void fill(const struct stat& st, FileInfo& info) {
  info.is_directory = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.is_symlink = S_ISLNK(st.st_mode);
  info.read_only = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  info.size = st.st_size;
  info.volume = static_cast<uint64_t>(st.st_dev);
  info.file_id = static_cast<uint64_t>(st.st_ino);
  info.permissions = static_cast<uint32_t>(st.st_mode & 0777);
  info.owner = static_cast<uint32_t>(st.st_uid);
  info.group = static_cast<uint32_t>(st.st_gid);
  info.sticky = (st.st_mode & S_ISVTX) != 0;
  info.links = static_cast<uint32_t>(st.st_nlink);
}

struct PasswdEntry {
  std::string name;
  gid_t primary = 0;
};

// The passwd entry of a user id, or nothing when there is none.
std::optional<PasswdEntry> entry_of(uid_t user) {
  std::vector<char> room(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(user, &entry, room.data(), room.size(), &found) == ERANGE) {
    room.resize(room.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return PasswdEntry{found->pw_name, found->pw_gid};
}

// The login name of a user id, or "" when there is none.
std::string name_of(uid_t user) {
  const auto entry = entry_of(user);
  return entry ? entry->name : std::string();
}
}  // namespace

// Non-blocking, so that a FIFO or a device at a file's name opens at once instead of waiting for
// a writer or a carrier; it changes nothing for a regular file.
int NativeFileSystem::open(const std::string& path, int flags, unsigned mode) {
  return result(restarting(
      [&] { return ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode); }));
}

int64_t NativeFileSystem::pread(int fd, void* buf, std::size_t n, int64_t offset) {
  return result(restarting([&] { return ::pread(fd, buf, n, offset); }));
}

int64_t NativeFileSystem::pwrite(int fd, const void* buf, std::size_t n, int64_t offset) {
  return result(restarting([&] { return ::pwrite(fd, buf, n, offset); }));
}

int NativeFileSystem::fstat(int fd, FileInfo& info) {
  struct stat st {};
  if (restarting([&] { return ::fstat(fd, &st); }) < 0) return -errno;
  fill(st, info);
  return 0;
}

int NativeFileSystem::stat(const std::string& path, FileInfo& info) {
  struct stat st {};
  if (restarting([&] { return ::stat(path.c_str(), &st); }) < 0) return -errno;
  fill(st, info);
  return 0;
}

int NativeFileSystem::lstat(const std::string& path, FileInfo& info) {
  struct stat st {};
  if (restarting([&] { return ::lstat(path.c_str(), &st); }) < 0) return -errno;
  fill(st, info);
  return 0;
}

int NativeFileSystem::fchmod(int fd, uint32_t permissions) {
  return result(restarting([&] { return ::fchmod(fd, static_cast<mode_t>(permissions & 0777)); }));
}

int NativeFileSystem::fchown(int fd, uint32_t owner, uint32_t group) {
  return result(restarting(
      [&] { return ::fchown(fd, static_cast<uid_t>(owner), static_cast<gid_t>(group)); }));
}

int NativeFileSystem::truncate(int fd, int64_t length) {
  return result(restarting([&] { return ::ftruncate(fd, length); }));
}
int NativeFileSystem::sync(int fd) {
  return result(restarting([&] { return ::fsync(fd); }));
}
int NativeFileSystem::sync_data(int fd) {
  return result(restarting([&] { return ::fdatasync(fd); }));
}
int NativeFileSystem::sync_directory(const std::string& path) {
  const int fd =
      restarting([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return -errno;
  const int rc = result(restarting([&] { return ::fsync(fd); }));
  ::close(fd);
  return rc;
}
int NativeFileSystem::prefetch(int fd, int64_t offset, int64_t length) {
  return -::posix_fadvise(fd, offset, length, POSIX_FADV_WILLNEED);
}
int NativeFileSystem::close(int fd) {
  return result(::close(fd));
}
int NativeFileSystem::unlink(const std::string& path) {
  return result(restarting([&] { return ::unlink(path.c_str()); }));
}
int NativeFileSystem::rename(const std::string& from, const std::string& to) {
  return result(restarting([&] { return ::rename(from.c_str(), to.c_str()); }));
}

// Out of memory for the names is the listing's failure like any other: the directory is closed
// again and the call fails with ENOMEM.
int NativeFileSystem::list_directory(const std::string& path, std::vector<std::string>& names) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -errno;
  names.clear();
  int read_error = 0;
  try {
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    read_error = errno;
  } catch (const std::bad_alloc&) {
    read_error = ENOMEM;
  }
  ::closedir(dir);
  return read_error != 0 ? -read_error : 0;
}

// A wait without a limit is the kernel's own; a bounded one tries again every few milliseconds,
// since flock has no timeout. A stop signal ends either at once.
int NativeFileSystem::lock_exclusive(int fd, int64_t wait_ms) {
  if (wait_ms < 0) return result(::flock(fd, LOCK_EX));
  constexpr auto kPoll = std::chrono::milliseconds(10);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK) return -errno;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return -ETIMEDOUT;
    const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::min<std::chrono::steady_clock::duration>(left, kPoll));
    timespec ts{0, static_cast<long>(pause.count())};
    if (::nanosleep(&ts, nullptr) != 0 && errno == EINTR) return -EINTR;
  }
}

// The kernel's table of locks names the process that took each one:
//   "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" after the number.
long NativeFileSystem::lock_holder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string number, kind, advisory, access, device;
    long pid = 0;
    if (!(words >> number >> kind) || kind != "FLOCK") continue;
    if (!(words >> advisory >> access >> pid >> device)) continue;
    if (device == id && pid != static_cast<long>(::getpid())) return pid;
  }
  return 0;
}

int NativeFileSystem::current_directory(std::string& path) {
  std::string buffer(4096, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return -errno;
    buffer.resize(buffer.size() * 2);
  }
  path.assign(buffer.c_str());
  return 0;
}

// Asked with the process's effective user and groups, as the run's own calls would be.
int NativeFileSystem::access(const std::string& path, int wanted) {
  int mode = ((wanted & kMayRead) != 0 ? R_OK : 0) | ((wanted & kMayWrite) != 0 ? W_OK : 0);
  // A file is made in a directory only by one who may also search it.
  struct stat st {};
  if ((wanted & kMayWrite) != 0 && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    mode |= X_OK;
  }
  return result(restarting([&] { return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS); }));
}

int NativeFileSystem::change_directory(const std::string& path) {
  return result(restarting([&] { return ::chdir(path.c_str()); }));
}

std::string system_words(int errno_value) {
  return std::strerror(errno_value);
}

int NativeFileSystem::process_user(uint32_t& user, uint32_t& group) {
  user = static_cast<uint32_t>(::geteuid());
  group = static_cast<uint32_t>(::getegid());
  return 0;
}

std::string NativeFileSystem::user_name(uint32_t user) {
  return name_of(static_cast<uid_t>(user));
}

// The groups first, while the process may still set them: the user's own groups from the group
// database (a user it does not know gets the one group alone), then the group, then the user.
// Each id, real, effective and saved, changes, so that nothing of the old user can be taken back;
// a process that could become root again afterwards has not changed whole.
int NativeFileSystem::act_as(uint32_t user, uint32_t group) {
  const auto uid = static_cast<uid_t>(user);
  const auto gid = static_cast<gid_t>(group);
  const std::string name = name_of(uid);
  const int grouped = name.empty() ? ::setgroups(1, &gid) : ::initgroups(name.c_str(), gid);
  if (grouped != 0) return -errno;
  if (::setresgid(gid, gid, gid) != 0) return -errno;
  if (::setresuid(uid, uid, uid) != 0) return -errno;
  if (uid != 0 && (::setuid(0) == 0 || ::geteuid() == 0)) return -EPERM;
  if (::getegid() != gid || ::getgid() != gid) return -EPERM;
  return 0;
}

int NativeFileSystem::user_groups(uint32_t user, uint32_t& primary, std::vector<uint32_t>& groups) {
  const auto entry = entry_of(static_cast<uid_t>(user));
  if (!entry) return -ENOENT;
  primary = static_cast<uint32_t>(entry->primary);
  std::vector<gid_t> found(64);
  int count = static_cast<int>(found.size());
  while (::getgrouplist(entry->name.c_str(), entry->primary, found.data(), &count) < 0) {
    found.resize(static_cast<std::size_t>(count) > found.size() ? static_cast<std::size_t>(count)
                                                                : found.size() * 2);
    count = static_cast<int>(found.size());
  }
  groups.assign(found.begin(), found.begin() + count);
  return 0;
}

// A root that keeps no right over other users' files (a service's capability bounding set)
// may not read a directory of theirs it may pass: such a directory is opened as a place only,
// which is enough to look at it and to enter it. The current directory, which such a root may
// not even search, is reached through the kernel's own link to it.
int NativeFileSystem::open_directory(const std::string& path) {
  int fd = restarting([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
#ifdef O_PATH
  const auto as_place = [](const char* name) {
    return restarting([&] { return ::open(name, O_PATH | O_DIRECTORY | O_CLOEXEC); });
  };
  if (fd < 0 && errno == EACCES) fd = as_place(path.c_str());
  if (fd < 0 && errno == EACCES && path == ".") fd = as_place("/proc/self/cwd");
#endif
  return result(fd);
}

int NativeFileSystem::enter_directory(int fd) {
  return result(restarting([&] { return ::fchdir(fd); }));
}

// A file without an access ACL of its own, or on a file system without ACLs, has its mode bits
// alone.
namespace {
// The attribute of the open file; a directory opened as a place only (O_PATH) is reached by the
// name the kernel keeps for the descriptor, which leads to that very directory.
ssize_t attribute_of(int fd, const char* name, void* into, std::size_t size) {
  const ssize_t got = ::fgetxattr(fd, name, into, size);
  if (got >= 0 || errno != EBADF) return got;
  const std::string own = "/proc/self/fd/" + std::to_string(fd);
  return ::getxattr(own.c_str(), name, into, size);
}
}  // namespace

int NativeFileSystem::access_acl(int fd, std::string& bytes) {
  constexpr const char* kAccessAcl = "system.posix_acl_access";
  bytes.clear();
  for (;;) {
    const ssize_t size = attribute_of(fd, kAccessAcl, nullptr, 0);
    if (size < 0) return errno == ENODATA || errno == ENOTSUP ? 0 : -errno;
    bytes.resize(static_cast<std::size_t>(size));
    const ssize_t got = attribute_of(fd, kAccessAcl, bytes.data(), bytes.size());
    if (got >= 0) {
      bytes.resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno == ENODATA || errno == ENOTSUP ? 0 : -errno;
  }
}

int NativeFileSystem::read_link(const std::string& path, std::string& target) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return -errno;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      target.assign(buffer.data(), static_cast<std::size_t>(n));
      return 0;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Read and write, so that a lock file that is a directory is refused (EISDIR); only its owner
// may open one made here, so that no other user can take the lock and keep it.
int NativeFileSystem::open_lock(const std::string& name, bool create) {
  constexpr mode_t kOwnerOnly = 0600;
  const int flags =
      O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0);
  return result(restarting([&] { return ::open(name.c_str(), flags, kOwnerOnly); }));
}

std::optional<std::string> native_drive(char, bool) {
  return std::nullopt;  // Linux has no drives: only TWINEX_DRIVE_X gives one a directory
}

}  // namespace twinex
