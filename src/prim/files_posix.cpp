// The file-system seam on POSIX: each call is the system call of the same name, retried when a
// signal interrupts it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "prim/files.hpp"

namespace twinex {

namespace {
int result(int rc) {
  return rc < 0 ? -errno : rc;
}
long result(ssize_t rc) {
  return rc < 0 ? -errno : static_cast<long>(rc);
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
  info.read_only = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  info.size = st.st_size;
  info.volume = static_cast<uint64_t>(st.st_dev);
  info.file_id = static_cast<uint64_t>(st.st_ino);
}
}  // namespace

int NativeFileSystem::open(const std::string& path, int flags, unsigned mode) {
  return result(restarting([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
}

long NativeFileSystem::pread(int fd, void* buf, std::size_t n, int64_t offset) {
  return result(restarting([&] { return ::pread(fd, buf, n, offset); }));
}

long NativeFileSystem::pwrite(int fd, const void* buf, std::size_t n, int64_t offset) {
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

int NativeFileSystem::list_directory(const std::string& path, std::vector<std::string>& names) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -errno;
  names.clear();
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  const int read_error = errno;
  ::closedir(dir);
  return read_error != 0 ? -read_error : 0;
}

int NativeFileSystem::lock_exclusive(int fd) {
  return result(::flock(fd, LOCK_EX));
}

int NativeFileSystem::try_lock_exclusive(int fd) {
  return result(restarting([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }));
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

std::optional<std::string> native_drive(char, bool) {
  return std::nullopt;  // Linux has no drives: only TWINEX_DRIVE_X gives one a directory
}

}  // namespace twinex
