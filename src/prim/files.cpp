#include "prim/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "prim/error.hpp"

namespace twinex {

int error_for_errno(int errno_value, int not_found) {
  switch (errno_value) {
    case ENOENT:
      return not_found;
    case ENOTDIR:
      return err::kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return err::kAccessError;
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:
      return err::kPermissionDenied;
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
    case EFBIG:
      return err::kDiskFull;
    case EMFILE:
    case ENFILE:
      return err::kTooManyFiles;
    case ENAMETOOLONG:
    case EINVAL:
    case EILSEQ:
      return err::kBadFileName;
    case EEXIST:
      return err::kFileExists;
    case EBADF:
      return err::kBadFileMode;
    case ENOMEM:
      return err::kOutOfMemory;
    default:
      return err::kDeviceIo;
  }
}

std::optional<std::string> process_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string child(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

struct Entry {
  std::string name;
  FileInfo info;
};

// The entry of dir that stands for name: exact first, then the first case-blind match in sorted
// order. Returns nullopt when there is none; raises when the directory cannot be searched.
std::optional<Entry> find_entry(FileSystem& fs, const std::string& dir, const std::string& name) {
  Entry entry{name, {}};
  const int rc = fs.stat(child(dir, name), entry.info);
  if (rc == 0) {
    if (!entry.info.entry_name.empty()) entry.name = entry.info.entry_name;
    return entry;
  }
  if (rc != -ENOENT) raise_error(error_for_errno(-rc, err::kFileNotFound));
  std::vector<std::string> names;
  const int listed = fs.list_directory(dir.empty() ? "." : dir, names);
  if (listed < 0) raise_error(error_for_errno(-listed, err::kPathNotFound));
  std::sort(names.begin(), names.end());
  for (const std::string& candidate : names) {
    if (!same_ignoring_case(candidate, name)) continue;
    entry.name = candidate;
    const int seen = fs.stat(child(dir, candidate), entry.info);
    if (seen == -ENOENT) return std::nullopt;  // gone since the listing
    if (seen < 0) raise_error(error_for_errno(-seen, err::kFileNotFound));
    return entry;
  }
  return std::nullopt;
}

std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> parts;
  std::string current;
  for (const char c : path) {
    if (c == '/' || c == '\\') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) parts.push_back(current);
  return parts;
}

// The directory a host path starts in: a drive's directory, the root, or the current directory.
std::string starting_directory(std::string_view& path, const EnvLookup& env) {
  if (path.size() >= 2 && path[1] == ':') {
    const char letter = path[0];
    const bool is_letter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
    if (!is_letter) raise_error(err::kBadFileName);
    const char drive = letter >= 'a' ? static_cast<char>(letter - 32) : letter;
    auto dir = env(std::string("TWINEX_DRIVE_") + drive);
    path.remove_prefix(2);
    if (!dir || dir->empty()) {
      dir = native_drive(drive, !path.empty() && (path[0] == '/' || path[0] == '\\'));
    }
    if (!dir) raise_error(err::kPathNotFound);
    return *dir;
  }
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return "/";
  return "";
}

}  // namespace

ResolvedName resolve_name(FileSystem& fs, const Text& name, const EnvLookup& env) {
  if (name.empty()) raise_error(err::kBadFileNumber);
  std::string_view path = name.view();
  if (path.find('\0') != std::string_view::npos) raise_error(err::kBadFileName);
  std::string dir = starting_directory(path, env);
  const std::vector<std::string> parts = split_components(path);
  if (parts.empty()) raise_error(err::kBadFileName);
  if (!dir.empty()) {
    FileInfo info;
    if (fs.stat(dir, info) != 0 || !info.is_directory) raise_error(err::kPathNotFound);
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto entry = find_entry(fs, dir, parts[i]);
    if (!entry || !entry->info.is_directory) raise_error(err::kPathNotFound);
    dir = child(dir, entry->name);
  }
  const auto entry = find_entry(fs, dir, parts.back());
  if (!entry) return ResolvedName{child(dir, parts.back()), false, {}};
  return ResolvedName{child(dir, entry->name), true, entry->info};
}

}  // namespace twinex
