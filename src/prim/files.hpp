// The file-system side of the platform: one narrow interface through which every operating-system
// file call passes, so that tests can replace it and fail any single call, and the name lookup that
// gives the host's case-blind names a home on a case-sensitive file system.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "prim/text.hpp"

namespace twinex {

struct FileInfo {
  bool is_directory = false;
  bool is_regular = false;
  bool is_symlink = false;  // only from lstat: stat and fstat see what a link leads to
  bool read_only = false;   // no write permission bit set: treated as the read-only attribute
  int64_t size = 0;
  // Which file this is, whatever name it was reached by: two names that give the same pair are
  // one file (a hard link, or another spelling on a file system that ignores letter case).
  uint64_t volume = 0;
  uint64_t file_id = 0;
  // From stat on a system that finds names without regard to letter case (Windows): the name
  // the directory holds, in its own case. Empty where a name is found only as it is spelled.
  std::string entry_name;
  // The permission bits (0777) and the owner and group, as a replacement keeps them. Windows
  // has neither: the bits there say only whether the file is read-only, and both ids are 0.
  uint32_t permissions = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
  // The restricted-deletion (sticky) bit of a directory: only an entry's owner may remove or
  // rename it, whoever else may write to the directory.
  bool sticky = false;
  // How many names the file has (hard links); Windows counts them too.
  uint32_t links = 1;
};

// What access asks for, as bits.
inline constexpr int kMayRead = 4;
inline constexpr int kMayWrite = 2;

// The open flags that <fcntl.h> has on POSIX only. On Windows the twin gives them the same
// meaning with the system's own means (a name that is a link, a junction or another name
// surrogate is refused instead of followed).
#ifdef O_NOFOLLOW
inline constexpr int kOpenNoFollow = O_NOFOLLOW;
#else
inline constexpr int kOpenNoFollow = 0x01000000;
#endif

// Every call returns 0 (or a count, or a descriptor) on success and -errno on failure. The open
// flags are the O_ constants of <fcntl.h> (O_RDONLY, O_WRONLY, O_RDWR, O_CREAT, O_EXCL, O_TRUNC),
// which mean the same on every platform the program is built for, and kOpenNoFollow. Opening
// never waits: a FIFO or a device opens at once (and is then refused by whoever looks at it with
// fstat), and never becomes the process's terminal.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int open(const std::string& path, int flags, unsigned mode) = 0;
  virtual int64_t pread(int fd, void* buf, std::size_t n, int64_t offset) = 0;
  virtual int64_t pwrite(int fd, const void* buf, std::size_t n, int64_t offset) = 0;
  virtual int fstat(int fd, FileInfo& info) = 0;
  virtual int stat(const std::string& path, FileInfo& info) = 0;
  // What the name itself is: a symbolic link is described, not followed (is_symlink).
  virtual int lstat(const std::string& path, FileInfo& info) = 0;
  // The permission bits and the owner and group of an open file. The system may refuse an owner
  // or group to a process that is not privileged (-EPERM).
  virtual int fchmod(int fd, uint32_t permissions) = 0;
  virtual int fchown(int fd, uint32_t owner, uint32_t group) = 0;
  virtual int truncate(int fd, int64_t length) = 0;
  virtual int sync(int fd) = 0;
  // Makes the file's bytes and its length durable, not its times: enough for a file written in
  // place, whose name and size the host keeps.
  virtual int sync_data(int fd) = 0;
  // Makes the directory's entries durable: the names created, renamed or removed in it so far
  // survive a power loss once this returns.
  virtual int sync_directory(const std::string& path) = 0;
  // Advice that bytes [offset, offset + length) will be read soon; never fails the caller.
  virtual int prefetch(int fd, int64_t offset, int64_t length) = 0;
  virtual int close(int fd) = 0;
  virtual int unlink(const std::string& path) = 0;
  virtual int rename(const std::string& from, const std::string& to) = 0;
  virtual int list_directory(const std::string& path, std::vector<std::string>& names) = 0;
  // Takes the exclusive lock of the open file or directory: waits up to wait_ms milliseconds
  // (a negative wait: as long as it takes) and returns 0 once it is had, -ETIMEDOUT when the wait
  // ran out, -EINTR when a stop signal ended it.
  virtual int lock_exclusive(int fd, int64_t wait_ms) = 0;
  // The process that holds the lock of the file open as fd, where the system tells it; 0 where
  // it does not, or when nobody holds it.
  virtual long lock_holder(int fd) = 0;
  // The directory bare names start from, as the system writes it ("/srv/bbs", "C:\BBS").
  virtual int current_directory(std::string& path) = 0;
  // 0 when the user the process runs as may do `wanted` (kMayRead, kMayWrite, or both) with the
  // file or directory at path, -errno when not. Writing a directory is making files in it.
  virtual int access(const std::string& path, int wanted) = 0;
  // The directory that bare names and relative paths start from, for the rest of the process.
  virtual int change_directory(const std::string& path) = 0;
  // The user and group the process acts as; -ENOSYS where the system has no such ids (Windows).
  virtual int process_user(uint32_t& user, uint32_t& group) = 0;
  // The login name of a user id, or "" when the system knows none.
  virtual std::string user_name(uint32_t user) = 0;
  // For the rest of the process, acts as user with group and that user's other groups, giving up
  // every privilege of the user it was; fails when the change cannot be made whole.
  virtual int act_as(uint32_t user, uint32_t group) = 0;
  // The user's primary group (from the user database) and every group the user is a member of;
  // -ENOENT when the system has no entry for the user, -ENOSYS where it has no such ids.
  virtual int user_groups(uint32_t user, uint32_t& primary, std::vector<uint32_t>& groups) = 0;
  // Opens the directory at path for reading its identity and entering it; -ENOTDIR when the
  // path is no directory. Closed with close.
  virtual int open_directory(const std::string& path) = 0;
  // Makes the directory open as fd the one that bare names start from, for the rest of the
  // process, whatever its name leads to now.
  virtual int enter_directory(int fd) = 0;
  // The access ACL of the open file or directory in the system's own binary form (on Linux the
  // extended attribute system.posix_acl_access); empty when it has none beyond its mode bits,
  // or where the file system has no ACLs.
  virtual int access_acl(int fd, std::string& bytes) = 0;
  // What the symbolic link at path names; -ENOSYS where the system gives no such links.
  virtual int read_link(const std::string& path, std::string& target) = 0;
  // Opens what two runs in the current directory take turns at: on POSIX the lock file of that
  // name, never through a link, made (mode 0600) when `create` and it is not there, and refused
  // (-ENOENT) when it is not there otherwise; on Windows the directory's own handle, whose mutex
  // lock_exclusive takes, the name unused.
  virtual int open_lock(const std::string& name, bool create) = 0;
};

// The operating system's own file calls: POSIX on Linux (files_posix.cpp), the Win32 API on
// Windows (files_win.cpp). The build compiles the one for its platform.
class NativeFileSystem final : public FileSystem {
 public:
  int open(const std::string& path, int flags, unsigned mode) override;
  int64_t pread(int fd, void* buf, std::size_t n, int64_t offset) override;
  int64_t pwrite(int fd, const void* buf, std::size_t n, int64_t offset) override;
  int fstat(int fd, FileInfo& info) override;
  int stat(const std::string& path, FileInfo& info) override;
  int lstat(const std::string& path, FileInfo& info) override;
  int fchmod(int fd, uint32_t permissions) override;
  int fchown(int fd, uint32_t owner, uint32_t group) override;
  int truncate(int fd, int64_t length) override;
  int sync(int fd) override;
  int sync_data(int fd) override;
  int sync_directory(const std::string& path) override;
  int prefetch(int fd, int64_t offset, int64_t length) override;
  int close(int fd) override;
  int unlink(const std::string& path) override;
  int rename(const std::string& from, const std::string& to) override;
  int list_directory(const std::string& path, std::vector<std::string>& names) override;
  int lock_exclusive(int fd, int64_t wait_ms) override;
  long lock_holder(int fd) override;
  int current_directory(std::string& path) override;
  int access(const std::string& path, int wanted) override;
  int change_directory(const std::string& path) override;
  int process_user(uint32_t& user, uint32_t& group) override;
  std::string user_name(uint32_t user) override;
  int act_as(uint32_t user, uint32_t group) override;
  int user_groups(uint32_t user, uint32_t& primary, std::vector<uint32_t>& groups) override;
  int open_directory(const std::string& path) override;
  int enter_directory(int fd) override;
  int access_acl(int fd, std::string& bytes) override;
  int read_link(const std::string& path, std::string& target) override;
  int open_lock(const std::string& name, bool create) override;
};

// The error number for a failed call's errno; not_found is the number for ENOENT.
int error_for_errno(int errno_value, int not_found);

// What the system says of a failed call's errno, in its own words: strerror on POSIX; on
// Windows the message of the system's own error code that the file layer last met for it.
std::string system_words(int errno_value);

// The directory a drive letter stands for when no TWINEX_DRIVE_X variable names one: the drive
// itself on Windows ("C:/" for C:\BBS, "C:." for C:BBS), none on Linux.
std::optional<std::string> native_drive(char letter, bool from_root);

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> process_environment(const std::string& name);

struct ResolvedName {
  std::string path;    // the path to hand to the file system
  bool found = false;  // an entry of that name (in any letter case) exists
  FileInfo info;       // what that entry is, as the lookup saw it
};

// Resolves a bare name in the current directory or a host path ("C:\HOST\MAIL.DAT", "\DATA\X",
// "/srv/host/MAIL.DAT"): each component matched exactly first, then case-insensitively, the first
// match in sorted order winning. A drive letter X: stands for the directory in TWINEX_DRIVE_X,
// or on Windows, without that variable, for the drive itself.
// Raises 76 for a missing directory or drive, 52 for an empty name, and the mapped error when a
// directory cannot be read: an unreadable directory never passes for a missing file.
ResolvedName resolve_name(FileSystem& fs, const Text& name, const EnvLookup& env);

}  // namespace twinex
