/*
 * Settles which user a run works as, in two stages: choose_acting_user only looks at the process
 * and the open directory and puts its decision in an ActingUser, and take_acting_user carries that
 * decision out. acting_user_line puts the same decision into words. The process stays as it was
 * until act_as is called, so the choice has to be made before that. others_who_may_write stands
 * apart from the choice and asks about whichever user the process has at the time of the call.
 */
#include "run/acting_user.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "prim/trust.hpp"

namespace twinex {

namespace {
// "bbs (uid 1000, gid 100)", or the numbers alone for a user the system has no name for.
std::string named(FileSystem& fs, uint32_t user, uint32_t group) {
  const std::string name = fs.user_name(user);
  const std::string ids = "uid " + std::to_string(user) + ", gid " + std::to_string(group);
  return name.empty() ? ids : name + " (" + ids + ")";
}

// The group a run acting as owner takes: the directory's when the owner is a member of it, so
// that files made there keep the host's group; else the owner's own primary group. A user the
// system has no entry for has no groups to look at: the directory's.
uint32_t group_of_owner(FileSystem& fs, uint32_t owner, uint32_t directory_group) {
  uint32_t primary = 0;
  std::vector<uint32_t> groups;
  if (fs.user_groups(owner, primary, groups) != 0) return directory_group;
  // For a directory of group 100 and an owner whose primary group is 1000, the answer is 100 when
  // the owner's groups hold 100, else 1000.
  const bool member = directory_group == primary ||
                      std::find(groups.begin(), groups.end(), directory_group) != groups.end();
  return member ? directory_group : primary;
}
}  // namespace

ActingUser choose_acting_user(FileSystem& fs, int directory) {
  ActingUser chosen;
  chosen.known = fs.process_user(chosen.user, chosen.group) == 0;
  // Anyone but root keeps kAsStarted without a look at the directory, and so does a process whose
  // user the system does not tell.
  if (!chosen.known || chosen.user != kRootUser) return chosen;
  chosen.root = true;
  FileInfo dir;
  const int rc = fs.fstat(directory, dir);
  if (rc != 0) {
    chosen.choice = ActingUser::Choice::kRefused;
    chosen.why = "cannot be looked at: " + system_words(-rc);
    return chosen;
  }
  // Another user's directory is not tested for further writers: the run gives up root and becomes
  // that owner.
  if (dir.owner != kRootUser) {
    chosen.choice = ActingUser::Choice::kDirectoryOwner;
    chosen.user = dir.owner;
    chosen.group = group_of_owner(fs, dir.owner, dir.group);
    return chosen;
  }
  if (const auto writer = other_writer(fs, directory, dir, kRootUser)) {
    chosen.choice = ActingUser::Choice::kRefused;
    chosen.why = "is root's, and other users may write to it (" + *writer + ")";
  }
  return chosen;
}

std::optional<std::string> others_who_may_write(FileSystem& fs, int directory) {
  uint32_t user = 0;
  uint32_t group = 0;
  if (fs.process_user(user, group) != 0) return std::nullopt;
  FileInfo dir;
  const int rc = fs.fstat(directory, dir);
  // An empty answer would mean that no one else may write, so a failed look is told as a writer.
  if (rc != 0) return "anyone: it cannot be looked at (" + system_words(-rc) + ")";
  return other_writer(fs, directory, dir, user);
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
  // why begins with a verb, so that it reads on after "it" here and after the directory's name in
  // take_acting_user.
  return "user: a run started as root refuses " + shown + ": it " + chosen.why;
}

}  // namespace twinex
