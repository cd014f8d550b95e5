// Where and as whom a run works: the host directory is opened once, the user the run acts as is
// chosen from that open directory, taken, and the process enters that very directory by its
// descriptor. No decision rests on a name that is looked up again, so that a user who swaps the
// directory's name for another between two looks gains nothing.
#pragma once

#include <optional>
#include <string>

#include "prim/channels.hpp"
#include "prim/cmdline.hpp"
#include "prim/console.hpp"
#include "prim/files.hpp"
#include "run/acting_user.hpp"

namespace twinex {

struct EnteredHost {
  ActingUser user;
  std::string shown;  // the directory as messages name it
  Trust trust;        // what the run takes from the operator's files there
};

// Opens the directory of -C (or the current one), chooses and takes the acting user from it,
// enters it, and says what the run may trust there. Returns the exit status of a start that ends
// here, told on the screen; nothing once the process is in the directory as that user.
std::optional<int> enter_host(FileSystem& fs, Console& screen, const CommandLine& line,
                              EnteredHost& entered);

}  // namespace twinex
