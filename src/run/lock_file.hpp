// The file two runs in one host directory take turns at. Only the user the run acts as may open
// it, so that no other user, not even one who may read the directory, can take the lock and keep
// every run waiting; it is never reached through a link, and has no other name.
#pragma once

#include <string>

#include "prim/files.hpp"

namespace twinex {

struct LockFile {
  int fd = -1;  // -1: there is none
};

// The lock file open, or none when it is not there and not to be made (a dry run or --check
// makes nothing); raises RunError (error 75) with what is wrong with it.
LockFile open_lock_file(FileSystem& fs, bool create);

// The lock file as a message names it: in its directory as the system writes it.
std::string lock_file_path(FileSystem& fs);

}  // namespace twinex
