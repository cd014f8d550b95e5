/*
 * Decides which account a run uses and puts that decision into effect. choose_acting_user only
 * looks at the process and the directory and fills an ActingUser; it changes nothing.
 * take_acting_user then switches the process when the choice asks for it, and acting_user_line
 * words the same choice for the operator. Both texts read the chosen user, group and reason, so
 * the ActingUser must come from choose_acting_user first.
 */
#include "run/acting_user.hpp"

#include <cstring>

namespace twinex {

namespace {
constexpr uint32_t kRoot = 0;
constexpr uint32_t kOthersMayWrite = 0002;
constexpr uint32_t kGroupMayWrite = 0020;

// "bbs (uid 1000, gid 100)", or the numbers alone for a user the system has no name for.
std::string named(FileSystem& fs, uint32_t user, uint32_t group) {
  const std::string name = fs.user_name(user);
  const std::string ids = "uid " + std::to_string(user) + ", gid " + std::to_string(group);
  return name.empty() ? ids : name + " (" + ids + ")";
}
}  // namespace

ActingUser choose_acting_user(FileSystem& fs, const std::string& directory) {
  ActingUser chosen;
  chosen.known = fs.process_user(chosen.user, chosen.group) == 0;
  // An unknown account leaves here too, as kAsStarted, so the directory is looked at for root
  // alone.
  if (!chosen.known || chosen.user != kRoot) return chosen;
  chosen.root = true;
  FileInfo dir;
  const int rc = fs.stat(directory, dir);
  if (rc != 0) {
    chosen.choice = ActingUser::Choice::kRefused;
    chosen.why = std::string("cannot be looked at: ") + std::strerror(-rc);
    return chosen;
  }
  if (dir.owner != kRoot) {
    chosen.choice = ActingUser::Choice::kDirectoryOwner;
    chosen.user = dir.owner;
    chosen.group = dir.group;
    return chosen;
  }
  // Mode 0775 has no write bit for others, but its group bit counts when the group is not root's:
  // with group 100 the directory is refused, with group 0 it is accepted and the choice stays
  // kAsStarted with root set.
  const bool others_write = (dir.permissions & kOthersMayWrite) != 0 ||
                            ((dir.permissions & kGroupMayWrite) != 0 && dir.group != kRoot);
  if (others_write) {
    chosen.choice = ActingUser::Choice::kRefused;
    chosen.why = "is root's, and other users may write to it";
  }
  return chosen;
}

std::string take_acting_user(FileSystem& fs, const ActingUser& chosen, const std::string& shown) {
  switch (chosen.choice) {
    case ActingUser::Choice::kAsStarted:
      return {};
    case ActingUser::Choice::kRefused:
      return "started as root: " + shown + " " + chosen.why +
             "; give the directory to the host's user, or run as that user";
    case ActingUser::Choice::kDirectoryOwner:
      break;
  }
  // Reached for kDirectoryOwner alone. A failure comes back as text, and the caller must not go on
  // as if the switch had been made.
  const int rc = fs.act_as(chosen.user, chosen.group);
  if (rc == 0) return {};
  return "started as root: cannot act as " + named(fs, chosen.user, chosen.group) +
         ", the owner of " + shown + ": " + std::strerror(-rc);
}

std::string acting_user_line(FileSystem& fs, const ActingUser& chosen, const std::string& shown) {
  switch (chosen.choice) {
    case ActingUser::Choice::kAsStarted:
      if (chosen.root) {
        return "user: a run acts as root: the directory is root's and no other user may write "
               "to it";
      }
      if (!chosen.known) return "user: a run acts as the account that starts it";
      return "user: a run acts as " + named(fs, chosen.user, chosen.group) +
             ", the user that starts it";
    case ActingUser::Choice::kDirectoryOwner:
      return "user: a run started as root acts as " + named(fs, chosen.user, chosen.group) +
             ", the owner of the host directory";
    case ActingUser::Choice::kRefused:
      break;
  }
  return "user: a run started as root refuses " + shown + ": it " + chosen.why;
}

}  // namespace twinex
