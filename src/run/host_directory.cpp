#include "run/host_directory.hpp"

#include "prim/exit_status.hpp"

namespace twinex {

namespace {
// The host directory, open from the moment its name is looked up, once, until the run is in it.
class OpenDirectory {
 public:
  OpenDirectory(FileSystem& fs, const CommandLine& line)
      : fs_(fs), named_(line.directory), fd_(fs.open_directory(line.directory.value_or("."))) {}
  ~OpenDirectory() {
    if (fd_ >= 0) fs_.close(fd_);
  }
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;

  int fd() const { return fd_; }
  const std::optional<std::string>& named() const { return named_; }
  std::string shown() const { return named_ ? *named_ : "the current directory"; }

 private:
  FileSystem& fs_;
  std::optional<std::string> named_;
  int fd_;
};

// A -C directory that cannot be opened or entered ends the run with the usage error's status,
// but it is no misuse of the command line: one line says why, without the usage.
int tell_unusable_directory(Console& screen, const std::string& named, const std::string& why) {
  screen.report_error(Text("twinex: " + named + ": " + why));
  return kExitUsage;
}

// A -C that names no directory is told in one line; a current directory that cannot be opened is
// told as such.
std::optional<int> refuse_unopened(Console& screen, const OpenDirectory& host) {
  if (host.fd() >= 0) return std::nullopt;
  const std::string why = system_words(-host.fd());
  if (host.named()) return tell_unusable_directory(screen, "-C " + *host.named(), why);
  screen.report_error(Text("twinex: the current directory cannot be opened: " + why));
  return kExitConfiguration;
}

// Acts as the user chosen before any file of the directory is opened. --check in a directory
// that a root run refuses still looks at it, as root, to say so; it changes nothing.
std::optional<int> become_acting_user(FileSystem& fs, Console& screen, const CommandLine& line,
                                      const ActingUser& user, const OpenDirectory& host) {
  const bool refused = user.choice == ActingUser::Choice::kRefused;
  if (refused && line.request == Request::kCheck) return std::nullopt;
  const std::string failed = take_acting_user(fs, user, host.shown());
  if (failed.empty()) return std::nullopt;
  screen.report_error(Text("twinex: " + failed));
  return kExitConfiguration;
}

std::optional<int> enter_by_descriptor(FileSystem& fs, Console& screen, const ActingUser& user,
                                       const OpenDirectory& host) {
  const int rc = fs.enter_directory(host.fd());
  if (rc == 0) return std::nullopt;
  const std::string why = system_words(-rc);
  const std::string named = host.named() ? "-C " + *host.named() : host.shown();
  if (user.choice == ActingUser::Choice::kDirectoryOwner) {
    screen.report_error(Text("twinex: " + named +
                             ": its owner, whom a root run acts as, cannot enter it (" + why +
                             ")"));
    return kExitConfiguration;
  }
  if (host.named()) return tell_unusable_directory(screen, named, why);
  screen.report_error(Text("twinex: " + named + " cannot be entered: " + why));
  return kExitConfiguration;
}

// A run as root takes no path another user could change; in a directory others may write, only
// the acting user's and root's files.
Trust trust_for(FileSystem& fs, const ActingUser& user, const OpenDirectory& host) {
  Trust trust;
  trust.as_root = user.root && user.choice == ActingUser::Choice::kAsStarted;
  trust.directory_shared_with = others_who_may_write(fs, host.fd());
  return trust;
}
}  // namespace

std::optional<int> enter_host(FileSystem& fs, Console& screen, const CommandLine& line,
                              EnteredHost& entered) {
  const OpenDirectory host(fs, line);
  if (const auto failed = refuse_unopened(screen, host)) return failed;
  entered.shown = host.shown();
  entered.user = choose_acting_user(fs, host.fd());
  if (const auto failed = become_acting_user(fs, screen, line, entered.user, host)) return failed;
  if (const auto failed = enter_by_descriptor(fs, screen, entered.user, host)) return failed;
  entered.trust = trust_for(fs, entered.user, host);
  return std::nullopt;
}

}  // namespace twinex
