// Who a run acts as. A run started as root never acts as root in a directory that another user
// controls: anyone who may write there could otherwise have root write, read or follow whatever
// they name. It takes the owner of the host directory (with that user's own groups, and the
// directory's group when the owner is a member) before it opens any file there, unless the
// directory is root's and no other user may write to it. A root-owned directory that others may
// write is refused, since there is no one to be.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "prim/files.hpp"

namespace twinex {

struct ActingUser {
  enum class Choice {
    kAsStarted,       // whoever started the run: not root, or root in root's own directory
    kDirectoryOwner,  // started as root: the owner and group of the host directory instead
    kRefused,         // started as root in a directory that is root's and others may write
  };
  Choice choice = Choice::kAsStarted;
  uint32_t user = 0;
  uint32_t group = 0;
  bool known = false;  // the system tells who the process is (Windows does not)
  bool root = false;   // started as root
  std::string why;     // kRefused: what is wrong with the directory
};

// The choice for a run in the directory open as `directory`, from who the process is and what
// the open directory is (never what its name leads to later). Root stays root only in a
// directory that root owns and that neither its mode nor its access ACL lets anyone else write.
// A directory that cannot be looked at is refused to root.
ActingUser choose_acting_user(FileSystem& fs, int directory);

// Who, besides the user the process acts as now and root, may write the open directory; nothing
// when no one, or where the system has no user ids.
std::optional<std::string> others_who_may_write(FileSystem& fs, int directory);

// Acts as the user chosen for the rest of the process; "" when done (or nothing to do), else
// what went wrong, for the operator. shown names the directory in that text.
std::string take_acting_user(FileSystem& fs, const ActingUser& chosen, const std::string& shown);

// The line --check shows: "user: ...".
std::string acting_user_line(FileSystem& fs, const ActingUser& chosen, const std::string& shown);

}  // namespace twinex
