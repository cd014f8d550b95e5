// Who besides one user may change a file, a directory or the way a path leads to a file: the
// owner, the mode bits, the access ACL, and for a path every directory and symbolic link on it.
// A run started as root, or in a directory that others share, decides from these answers which
// of the files it is given it may use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prim/files.hpp"

namespace twinex {

inline constexpr uint32_t kRootUser = 0;

// One entry of an access ACL: whom it is for (the tag) and what it grants.
struct AclEntry {
  enum class Tag : uint16_t {
    kOwner = 0x01,
    kUser = 0x02,
    kOwningGroup = 0x04,
    kGroup = 0x08,
    kMask = 0x10,
    kOthers = 0x20,
  };
  Tag tag = Tag::kOthers;
  uint16_t permissions = 0;  // 4 read, 2 write, 1 search or execute
  uint32_t id = 0;           // the user or group of a kUser or kGroup entry
};

// The entries of an ACL in the system's binary form (Linux: a little-endian version 2 and eight
// bytes an entry); nothing when the bytes are not such an ACL.
std::optional<std::vector<AclEntry>> parse_acl(std::string_view bytes);

// "bbs (uid 1000)", or "uid 1000" for a user the system has no name for.
std::string user_shown(FileSystem& fs, uint32_t user);

// Who other than `user` (and root, who may write anything) may write the open file or directory
// described by info: "bbs (uid 1000)", "the members of group 100", "every user"; nothing when
// no one. An ACL that cannot be read or understood is taken as letting others write.
std::optional<std::string> other_writer(FileSystem& fs, int fd, const FileInfo& info,
                                        uint32_t user);

// In a run as root: why the file at path is not to be used because a user other than root could
// change where the path leads (a symbolic link of theirs, or a directory on the way that they own
// or may write), naming that user; nothing when only root could. Every link on the way is
// followed and its own path walked. A directory that others may write but whose restricted
// deletion bit is set (as /tmp) is passed when the entry in it is root's.
std::optional<std::string> path_changeable_by_another(FileSystem& fs, const std::string& path);

}  // namespace twinex
