/*
 * Decides who other than a given user and root could write an open file, and whether someone other
 * than root could change where a path leads. The first question is answered from owner, then ACL,
 * then mode bits, the ACL bytes being parsed before they are judged. The second walks the path one
 * component at a time, following symbolic links by hand, and puts the first question to each
 * directory it passes with root as the user. Both give a phrase for a message, or nullopt when
 * they have nobody to name.
 */
#include "prim/trust.hpp"

#include <algorithm>
#include <deque>

namespace twinex {

namespace {
constexpr uint32_t kAclVersion = 2;
constexpr std::size_t kAclHeader = 4;
constexpr std::size_t kAclEntrySize = 8;
// Tested in one entry's own rwx digit: 6 (rw) has it, 5 (rx) has not.
constexpr uint16_t kWrite = 2;
constexpr uint32_t kGroupWrite = 0020;
constexpr uint32_t kOthersWrite = 0002;
// As many links as the system itself follows in one path before it gives up.
constexpr int kMostLinks = 40;

// Goes from the highest byte down, so the bytes 34 12 (hex) give 0x12, then 0x1234. The caller
// makes sure that at + size lies within bytes.
uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t size) {
  uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// A number that matches no case falls out of the switch to false; parse_acl then refuses the whole
// list instead of skipping an entry it cannot judge.
bool known_tag(uint16_t tag) {
  switch (static_cast<AclEntry::Tag>(tag)) {
    case AclEntry::Tag::kOwner:
    case AclEntry::Tag::kUser:
    case AclEntry::Tag::kOwningGroup:
    case AclEntry::Tag::kGroup:
    case AclEntry::Tag::kMask:
    case AclEntry::Tag::kOthers:
      return true;
  }
  return false;
}

std::string group_shown(uint32_t group) {
  return "the members of group " + std::to_string(group);
}

// Who other than user and root the entries let write, the mask limiting every entry but the
// owner's and the others'.
std::optional<std::string> acl_writer(FileSystem& fs, const std::vector<AclEntry>& entries,
                                      const FileInfo& info, uint32_t user) {
  // All three bits set, so that a list without a mask entry limits nothing.
  uint16_t mask = 07;
  // The mask is looked for in a pass of its own, since it may stand after the entries it limits. A
  // user entry of 6 under a mask of 4 does not write.
  for (const AclEntry& e : entries) {
    if (e.tag == AclEntry::Tag::kMask) mask = e.permissions;
  }
  for (const AclEntry& e : entries) {
    const bool writes = (e.permissions & kWrite) != 0;
    const bool masked_writes = writes && (mask & kWrite) != 0;
    switch (e.tag) {
      case AclEntry::Tag::kUser:
        if (masked_writes && e.id != user && e.id != kRootUser) return user_shown(fs, e.id);
        break;
      case AclEntry::Tag::kOwningGroup:
        // The owning group's number comes from the file's own information, not from the entry's
        // id.
        if (masked_writes) return group_shown(info.group);
        break;
      case AclEntry::Tag::kGroup:
        if (masked_writes) return group_shown(e.id);
        break;
      case AclEntry::Tag::kOthers:
        if (writes) return std::string("every user");
        break;
      case AclEntry::Tag::kOwner:
      case AclEntry::Tag::kMask:
        break;
    }
  }
  return std::nullopt;
}

// Empty parts and "." are dropped, so "/a//./b/" gives a, b. A ".." is kept: what it leads to is
// known only once the links before it have been followed.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string joined(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

// The parent of "/a/b" is "/a"; that of "/a" and of "/" itself is "/", so a ".." at the root stays
// there.
std::string parent_of(const std::string& directory) {
  const std::size_t slash = directory.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : directory.substr(0, slash);
}

// A directory on the way, and who other than root could change the entries it holds.
struct Passed {
  std::string path;
  std::optional<std::string> changed_by;  // "belongs to ...", "may be written by ..."
  bool sticky = false;
};

// Judged with root as the user, so even a directory of the user running this counts as changeable.
// A directory that cannot be opened or examined is marked as changeable too, never passed over.
Passed look_at_directory(FileSystem& fs, const std::string& path) {
  Passed passed{path, std::nullopt, false};
  const int fd = fs.open_directory(path);
  if (fd < 0) {
    passed.changed_by = "cannot be looked at (" + system_words(-fd) + ")";
    return passed;
  }
  FileInfo info;
  const int rc = fs.fstat(fd, info);
  if (rc != 0) {
    passed.changed_by = "cannot be looked at (" + system_words(-rc) + ")";
  } else if (info.owner != kRootUser) {
    passed.changed_by = "belongs to " + user_shown(fs, info.owner);
  } else if (const auto writer = other_writer(fs, fd, info, kRootUser)) {
    passed.changed_by = "may be written by " + *writer;
  }
  passed.sticky = info.sticky;
  fs.close(fd);
  return passed;
}

// An entry whose directory another user may write could be renamed, removed or put there by
// them. With the restricted deletion bit only the entry's owner may do so: a root-owned entry is
// safe there, and another user's entry is theirs to change.
std::optional<std::string> entry_refusal(FileSystem& fs, const Passed& in, const std::string& path,
                                         const FileInfo& entry) {
  constexpr std::string_view kLeads = ", who could change where the path leads";
  if (!in.changed_by) return std::nullopt;
  // Depends on the wording set in look_at_directory. Only the "may be written" case is eased by
  // the sticky bit: a directory's owner may rename or remove entries in spite of it.
  if (in.sticky && in.changed_by->starts_with("may be written")) {
    if (entry.owner == kRootUser) return std::nullopt;
    return path + " belongs to " + user_shown(fs, entry.owner) + std::string(kLeads);
  }
  return in.path + " " + *in.changed_by + std::string(kLeads);
}
}  // namespace

std::optional<std::vector<AclEntry>> parse_acl(std::string_view bytes) {
  // The header and then whole entries: 28 bytes hold 3 entries, 30 are refused. A header alone
  // gives an empty list, but no bytes at all give nullopt, so other_writer tests for that first.
  if (bytes.size() < kAclHeader || (bytes.size() - kAclHeader) % kAclEntrySize != 0) {
    return std::nullopt;
  }
  if (little_endian(bytes, 0, 4) != kAclVersion) return std::nullopt;
  std::vector<AclEntry> entries;
  for (std::size_t at = kAclHeader; at < bytes.size(); at += kAclEntrySize) {
    const auto tag = static_cast<uint16_t>(little_endian(bytes, at, 2));
    if (!known_tag(tag)) return std::nullopt;
    AclEntry entry;
    entry.tag = static_cast<AclEntry::Tag>(tag);
    entry.permissions = static_cast<uint16_t>(little_endian(bytes, at + 2, 2));
    entry.id = little_endian(bytes, at + 4, 4);
    entries.push_back(entry);
  }
  return entries;
}

std::string user_shown(FileSystem& fs, uint32_t user) {
  const std::string name = fs.user_name(user);
  const std::string id = "uid " + std::to_string(user);
  return name.empty() ? id : name + " (" + id + ")";
}

std::optional<std::string> other_writer(FileSystem& fs, int fd, const FileInfo& info,
                                        uint32_t user) {
  if (info.owner != user && info.owner != kRootUser) return user_shown(fs, info.owner);
  std::string bytes;
  // An ACL that cannot be read counts as letting someone else write.
  if (fs.access_acl(fd, bytes) != 0) return std::string("anyone its unreadable ACL lets write");
  if (!bytes.empty()) {
    const auto entries = parse_acl(bytes);
    if (!entries) return std::string("anyone its ACL, of a form not known here, lets write");
    // With an ACL present the mode bits are not consulted: their group digit then shows the mask,
    // not what the owning group may do.
    return acl_writer(fs, *entries, info, user);
  }
  if ((info.permissions & kOthersWrite) != 0) return std::string("every user");
  if ((info.permissions & kGroupWrite) != 0) return group_shown(info.group);
  return std::nullopt;
}

std::optional<std::string> path_changeable_by_another(FileSystem& fs, const std::string& path) {
  std::vector<std::string> parts = components(path);
  std::string start = "/";
  if (path.empty() || path.front() != '/') {
    // A bare name starts from the directory the run entered by its descriptor, which no name
    // can change; a name that climbs out of it is walked from the root.
    std::string here;
    const int rc = fs.current_directory(here);
    if (rc != 0) return "the current directory cannot be named (" + system_words(-rc) + ")";
    const bool climbs = std::find(parts.begin(), parts.end(), "..") != parts.end();
    if (climbs) {
      std::vector<std::string> whole = components(here);
      whole.insert(whole.end(), parts.begin(), parts.end());
      parts = std::move(whole);
    } else {
      start = here;
    }
  }
  // Components still to be walked; a link's target is put in at the front, ahead of what followed
  // the link.
  std::deque<std::string> left(parts.begin(), parts.end());
  Passed in = look_at_directory(fs, start);
  int links = 0;
  while (!left.empty()) {
    const std::string name = left.front();
    left.pop_front();
    // Cutting the last name off is enough here, because a followed link's own name never becomes
    // part of in.path.
    if (name == "..") {
      in = look_at_directory(fs, parent_of(in.path));
      continue;
    }
    const std::string next = joined(in.path, name);
    FileInfo entry;
    if (fs.lstat(next, entry) != 0) return std::nullopt;  // the open says what is missing
    if (auto refusal = entry_refusal(fs, in, next, entry)) return refusal;
    if (entry.is_symlink) {
      if (entry.owner != kRootUser) {
        return "the symbolic link " + next + " belongs to " + user_shown(fs, entry.owner) +
               ", who could change where the path leads";
      }
      std::string target;
      // The count also ends a loop: a link that names itself would otherwise refill the queue for
      // ever.
      if (++links > kMostLinks || fs.read_link(next, target) != 0) return std::nullopt;
      const std::vector<std::string> more = components(target);
      left.insert(left.begin(), more.begin(), more.end());
      // A relative target goes on from the directory that holds the link, so in changes only for
      // an absolute one.
      if (!target.empty() && target.front() == '/') in = look_at_directory(fs, "/");
      continue;
    }
    // The last component is judged only as an entry of its directory; who may write the thing
    // itself is for other_writer to tell.
    if (!entry.is_directory || left.empty()) return std::nullopt;
    in = look_at_directory(fs, next);
  }
  return std::nullopt;
}

}  // namespace twinex
