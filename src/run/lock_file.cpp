#include "run/lock_file.hpp"

#include <cerrno>

#include "prim/error.hpp"
#include "prim/file_names.hpp"
#include "prim/trust.hpp"

namespace twinex {

namespace {
constexpr uint32_t kOwnerOnly = 0600;
constexpr uint32_t kGroupAndOthers = 0077;

[[noreturn]] void refuse_lock(FileSystem& fs, int fd, const std::string& why,
                              const char* operation = "lock") {
  const std::string path = lock_file_path(fs);
  if (fd >= 0) fs.close(fd);
  refuse(err::kAccessError, operation, path, why);
}

// The lock file as its descriptor shows it: a regular file of the acting user's with one name.
// Bits that let others open it (a host's script may have made it with its own umask) are taken
// away, which only its owner may do.
void check_lock_file(FileSystem& fs, int fd) {
  FileInfo info;
  const int rc = fs.fstat(fd, info);
  if (rc != 0) refuse_lock(fs, fd, system_words(-rc));
  if (info.is_directory) return;  // Windows: the directory's own mutex
  if (!info.is_regular) refuse_lock(fs, fd, "not a regular file");
  if (info.links > 1) {
    refuse_lock(fs, fd, "has " + std::to_string(info.links) + " names (hard links); remove it");
  }
  uint32_t user = 0;
  uint32_t group = 0;
  if (fs.process_user(user, group) != 0) return;
  if (info.owner != user) {
    refuse_lock(fs, fd,
                "owned by " + user_shown(fs, info.owner) + ", not by " + user_shown(fs, user) +
                    ", whom the run acts as: only that user's own lock file is taken; remove it");
  }
  if ((info.permissions & kGroupAndOthers) != 0) {
    const int changed = fs.fchmod(fd, kOwnerOnly);
    if (changed != 0) refuse_lock(fs, fd, "cannot be kept to its owner: " + system_words(-changed));
  }
}
}  // namespace

std::string lock_file_path(FileSystem& fs) {
  std::string directory;
  std::string name(file_name::kLock.view());
  if (fs.current_directory(directory) != 0) return name;
  return directory + (directory.ends_with('/') || directory.ends_with('\\') ? "" : "/") + name;
}

LockFile open_lock_file(FileSystem& fs, bool create) {
  const int fd = fs.open_lock(std::string(file_name::kLock.view()), create);
  if (fd == -ENOENT && !create) return LockFile{};
  if (fd == -ELOOP) refuse_lock(fs, -1, "is a symbolic link", "open");
  if (fd == -EISDIR) refuse_lock(fs, -1, "not a regular file", "open");
  if (fd < 0) refuse_lock(fs, -1, system_words(-fd), "open");
  check_lock_file(fs, fd);
  return LockFile{fd};
}

}  // namespace twinex
