/*
 * Turns a file name as the host writes it into a path the system can open, and a failed call's
 * errno into the run's error number. A lookup settles the starting directory from a drive letter
 * or leading slash, then walks the components in order, each searched for in the directory the one
 * before it led to. Failures leave as exceptions that carry the real path and, when a variable
 * supplied the drive, a note naming it. A missing last component is no failure but an ordinary
 * result.
 */
#include "prim/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "prim/error.hpp"

namespace twinex {

// Takes the positive errno, so callers negate a FileSystem result first. ENOENT alone depends on
// the caller: a missing entry gives 53 and a missing directory 76. A value not listed, such as
// EIO, becomes 57.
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
    case ELOOP:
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

// An unset variable gives nullopt and one set to nothing gives an empty string; starting_directory
// words its error by that difference.
std::optional<std::string> process_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

// Folds ASCII letters only, whatever the locale; bytes outside a-z must match exactly.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Paths are joined as the system writes them, so that the operator reads them so.
#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// An empty dir stands for the current directory, so the name stays relative. No second separator
// is added after one already there: "/" and "srv" give "/srv".
std::string child(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  const char last = dir.back();
  return last == '/' || last == '\\' || last == ':' ? dir + name : dir + kSeparator + name;
}

struct Entry {
  std::string name;
  FileInfo info;
};

[[noreturn]] void fail_lookup(int rc, int not_found, const std::string& path,
                              const std::string& note) {
  refuse(error_for_errno(-rc, not_found), "find", path, system_words(-rc) + note);
}

// The entry of dir that stands for name: exact first, then the first case-blind match in sorted
// order. Returns nullopt when there is none; raises when the directory cannot be searched.
std::optional<Entry> find_entry(FileSystem& fs, const std::string& dir, const std::string& name,
                                const std::string& note) {
  Entry entry{name, {}};
  const int rc = fs.stat(child(dir, name), entry.info);
  if (rc == 0) {
    // A system that ignores case may have matched another spelling; the directory's own is kept.
    if (!entry.info.entry_name.empty()) entry.name = entry.info.entry_name;
    return entry;
  }
  // Only a plain "not there" goes on to the case-blind search; any other failure is raised, so
  // that it cannot pass for a missing file.
  if (rc != -ENOENT) fail_lookup(rc, err::kFileNotFound, child(dir, name), note);
  std::vector<std::string> names;
  const std::string listed_dir = dir.empty() ? "." : dir;
  const int listed = fs.list_directory(listed_dir, names);
  if (listed < 0) fail_lookup(listed, err::kPathNotFound, listed_dir, note);
  // Directories list in no fixed order. Sorting by byte makes the choice repeatable, capitals
  // first: MAIL.DAT wins over Mail.dat.
  std::sort(names.begin(), names.end());
  for (const std::string& candidate : names) {
    if (!same_ignoring_case(candidate, name)) continue;
    entry.name = candidate;
    const int seen = fs.stat(child(dir, candidate), entry.info);
    if (seen == -ENOENT) return std::nullopt;  // gone since the listing
    if (seen < 0) fail_lookup(seen, err::kFileNotFound, child(dir, candidate), note);
    return entry;
  }
  return std::nullopt;
}

// Either slash separates, and empty pieces are dropped: "\DATA\\X" gives DATA and X, and "/" gives
// nothing.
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

// The directory a host path starts in: a drive's directory, the root, or the current directory;
// and, for a drive, the note that tells the operator where the directory came from.
struct Start {
  std::string dir;
  std::string note;  // " (TWINEX_DRIVE_C=/srv)"
};

// Cuts the drive prefix off the caller's path. With TWINEX_DRIVE_C=/srv, "c:\HOST\MAIL.DAT" starts
// in /srv and leaves "\HOST\MAIL.DAT" to be split.
Start starting_directory(std::string_view& path, const EnvLookup& env) {
  if (path.size() >= 2 && path[1] == ':') {
    const char letter = path[0];
    const bool is_letter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
    if (!is_letter) {
      refuse(err::kBadFileName, "find", path,
             "'" + std::string(path.substr(0, 2)) + "' is no drive");
    }
    const char drive = letter >= 'a' ? static_cast<char>(letter - 32) : letter;
    const std::string variable = std::string("TWINEX_DRIVE_") + drive;
    const auto dir = env(variable);
    path.remove_prefix(2);
    if (!dir || dir->empty()) {
      const bool from_root = !path.empty() && (path[0] == '/' || path[0] == '\\');
      if (auto native = native_drive(drive, from_root)) return Start{*native, ""};
      raise_error(err::kPathNotFound, "drive " + std::string(1, drive) + ": " + variable +
                                          (dir ? " is empty" : " is not set"));
    }
    return Start{*dir, " (" + variable + "=" + *dir + ")"};
  }
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return Start{"/", ""};
  return Start{"", ""};
}

// A directory of the path is missing (ENOENT) or is something else (ENOTDIR).
[[noreturn]] void no_directory(const std::string& path, bool missing, const std::string& note) {
  refuse(err::kPathNotFound, "find", path, system_words(missing ? ENOENT : ENOTDIR) + note);
}

}  // namespace

ResolvedName resolve_name(FileSystem& fs, const Text& name, const EnvLookup& env) {
  if (name.empty()) refuse(err::kBadFileNumber, "find", "", "the file name is empty");
  std::string_view path = name.view();
  // The system's calls stop at a NUL, so the rest of the name would be lost silently.
  if (path.find('\0') != std::string_view::npos) {
    refuse(err::kBadFileName, "find", "", "the file name holds a NUL byte");
  }
  // Must come before the split, which would otherwise take "C:" for a component.
  const Start start = starting_directory(path, env);
  std::string dir = start.dir;
  const std::vector<std::string> parts = split_components(path);
  // A name such as "C:\" ends here; the code below relies on at least one component.
  if (parts.empty()) refuse(err::kBadFileName, "find", std::string(name.view()), "names no file");
  if (!dir.empty()) {
    FileInfo info;
    const int rc = fs.stat(dir, info);
    if (rc != 0 || !info.is_directory) no_directory(dir, rc != 0, start.note);
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto entry = find_entry(fs, dir, parts[i], start.note);
    if (!entry || !entry->info.is_directory) {
      no_directory(child(dir, entry ? entry->name : parts[i]), !entry, start.note);
    }
    // Goes on with the spelling found on disk, not the one asked for.
    dir = child(dir, entry->name);
  }
  const auto entry = find_entry(fs, dir, parts.back(), start.note);
  // The path keeps the requested spelling, under the directories as found.
  if (!entry) return ResolvedName{child(dir, parts.back()), false, {}};
  return ResolvedName{child(dir, entry->name), true, entry->info};
}

}  // namespace twinex
