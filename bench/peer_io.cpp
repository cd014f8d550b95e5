/*
 * Moves whole byte strings between memory and files with raw POSIX calls, and turns a failed open,
 * read, write or sync into an exception carrying errno's text. The two write loops carry on after
 * short writes, and the functions that create, append to or replace a file are built on write_all.
 * Names are relative to the current directory, which is also the one sync_directory syncs.
 */
#include "peer_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace twinex::bench {

void fail_call(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

bool file_exists(const std::string& name) {
  struct stat info {};
  return ::stat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string read_whole(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY);
  if (fd < 0) fail_call("open " + name);
  struct stat info {};
  if (::fstat(fd, &info) != 0) fail_call("fstat " + name);
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  // One read may return less than asked, so the loop goes on from done until the size fstat gave
  // is reached.
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0) fail_call("read " + name);
    // End of file before that size means the file has shrunk since fstat; the resize below drops
    // the unread zeros.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  ::close(fd);
  return bytes;
}

void write_all(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) fail_call("write " + name);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void pwrite_all(int fd, std::string_view bytes, long long at, const std::string& name) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n <= 0) fail_call("pwrite " + name);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    // pwrite leaves the descriptor's own offset alone, so the position moves on by hand: 300 bytes
    // at 1000 of which 100 are taken go on with 200 at 1100.
    at += n;
  }
}

void write_new(const std::string& name, std::string_view bytes) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) fail_call("open " + name);
  write_all(fd, bytes, name);
  ::close(fd);
}

long append_to(const std::string& name, std::string_view bytes) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (fd < 0) fail_call("open " + name);
  write_all(fd, bytes, name);
  struct stat info {};
  if (::fstat(fd, &info) != 0) fail_call("fstat " + name);
  ::close(fd);
  return static_cast<long>(info.st_size);
}

void sync_fd(int fd, const std::string& name) {
  if (::fsync(fd) != 0) fail_call("fsync " + name);
}

void sync_directory() {
  const int fd = ::open(".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) fail_call("open .");
  sync_fd(fd, ".");
  ::close(fd);
}

void replace_through_draft(const std::string& draft, const std::string& target,
                           std::string_view bytes, bool sync_after) {
  const int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) fail_call("open " + draft);
  write_all(fd, bytes, draft);
  // The draft's bytes must be on the disk before the rename, or a crash could leave target naming
  // an incomplete file.
  sync_fd(fd, draft);
  ::close(fd);
  if (::rename(draft.c_str(), target.c_str()) != 0) fail_call("rename " + draft);
  // The rename itself is a change to the directory, and a crash before this sync may bring the old
  // target back.
  if (sync_after) sync_directory();
}

std::string date_and_time() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d-%Y at %H:%M:%S", &parts);
  return buf;
}

}  // namespace twinex::bench
