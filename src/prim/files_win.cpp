// The file-system seam on Windows. Files are opened with CreateFileW, never through the C
// runtime: binary (no CR LF translation, no Ctrl-Z end), and shared for reading, writing and
// deleting, so that the host and the other programs beside it keep their access to the files
// while a run has them open. Reads and writes name their offset; a failed call's GetLastError
// becomes an errno value, so that error_for_errno gives the run's error numbers on both
// platforms.
#include "prim/files_win.hpp"

#include <windows.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "prim/files.hpp"

namespace twinex {

int errno_for_system_error(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return ENOENT;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_DRIVE_LOCKED:
    case ERROR_BUSY:
    case ERROR_USER_MAPPED_FILE:
      return EBUSY;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

namespace {
bool is_ascii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
}  // namespace

std::wstring wide_name(std::string_view bytes) {
  std::wstring wide;
  if (is_ascii(bytes)) {
    wide.reserve(bytes.size());
    for (const char c : bytes) wide.push_back(static_cast<wchar_t>(c));
    return wide;
  }
  const int length = static_cast<int>(bytes.size());
  const int needed = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), length, nullptr, 0);
  if (needed <= 0) return wide;
  wide.resize(static_cast<std::size_t>(needed));
  ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), length, wide.data(), needed);
  return wide;
}

std::string narrow_name(std::wstring_view wide) {
  std::string bytes;
  if (std::all_of(wide.begin(), wide.end(), [](wchar_t c) { return c < 0x80; })) {
    bytes.reserve(wide.size());
    for (const wchar_t c : wide) bytes.push_back(static_cast<char>(c));
    return bytes;
  }
  const int length = static_cast<int>(wide.size());
  const int needed =
      ::WideCharToMultiByte(CP_ACP, 0, wide.data(), length, nullptr, 0, "?", nullptr);
  if (needed <= 0) return bytes;
  bytes.resize(static_cast<std::size_t>(needed));
  ::WideCharToMultiByte(CP_ACP, 0, wide.data(), length, bytes.data(), needed, "?", nullptr);
  return bytes;
}

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kMaxTransfer = 1u << 30;
// A replace that finds its target held open by another program (a virus scanner, a backup, the
// host reading it) is tried again for about a second before it fails as a sharing violation. The
// system says "access denied" for such a target; a target that is read-only or a directory is
// refused at once.
constexpr int kReplaceTries = 20;
constexpr DWORD kReplacePauseMs = 50;
// A file's byte-range lock is tried this often; a stop request ends the wait at once.
constexpr DWORD kLockPollMs = 20;
// The byte that is locked lies far past any data, so that the lock never stands in the way of a
// read of the file.
constexpr uint64_t kLockByte = uint64_t{1} << 62;

// A path for the system's calls. Both separators mean the same to Windows, but Wine takes a
// path that starts with a slash for a path of the Unix host, so every slash is made a backslash.
std::wstring native_path(const std::string& path) {
  std::wstring wide = wide_name(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  return wide;
}

// The system's own code of the last failure met for each errno value, so that the operator
// reads the system's message for it rather than the words of the errno it was mapped to.
struct LastFailure {
  int errno_value = 0;
  DWORD code = 0;
};
thread_local LastFailure g_last_failure;

int failed_with(DWORD code) {
  const int errno_value = errno_for_system_error(code);
  g_last_failure = LastFailure{errno_value, code};
  return -errno_value;
}

int system_error() {
  return failed_with(::GetLastError());
}

// A system code that stands for an errno value the program raises itself.
DWORD code_for(int errno_value) {
  switch (errno_value) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EBUSY:
      return ERROR_SHARING_VIOLATION;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case EMFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EINVAL:
      return ERROR_INVALID_NAME;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case EIO:
      return ERROR_GEN_FAILURE;
    default:
      return 0;
  }
}

std::string message_of(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string words = length > 0 ? narrow_name(std::wstring_view(text, length)) : std::string();
  if (text != nullptr) ::LocalFree(text);
  // The message table ends its texts with a full stop and a line break.
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                            words.back() == '.')) {
    words.pop_back();
  }
  return words;
}

// An open file or directory. Descriptors are small numbers shared by every NativeFileSystem of
// the process, as POSIX descriptors are.
struct Slot {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool directory = false;
  bool writable = false;
  HANDLE lock = nullptr;  // a directory's mutex, once its lock is asked for
  bool lock_held = false;
};

class Descriptors {
 public:
  int add(const Slot& slot) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto free = std::find_if(slots_.begin(), slots_.end(), [](const auto& s) { return !s; });
    if (free == slots_.end()) free = slots_.insert(slots_.end(), std::nullopt);
    *free = slot;
    return kFirst + static_cast<int>(free - slots_.begin());
  }
  std::optional<Slot> get(int fd) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto* slot = find(fd);
    return slot != nullptr ? std::optional<Slot>(*slot) : std::nullopt;
  }
  void set_lock(int fd, HANDLE lock, bool held) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (auto* slot = find(fd)) {
      slot->lock = lock;
      slot->lock_held = held;
    }
  }
  std::optional<Slot> take(int fd) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto* slot = find(fd);
    if (slot == nullptr) return std::nullopt;
    const Slot taken = *slot;
    slots_[static_cast<std::size_t>(fd - kFirst)].reset();
    return taken;
  }

 private:
  static constexpr int kFirst = 3;  // after standard input, output and error
  Slot* find(int fd) {
    if (fd < kFirst || static_cast<std::size_t>(fd - kFirst) >= slots_.size()) return nullptr;
    auto& slot = slots_[static_cast<std::size_t>(fd - kFirst)];
    return slot ? &*slot : nullptr;
  }
  std::mutex mutex_;
  std::vector<std::optional<Slot>> slots_;
};

Descriptors& descriptors() {
  static Descriptors table;
  return table;
}

OVERLAPPED at_offset(uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

void fill(const BY_HANDLE_FILE_INFORMATION& found, FileInfo& info) {
  const DWORD attributes = found.dwFileAttributes;
  info.is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.is_regular = !info.is_directory && (attributes & FILE_ATTRIBUTE_DEVICE) == 0;
  info.read_only = !info.is_directory && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  info.size = static_cast<int64_t>((uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow);
  info.volume = found.dwVolumeSerialNumber;
  info.file_id = (uint64_t{found.nFileIndexHigh} << 32) | found.nFileIndexLow;
  info.permissions = info.read_only ? 0444 : 0666;
  info.links = found.nNumberOfLinks;
}

// A console, a pipe or another device (NUL, COM1) is described as no file at all: it has none of
// a file's information, and only a file on a disk is a regular file.
int describe(HANDLE handle, FileInfo& info) {
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    info = FileInfo{};
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION found{};
  if (!::GetFileInformationByHandle(handle, &found)) return system_error();
  fill(found, info);
  return 0;
}

// A symbolic link, a junction or another reparse point that stands for another name. Other
// reparse points (a file kept in the cloud, a deduplicated one) are the file itself.
bool is_name_surrogate(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         IsReparseTagNameSurrogate(tag.ReparseTag);
}

bool has_nul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

bool is_directory_path(const std::wstring& name) {
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The last part of a path when it is an ordinary name that a directory search can find.
std::optional<std::wstring> entry_part(const std::wstring& path) {
  const std::size_t cut = path.find_last_of(L"/\\:");
  const std::wstring last = cut == std::wstring::npos ? path : path.substr(cut + 1);
  if (last.empty() || last == L"." || last == L".." ||
      last.find_first_of(L"*?") != std::wstring::npos) {
    return std::nullopt;
  }
  return last;
}

// The name the directory holds for path, in the letter case it was given when it was made.
std::string on_disk_name(const std::wstring& path) {
  if (!entry_part(path)) return {};
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return {};
  ::FindClose(search);
  return narrow_name(found.cFileName);
}

int lock_byte_range(HANDLE file, int64_t wait_ms) {
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(wait_ms < 0 ? 0 : wait_ms);
  for (;;) {
    OVERLAPPED at = at_offset(kLockByte);
    if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      return 0;
    }
    const DWORD failure = ::GetLastError();
    if (failure != ERROR_LOCK_VIOLATION && failure != ERROR_IO_PENDING) {
      return failed_with(failure);
    }
    if (wait_ms >= 0 && ::GetTickCount64() >= deadline) return -ETIMEDOUT;
    if (::SleepEx(kLockPollMs, TRUE) == WAIT_IO_COMPLETION) return -EINTR;
  }
}

std::wstring hex(uint64_t value) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring digits(16, L'0');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it, value >>= 4) {
    *it = kDigits[value & 0xF];
  }
  return digits;
}

// The mutex that stands for the directory open as handle, made or opened. Its security
// descriptor has no access list at all, which lets every user wait for it and release it: a run
// from a scheduler's account and one from the operator's session share it.
int directory_mutex(HANDLE directory, HANDLE& mutex) {
  FileInfo identity;
  const int seen = describe(directory, identity);
  if (seen != 0) return seen;
  const std::wstring name =
      L"Global\\twinex-directory-" + hex(identity.volume) + L"-" + hex(identity.file_id);
  SECURITY_DESCRIPTOR open_to_all{};
  open_to_all.Revision = SECURITY_DESCRIPTOR_REVISION;
  open_to_all.Control = SE_DACL_PRESENT;
  open_to_all.Dacl = nullptr;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &open_to_all, FALSE};
  mutex = ::CreateMutexW(&attributes, FALSE, name.c_str());
  if (mutex == nullptr && ::GetLastError() == ERROR_ACCESS_DENIED) {
    mutex = ::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
  }
  return mutex == nullptr ? system_error() : 0;
}

std::wstring inside(const std::wstring& dir, std::wstring_view name) {
  std::wstring path = dir;
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/' && path.back() != L':') {
    path.push_back(L'\\');
  }
  path.append(name);
  return path;
}

bool unwritable(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0;
}

}  // namespace

int NativeFileSystem::open(const std::string& path, int flags, unsigned mode) {
  if (has_nul(path)) return -EINVAL;
  const std::wstring name = native_path(path);
  DWORD access = GENERIC_READ;
  if ((flags & O_ACCMODE) == O_WRONLY) access = GENERIC_WRITE;
  if ((flags & O_ACCMODE) == O_RDWR) access = GENERIC_READ | GENERIC_WRITE;
  const bool writable = (access & GENERIC_WRITE) != 0;
  const bool directory = is_directory_path(name);
  if (directory && writable) return -EISDIR;
  DWORD disposition = OPEN_EXISTING;
  if ((flags & O_CREAT) != 0) disposition = (flags & O_EXCL) != 0 ? CREATE_NEW : OPEN_ALWAYS;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  if ((flags & O_CREAT) != 0 && (mode & 0222) == 0) attributes = FILE_ATTRIBUTE_READONLY;
  // A directory opens only with backup semantics; it is asked for only then, so that it never
  // lends a file's open the backup privilege.
  if (directory) attributes |= FILE_FLAG_BACKUP_SEMANTICS;
  // Not followed: the name itself is opened, and refused when it stands for another name, before
  // anything is truncated. A reparse point of another kind is opened again as the file it is.
  const bool no_follow = (flags & kOpenNoFollow) != 0;
  HANDLE handle =
      ::CreateFileW(name.c_str(), access, kShareAll, nullptr, disposition,
                    attributes | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
  if (handle == INVALID_HANDLE_VALUE) return system_error();
  if (no_follow) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      ::CloseHandle(handle);
      if (IsReparseTagNameSurrogate(tag.ReparseTag)) return -ELOOP;
      handle = ::CreateFileW(name.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, attributes,
                             nullptr);
      if (handle == INVALID_HANDLE_VALUE) return system_error();
    }
  }
  if ((flags & O_TRUNC) != 0 && writable) {
    FILE_END_OF_FILE_INFO end{};
    if (!::SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end)) {
      const int failure = system_error();
      ::CloseHandle(handle);
      return failure;
    }
  }
  Slot slot;
  slot.handle = handle;
  slot.directory = directory;
  slot.writable = writable;
  return descriptors().add(slot);
}

int64_t NativeFileSystem::pread(int fd, void* buf, std::size_t n, int64_t offset) {
  const auto slot = descriptors().get(fd);
  if (!slot) return -EBADF;
  if (offset < 0) return -EINVAL;
  OVERLAPPED at = at_offset(static_cast<uint64_t>(offset));
  DWORD got = 0;
  const auto want = static_cast<DWORD>(std::min<std::size_t>(n, kMaxTransfer));
  if (!::ReadFile(slot->handle, buf, want, &got, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return system_error();
  }
  return static_cast<int64_t>(got);
}

int64_t NativeFileSystem::pwrite(int fd, const void* buf, std::size_t n, int64_t offset) {
  const auto slot = descriptors().get(fd);
  if (!slot) return -EBADF;
  if (offset < 0) return -EINVAL;
  OVERLAPPED at = at_offset(static_cast<uint64_t>(offset));
  DWORD put = 0;
  const auto want = static_cast<DWORD>(std::min<std::size_t>(n, kMaxTransfer));
  if (!::WriteFile(slot->handle, buf, want, &put, &at)) return system_error();
  return static_cast<int64_t>(put);
}

int NativeFileSystem::fstat(int fd, FileInfo& info) {
  const auto slot = descriptors().get(fd);
  if (!slot) return -EBADF;
  return describe(slot->handle, info);
}

int NativeFileSystem::stat(const std::string& path, FileInfo& info) {
  if (has_nul(path)) return -EINVAL;
  const std::wstring name = native_path(path);
  // Reading attributes only: such an open takes no part in sharing, so a file that another
  // program holds without sharing is still seen.
  const HANDLE handle = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return system_error();
  const int rc = describe(handle, info);
  ::CloseHandle(handle);
  if (rc == 0) info.entry_name = on_disk_name(name);
  return rc;
}

int NativeFileSystem::lstat(const std::string& path, FileInfo& info) {
  if (has_nul(path)) return -EINVAL;
  const std::wstring name = native_path(path);
  const HANDLE handle =
      ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return system_error();
  const int rc = describe(handle, info);
  if (rc == 0 && is_name_surrogate(handle)) {
    info.is_symlink = true;
    info.is_regular = false;
    info.is_directory = false;
  }
  ::CloseHandle(handle);
  if (rc == 0) info.entry_name = on_disk_name(name);
  return rc;
}

// A file made here takes its access from the directory it is made in; there are no permission
// bits or owners of this kind to carry over.
int NativeFileSystem::fchmod(int fd, uint32_t) {
  return descriptors().get(fd) ? 0 : -EBADF;
}

int NativeFileSystem::fchown(int fd, uint32_t, uint32_t) {
  return descriptors().get(fd) ? 0 : -EBADF;
}

int NativeFileSystem::truncate(int fd, int64_t length) {
  const auto slot = descriptors().get(fd);
  if (!slot) return -EBADF;
  if (length < 0) return -EINVAL;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = length;
  if (!::SetFileInformationByHandle(slot->handle, FileEndOfFileInfo, &end, sizeof end)) {
    return system_error();
  }
  return 0;
}

int NativeFileSystem::sync(int fd) {
  const auto slot = descriptors().get(fd);
  if (!slot) return -EBADF;
  if (!slot->writable) return 0;  // nothing written through this handle to flush
  return ::FlushFileBuffers(slot->handle) ? 0 : system_error();
}

// Windows flushes a file's data and its metadata in one call; there is no lighter one.
int NativeFileSystem::sync_data(int fd) {
  return sync(fd);
}

// Windows has no call that an ordinary user may make to flush a directory's entries; the names
// this program changes are changed by MoveFileExW with MOVEFILE_WRITE_THROUGH, which returns only
// once the move is on the disk. What is left to do is to make sure that the directory is there.
int NativeFileSystem::sync_directory(const std::string& path) {
  if (has_nul(path)) return -EINVAL;
  const HANDLE handle = ::CreateFileW(native_path(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return system_error();
  ::CloseHandle(handle);
  return 0;
}

int NativeFileSystem::prefetch(int fd, int64_t, int64_t) {
  // The system reads ahead on its own for a file read in order; there is no advice to give.
  return descriptors().get(fd) ? 0 : -EBADF;
}

int NativeFileSystem::close(int fd) {
  const auto slot = descriptors().take(fd);
  if (!slot) return -EBADF;
  if (slot->lock != nullptr) {
    if (slot->lock_held) ::ReleaseMutex(slot->lock);
    ::CloseHandle(slot->lock);
  }
  return ::CloseHandle(slot->handle) ? 0 : system_error();
}

int NativeFileSystem::unlink(const std::string& path) {
  if (has_nul(path)) return -EINVAL;
  return ::DeleteFileW(native_path(path).c_str()) ? 0 : system_error();
}

int NativeFileSystem::rename(const std::string& from, const std::string& to) {
  if (has_nul(from) || has_nul(to)) return -EINVAL;
  const std::wstring source = native_path(from);
  const std::wstring target = native_path(to);
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(source.c_str(), target.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return 0;
    }
    const DWORD failure = ::GetLastError();
    const bool held = failure == ERROR_SHARING_VIOLATION || failure == ERROR_LOCK_VIOLATION ||
                      (failure == ERROR_ACCESS_DENIED && !unwritable(target));
    if (!held) return failed_with(failure);
    if (attempt == kReplaceTries) return -EBUSY;  // still in another program's hands: 70
    ::Sleep(kReplacePauseMs);
  }
}

int NativeFileSystem::list_directory(const std::string& path, std::vector<std::string>& names) {
  if (has_nul(path)) return -EINVAL;
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = inside(native_path(path), L"*");
  const HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
  names.clear();
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD failure = ::GetLastError();
    return failure == ERROR_FILE_NOT_FOUND ? 0 : failed_with(failure);
  }
  // Out of memory for the names closes the search again and fails the call with ENOMEM.
  try {
    do {
      names.push_back(narrow_name(found.cFileName));
    } while (::FindNextFileW(search, &found));
  } catch (const std::bad_alloc&) {
    ::FindClose(search);
    return -ENOMEM;
  }
  const DWORD failure = ::GetLastError();
  ::FindClose(search);
  return failure == ERROR_NO_MORE_FILES ? 0 : failed_with(failure);
}

// Two runs in one directory take turns at a mutex named for the directory's identity (volume
// serial number and file index, so that every spelling of the directory names the same mutex),
// in the Global namespace that every session of the machine shares, open to every user. It
// leaves nothing in the host's directory, and a run that dies gives it up to the next one (an
// abandoned mutex is had at once). A file other than a directory gets a byte-range lock instead.
// Either wait is alertable: the stop handler queues a call to this thread, which ends the wait
// as a signal ends a POSIX one (-EINTR).
int NativeFileSystem::lock_exclusive(int fd, int64_t wait_ms) {
  const auto slot = descriptors().get(fd);
  if (!slot) return -EBADF;
  if (!slot->directory) return lock_byte_range(slot->handle, wait_ms);
  HANDLE mutex = slot->lock;
  if (mutex == nullptr) {
    const int made = directory_mutex(slot->handle, mutex);
    if (made != 0) return made;
    descriptors().set_lock(fd, mutex, false);
  }
  const DWORD wait = wait_ms < 0 ? INFINITE : static_cast<DWORD>(wait_ms);
  switch (::WaitForSingleObjectEx(mutex, wait, TRUE)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
      descriptors().set_lock(fd, mutex, true);
      return 0;
    case WAIT_IO_COMPLETION:
      return -EINTR;
    case WAIT_TIMEOUT:
      return -ETIMEDOUT;
    default:
      return system_error();
  }
}

// A mutex does not tell who holds it.
long NativeFileSystem::lock_holder(int fd) {
  return descriptors().get(fd) ? 0 : -EBADF;
}

int NativeFileSystem::current_directory(std::string& path) {
  const DWORD needed = ::GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return system_error();
  std::wstring wide(needed, L'\0');
  const DWORD length = ::GetCurrentDirectoryW(needed, wide.data());
  if (length == 0 || length >= needed) return system_error();
  wide.resize(length);
  path = narrow_name(wide);
  return 0;
}

std::string system_words(int errno_value) {
  const DWORD code =
      g_last_failure.errno_value == errno_value ? g_last_failure.code : code_for(errno_value);
  std::string words = code != 0 ? message_of(code) : std::string();
  return words.empty() ? std::string(std::strerror(errno_value)) : words;
}

// Asked by opening the file or directory for that access and closing it again at once: an open
// that names an existing file and changes nothing, which the file's permissions, its read-only
// attribute and the programs holding it without sharing all answer as they would for the run.
int NativeFileSystem::access(const std::string& path, int wanted) {
  if (has_nul(path)) return -EINVAL;
  const std::wstring name = native_path(path);
  const bool directory = is_directory_path(name);
  DWORD rights = 0;
  if ((wanted & kMayRead) != 0) rights |= directory ? FILE_LIST_DIRECTORY : GENERIC_READ;
  if ((wanted & kMayWrite) != 0) rights |= directory ? FILE_ADD_FILE : GENERIC_WRITE;
  if (rights == 0) rights = FILE_READ_ATTRIBUTES;
  if (!directory && (wanted & kMayWrite) != 0) {
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      return -EACCES;
    }
  }
  const HANDLE handle =
      ::CreateFileW(name.c_str(), rights, kShareAll, nullptr, OPEN_EXISTING,
                    directory ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return system_error();
  ::CloseHandle(handle);
  return 0;
}

int NativeFileSystem::change_directory(const std::string& path) {
  if (has_nul(path)) return -EINVAL;
  return ::SetCurrentDirectoryW(native_path(path).c_str()) ? 0 : system_error();
}

// A Windows account is no number, and a program cannot take another one's place without its
// password: a run acts as the account that started it.
int NativeFileSystem::process_user(uint32_t&, uint32_t&) {
  return -ENOSYS;
}

std::string NativeFileSystem::user_name(uint32_t) {
  return {};
}

int NativeFileSystem::act_as(uint32_t, uint32_t) {
  return -ENOSYS;
}

int NativeFileSystem::user_groups(uint32_t, uint32_t&, std::vector<uint32_t>&) {
  return -ENOSYS;
}

int NativeFileSystem::open_directory(const std::string& path) {
  if (has_nul(path)) return -EINVAL;
  const std::wstring name = native_path(path);
  const HANDLE handle =
      ::CreateFileW(name.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return system_error();
  BY_HANDLE_FILE_INFORMATION found{};
  if (!::GetFileInformationByHandle(handle, &found) ||
      (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::CloseHandle(handle);
    return -ENOTDIR;
  }
  Slot slot;
  slot.handle = handle;
  slot.directory = true;
  return descriptors().add(slot);
}

// Windows enters a directory by name only: the name the open handle has now, which follows the
// directory wherever it was moved.
int NativeFileSystem::enter_directory(int fd) {
  const auto slot = descriptors().get(fd);
  if (!slot) return -EBADF;
  const DWORD needed = ::GetFinalPathNameByHandleW(slot->handle, nullptr, 0, FILE_NAME_NORMALIZED);
  if (needed == 0) return system_error();
  std::wstring wide(needed, L'\0');
  const DWORD length =
      ::GetFinalPathNameByHandleW(slot->handle, wide.data(), needed, FILE_NAME_NORMALIZED);
  if (length == 0 || length >= needed) return system_error();
  wide.resize(length);
  // "\\?\C:\BBS" is given as "C:\BBS", the form every caller of the current directory knows.
  const std::wstring_view kLong = L"\\\\?\\";
  if (wide.size() > kLong.size() + 1 && wide.compare(0, kLong.size(), kLong) == 0 &&
      wide[kLong.size() + 1] == L':') {
    wide.erase(0, kLong.size());
  }
  return ::SetCurrentDirectoryW(wide.c_str()) ? 0 : system_error();
}

// Access on Windows is the file's security descriptor, which the system itself applies.
int NativeFileSystem::access_acl(int fd, std::string& bytes) {
  bytes.clear();
  return descriptors().get(fd) ? 0 : -EBADF;
}

int NativeFileSystem::read_link(const std::string&, std::string&) {
  return -ENOSYS;
}

// The directory's mutex: it leaves nothing in the host's directory.
int NativeFileSystem::open_lock(const std::string&, bool) {
  return open_directory(".");
}

std::optional<std::string> native_drive(char letter, bool from_root) {
  const std::string drive{letter, ':'};
  return from_root ? drive + "\\" : drive + ".";
}

}  // namespace twinex
