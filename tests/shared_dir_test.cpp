// A host directory that other users may write: what they put at the run's names (a symbolic
// link to a file elsewhere, a FIFO, a device, a directory) is never followed, never hangs a run
// and never stops every later run; a run started as root acts as the directory's owner; a file
// replaced through a draft keeps its mode and owner; a file-size limit is a failed write that
// leaves no torn block. POSIX only: links, FIFOs, owners and resource limits as a test can make
// them exist there alone (the Windows twin's refusal of links is in files_win_test.cpp's reach
// only with privileges a test run does not have).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "acl_bytes.hpp"
#include "child_run.hpp"
#include "fail/trap.hpp"
#include "prim/error.hpp"
#include "prim/trust.hpp"
#include "run/acting_user.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

namespace stdfs = std::filesystem;
using testing::ChildRun;
using testing::couldnt_find_name;
using testing::Machine;
using testing::ScratchDir;

// Three bulletins, two of them alike and one known to the history: a run reports, holds and
// writes every file it writes (report, history, checkpoint, journal).
const char* const kHost =
    "checkpoint  100\n"
    "msg 101 B ALL W1AW : WEATHER NET\n"
    "msg 102 B ALL W1AW : WEATHER NET\n"
    "msg 103 B ALL K1ABC : SWAP MEET\n"
    "file TWINEX.D1   50ALL < K9X = OLD NEWS\n"
    "file TWINEX.D5   90ALL < K1ABC = SWAP MEET\n";

const std::string kVictimBytes = "precious\r\n";

// A file outside the host directory that a link in it points at; its bytes must never change.
class Victim {
 public:
  explicit Victim(const ScratchDir& dir) : path_(dir.path().string() + ".victim") {
    fixture::write_file(path_, kVictimBytes);
  }
  ~Victim() {
    std::error_code ec;
    stdfs::remove(path_, ec);
  }
  Victim(const Victim&) = delete;
  Victim& operator=(const Victim&) = delete;
  const stdfs::path& path() const { return path_; }
  std::string bytes() const { return fixture::read_file(path_); }

 private:
  stdfs::path path_;
};

void link_at(const ScratchDir& dir, const std::string& name, const stdfs::path& to) {
  std::error_code ec;
  stdfs::remove(dir / name, ec);
  stdfs::create_symlink(to, dir / name);
}

bool is_link(const ScratchDir& dir, const std::string& name) {
  return stdfs::is_symlink(stdfs::symlink_status(dir / name));
}

bool running_as_root() {
  return ::geteuid() == 0;
}

// ---- A link at each name the run writes ---------------------------------------------------------

struct LinkCase {
  const char* name;  // where the link is put
  bool keep_report;
  bool failing_run;  // a read-only index under /V: the run fails, and ERROR.LOG is written
  int status;
  const char* stop_names;  // the file the "Couldn't find" stop names, or nullptr
};

void PrintTo(const LinkCase& c, std::ostream* out) {
  *out << c.name << (c.keep_report ? " --keep-report" : "");
}

// A stale draft of any kind is removed and the run ends well; a link at a file the run reads
// and replaces stops it while it starts; a link at a history file, found when the scan loads
// the history, and at the error log, fail the run. The victim is never written.
const LinkCase kLinkCases[] = {
    {"LAST.$$$", false, false, kExitOk, nullptr},
    {"TWINEX.$$$", false, false, kExitOk, nullptr},
    {"TWINEX.$$H", false, false, kExitOk, nullptr},
    {"TWINEX.JN$", false, false, kExitOk, nullptr},
    {"TWINEX.JNL", false, false, kExitConfiguration, "TWINEX.JNL"},
    {"LAST.DUP", false, false, kExitConfiguration, "LAST.DUP"},
    {"TWINEX.OUT", false, false, kExitConfiguration, "TWINEX.OUT"},
    {"TWINEX.OUT", true, false, kExitConfiguration, "TWINEX.OUT"},
    {"TWINEX.D1", false, false, kExitRunFailure, nullptr},
    {"TWINEX.D5", false, false, kExitRunFailure, nullptr},
    {"ERROR.LOG", false, true, kExitRunFailure, nullptr},
};

class LinkAtAWrittenName : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkAtAWrittenName, NeverWritesThroughIt) {
  const LinkCase& c = GetParam();
  ScratchDir dir;
  dir.build_host(kHost);
  if (c.failing_run) stdfs::permissions(dir / "MAIL.DAT", stdfs::perms(0444));
  const Victim victim(dir);
  link_at(dir, c.name, victim.path());
  Machine m;
  RunOptions options{Text("/V")};
  options.keep_report = c.keep_report;
  const int status = m.run(options);
  const std::string shown = testing::screen_text(m.screen) + m.screen.error_lines();
  EXPECT_EQ(victim.bytes(), kVictimBytes) << shown;
  ASSERT_EQ(status, c.status) << shown;
  const bool is_draft = std::string(c.name).find('$') != std::string::npos;
  if (is_draft) {
    EXPECT_FALSE(dir.has(c.name)) << "the stale draft was left";
    EXPECT_TRUE(dir.has("TWINEX.OUT"));
    return;
  }
  EXPECT_TRUE(is_link(dir, c.name)) << "a refused link is left as it was, for the operator";
  const std::string said = std::string(c.name) + ": is a symbolic link";
  if (c.stop_names != nullptr) {
    EXPECT_EQ(couldnt_find_name(m.screen), c.stop_names);
    EXPECT_NE(m.screen.error_lines().find(said), std::string::npos) << shown;
  } else if (!c.failing_run) {
    EXPECT_EQ(fixture::read_file(dir / "ERROR.LOG"), testing::log_entry(err::kAccessError, c.name));
    EXPECT_NE(m.screen.error_lines().find(said), std::string::npos) << shown;
  }
}

std::string link_case_name(const ::testing::TestParamInfo<LinkCase>& param) {
  std::string name;
  for (const char ch : std::string(param.param.name)) {
    if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
  }
  return name + (param.param.keep_report ? "KeepReport" : "");
}

INSTANTIATE_TEST_SUITE_P(Table, LinkAtAWrittenName, ::testing::ValuesIn(kLinkCases),
                         link_case_name);

// A link put at the name in the moment between the run's look at it and its open: the open
// itself must not follow it.
class LinkBeforeOpen final : public testing::OverRealFileSystem {
 public:
  LinkBeforeOpen(std::string name, stdfs::path victim)
      : name_(std::move(name)), victim_(std::move(victim)) {}
  int open(const std::string& path, int flags, unsigned mode) override {
    if (path == name_ && !done_) {
      done_ = true;
      std::error_code ec;
      stdfs::remove(path, ec);
      stdfs::create_symlink(victim_, path);
    }
    return OverRealFileSystem::open(path, flags, mode);
  }

 private:
  std::string name_;
  stdfs::path victim_;
  bool done_ = false;
};

TEST(LinkBeforeOpen, IsNeverFollowed) {
  const struct {
    const char* name;
    bool failing_run;
  } cases[] = {{"LAST.$$$", false},   {"TWINEX.$$H", false}, {"TWINEX.JN$", false},
               {"TWINEX.$$$", false}, {"TWINEX.D5", false},  {"ERROR.LOG", true}};
  // TWINEX.OUT is never opened to be written: the report's draft, TWINEX.$$$, is renamed over it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.build_host(kHost);
    dir.write("ERROR.LOG", "an old entry\r\n");
    if (c.failing_run) stdfs::permissions(dir / "MAIL.DAT", stdfs::perms(0444));
    const Victim victim(dir);
    LinkBeforeOpen fs(c.name, victim.path());
    Machine m(&fs);
    EXPECT_NE(m.run("/V"), kExitOk);
    EXPECT_EQ(victim.bytes(), kVictimBytes) << m.screen.error_lines();
  }
}

// Whatever an earlier run or anyone else left at a draft's name goes, and the run ends well; a
// directory there is told, not removed.
TEST(StaleDraft, OfAnyKindButADirectoryIsRemoved) {
  struct Case {
    const char* what;
    void (*make)(const ScratchDir&, const std::string&);
  };
  const Case cases[] = {
      {"a regular file", [](const ScratchDir& d, const std::string& n) { d.write(n, "old"); }},
      {"a link that leads nowhere",
       [](const ScratchDir& d, const std::string& n) { link_at(d, n, d / "NO-SUCH-FILE"); }},
      {"a FIFO", [](const ScratchDir& d,
                    const std::string& n) { ASSERT_EQ(::mkfifo((d / n).c_str(), 0644), 0); }},
  };
  for (const Case& c : cases) {
    for (const char* draft : {"LAST.$$$", "TWINEX.$$H", "TWINEX.JN$", "TWINEX.$$$"}) {
      SCOPED_TRACE(std::string(draft) + " " + c.what);
      ScratchDir dir;
      dir.build_host(kHost);
      c.make(dir, draft);
      Machine m;
      EXPECT_EQ(m.run("/V"), kExitOk) << testing::screen_text(m.screen) << m.screen.error_lines();
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / draft)));
      EXPECT_EQ(dir.read("LAST.DUP"), " 103\r\n");
    }
  }
}

TEST(StaleDraft, ADirectoryIsToldAndTheNextRunDoesTheWork) {
  ScratchDir dir;
  dir.build_host(kHost);
  stdfs::create_directory(dir / "LAST.$$$");
  Machine m;
  EXPECT_EQ(m.run("/V"), kExitRunFailure);
  EXPECT_NE(m.screen.error_lines().find("LAST.$$$: not a regular file"), std::string::npos)
      << m.screen.error_lines();
  stdfs::remove(dir / "LAST.$$$");
  Machine again;
  EXPECT_EQ(again.run("/V"), kExitOk) << again.screen.error_lines();
  EXPECT_EQ(dir.read("LAST.DUP"), " 103\r\n");
}

// ---- A FIFO, /dev/zero or a directory at each name the run reads --------------------------------

enum class Thing { kFifo, kDevZero, kDirectory };

struct ReadCase {
  const char* name;
  const char* argument;  // the one word of the command line
  int status;
};

const ReadCase kReadCases[] = {
    {"PARMS.ZQ", "/V", kExitConfiguration},
    {"LAST.DUP", "/V", kExitConfiguration},
    {"NOTYPE.DUP", "/V", kExitConfiguration},
    {"NOTA.DUP", "/V", kExitConfiguration},
    {"NOHOLD.DUP", "/V", kExitConfiguration},
    {"TWINEX.JNL", "/V", kExitConfiguration},
    {"TWINEX.OUT", "--keep-report", kExitConfiguration},
    {"TWINEX.D1", "/V", kExitRunFailure},
    {"TWINEX.D5", "/V", kExitRunFailure},
    {"MAIL.DAT", "/V", kExitRunFailure},
};

void put(const ScratchDir& dir, const std::string& name, Thing thing) {
  std::error_code ec;
  stdfs::remove(dir / name, ec);
  switch (thing) {
    case Thing::kFifo:
      ASSERT_EQ(::mkfifo((dir / name).c_str(), 0666), 0);
      break;
    case Thing::kDevZero:
      stdfs::create_symlink("/dev/zero", dir / name);
      break;
    case Thing::kDirectory:
      stdfs::create_directory(dir / name);
      break;
  }
}

// The operator's own files may be links, so a link to /dev/zero there is a device; at a name the
// run also writes it is a link.
std::string refusal(const ReadCase& c, Thing thing) {
  const std::string name = c.name;
  const bool followed = name == "PARMS.ZQ" || name == "MAIL.DAT" || name == "NOTYPE.DUP" ||
                        name == "NOTA.DUP" || name == "NOHOLD.DUP";
  const bool as_link = thing == Thing::kDevZero && !followed;
  return name + (as_link ? ": is a symbolic link" : ": not a regular file");
}

// Each run is watched: one still running after the limit is killed and fails the case. A run
// ends within a second on any machine; the limit only tells a hang from a slow machine.
TEST(NotAFileAtAReadName, EndsAtOnceWithAClearStop) {
  for (const Thing thing : {Thing::kFifo, Thing::kDevZero, Thing::kDirectory}) {
    for (const ReadCase& c : kReadCases) {
      const char* kinds[] = {"a FIFO", "a link to /dev/zero", "a directory"};
      SCOPED_TRACE(std::string(c.name) + " as " + kinds[static_cast<int>(thing)]);
      ScratchDir dir;
      dir.build_host(kHost);
      dir.write("NOTYPE.DUP", "P\r\n");
      dir.write("NOTA.DUP", "NOTHING\r\n");
      dir.write("NOHOLD.DUP", "NOTHING\r\n");
      dir.write("TWINEX.OUT", "SP N0CALL < N0CALL\r\nTwinex Files found report >\r\n\r\n");
      put(dir, c.name, thing);
      ChildRun run(dir.path(), c.argument);
      const std::optional<int> status = run.wait(std::chrono::seconds(30));
      ASSERT_TRUE(status.has_value()) << "the run hung, and was killed";
      EXPECT_EQ(*status, c.status) << run.out() << run.err();
      const std::string said = run.out() + run.err();
      EXPECT_NE(said.find(refusal(c, thing)), std::string::npos) << said;
      if (c.status == kExitConfiguration) {
        EXPECT_NE(said.find(std::string("Couldn't find ") + c.name), std::string::npos) << said;
      } else {
        EXPECT_EQ(fixture::read_file(dir / "ERROR.LOG"),
                  testing::log_entry(err::kAccessError, c.name));
      }
    }
  }
}

// A stop request ends the only wait a run makes, for another run's lock on the directory; a run
// that finds a FIFO waits for nothing at all (above).
TEST(NotAFileAtAReadName, AStopEndsTheWaitForTheDirectory) {
  ScratchDir dir;
  dir.build_host(kHost);
  const int held = ::open((dir / "TWINEX.LCK").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ChildRun run(dir.path(), "/V");
  EXPECT_FALSE(run.wait(std::chrono::milliseconds(200)).has_value()) << "did not wait";
  ::kill(run.pid(), SIGTERM);
  const std::optional<int> status = run.wait(std::chrono::seconds(30));
  ::close(held);
  ASSERT_TRUE(status.has_value()) << "the stop did not end the wait";
  EXPECT_EQ(*status, kExitStopped);
}

// ---- Modes and owners kept ----------------------------------------------------------------------

struct Kept {
  uint32_t mode;
  uint32_t owner;
  uint32_t group;
};

Kept kept_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {static_cast<uint32_t>(st.st_mode & 0777), static_cast<uint32_t>(st.st_uid),
          static_cast<uint32_t>(st.st_gid)};
}

// Every file a run replaces through a draft keeps its permission bits; run as root, which may
// give a file any owner, its owner and group too. The umask of the test (or none) would give
// the drafts other bits.
TEST(Replaced, KeepsModeAndWhereItMayOwnerAndGroup) {
  ScratchDir dir;
  dir.build_host(kHost);
  dir.write("TWINEX.OUT", "SP N0CALL < N0CALL\r\nTwinex Files found report >\r\n\r\n");
  const std::pair<const char*, uint32_t> files[] = {
      {"LAST.DUP", 0660}, {"TWINEX.D5", 0640}, {"TWINEX.D1", 0604}, {"TWINEX.OUT", 0664}};
  const bool root = running_as_root();
  for (const auto& [name, mode] : files) {
    ASSERT_EQ(::chmod((dir / name).c_str(), mode), 0);
    if (root) {
      ASSERT_EQ(::chown((dir / name).c_str(), 65534, 65533), 0);
    }
  }
  const mode_t old_mask = ::umask(077);
  Machine m;
  const int status = m.run("/V");
  ::umask(old_mask);
  ASSERT_EQ(status, kExitOk) << m.screen.error_lines();
  for (const auto& [name, mode] : files) {
    SCOPED_TRACE(name);
    const Kept now = kept_of(dir / name);
    EXPECT_EQ(now.mode, mode);
    if (root) {
      EXPECT_EQ(now.owner, 65534u);
      EXPECT_EQ(now.group, 65533u);
    }
  }
  EXPECT_EQ(dir.read("LAST.DUP"), " 103\r\n");  // replaced, not left alone
}

// ---- Who a run started as root acts as ----------------------------------------------------------

// A file system that says the process is root and the directory HOST is what the case says (its
// mode, its access ACL, its owner's groups), and records the change of user instead of making it.
class PretendRoot final : public testing::OverRealFileSystem {
 public:
  static constexpr int kHostFd = 9999;
  PretendRoot(FileInfo dir, int act_result) : dir_(std::move(dir)), act_result_(act_result) {}
  int process_user(uint32_t& user, uint32_t& group) override {
    user = 0;
    group = 0;
    return 0;
  }
  int open_directory(const std::string& path) override {
    return path == "HOST" ? kHostFd : OverRealFileSystem::open_directory(path);
  }
  int fstat(int fd, FileInfo& info) override {
    if (fd != kHostFd) return OverRealFileSystem::fstat(fd, info);
    info = dir_;
    return 0;
  }
  int access_acl(int fd, std::string& bytes) override {
    if (fd != kHostFd) return OverRealFileSystem::access_acl(fd, bytes);
    bytes = acl;
    return 0;
  }
  int close(int fd) override { return fd == kHostFd ? 0 : OverRealFileSystem::close(fd); }
  std::string user_name(uint32_t user) override { return user == 1000 ? "bbs" : ""; }
  int user_groups(uint32_t user, uint32_t& primary, std::vector<uint32_t>& groups) override {
    if (user != 1000) return -ENOENT;  // the system has no entry for any other user
    primary = 1000;
    groups = {1000, 100};
    return 0;
  }
  int act_as(uint32_t user, uint32_t group) override {
    acted.emplace_back(user, group);
    return act_result_;
  }
  std::vector<std::pair<uint32_t, uint32_t>> acted;
  std::string acl;  // the directory's access ACL, in the system's binary form

 private:
  FileInfo dir_;
  int act_result_;
};

FileInfo directory(uint32_t owner, uint32_t group, uint32_t permissions) {
  FileInfo info;
  info.is_directory = true;
  info.owner = owner;
  info.group = group;
  info.permissions = permissions;
  return info;
}

using testing::acl_bytes;

using Tag = AclEntry::Tag;
constexpr uint32_t kNoId = testing::kNoAclId;

// The ACL a setfacl -m of one entry leaves on a root-owned 0755 directory, with the mask it
// gives (the mode's group bits then show the mask).
std::string acl_with(AclEntry granted, uint16_t mask) {
  return acl_bytes({{Tag::kOwner, 7, kNoId},
                    granted,
                    {Tag::kOwningGroup, 5, kNoId},
                    {Tag::kMask, mask, kNoId},
                    {Tag::kOthers, 5, kNoId}});
}

TEST(ActingUser, RootTakesTheDirectorysOwnerOrStaysRootOnlyInRootsOwnDirectory) {
  using Choice = ActingUser::Choice;
  const struct {
    const char* what;
    FileInfo dir;
    Choice choice;
    std::vector<std::pair<uint32_t, uint32_t>> acted;
    const char* line;
    std::string acl = {};
  } cases[] = {
      {"another user's",
       directory(1000, 100, 0755),
       Choice::kDirectoryOwner,
       {{1000, 100}},
       "user: a run started as root acts as bbs (uid 1000, gid 100), the owner of the host "
       "directory"},
      {"another user's, open to all",
       directory(1000, 100, 0777),
       Choice::kDirectoryOwner,
       {{1000, 100}},
       nullptr},
      {"a user the system has no name for",
       directory(4321, 4321, 0700),
       Choice::kDirectoryOwner,
       {{4321, 4321}},
       "uid 4321, gid 4321"},
      {"root's",
       directory(0, 0, 0755),
       Choice::kAsStarted,
       {},
       "user: a run acts as root: the directory is root's and no other user may write to it"},
      {"root's, root's group may write",
       directory(0, 0, 0775),
       Choice::kRefused,
       {},
       "it is root's, and other users may write to it (the members of group 0)"},
      {"root's, an ACL lets another user write",
       directory(0, 0, 0775),
       Choice::kRefused,
       {},
       "it is root's, and other users may write to it (bbs (uid 1000))",
       acl_with({Tag::kUser, 7, 1000}, 7)},
      {"root's, an ACL lets another group write",
       directory(0, 0, 0775),
       Choice::kRefused,
       {},
       "(the members of group 100)",
       acl_with({Tag::kGroup, 7, 100}, 7)},
      {"root's, an ACL's write masked off",
       directory(0, 0, 0755),
       Choice::kAsStarted,
       {},
       "user: a run acts as root",
       acl_with({Tag::kUser, 7, 1000}, 5)},
      {"root's, an ACL that lets another user only read",
       directory(0, 0, 0755),
       Choice::kAsStarted,
       {},
       nullptr,
       acl_with({Tag::kUser, 5, 1000}, 5)},
      {"root's, an ACL of a form not known",
       directory(0, 0, 0755),
       Choice::kRefused,
       {},
       "of a form not known here",
       std::string("\x03\0\0\0", 4)},
      {"another user's, whose group the owner is not in",
       directory(1000, 0, 0755),
       Choice::kDirectoryOwner,
       {{1000, 1000}},
       "acts as bbs (uid 1000, gid 1000)"},
      {"a user the system has no entry for, in root's group",
       directory(4321, 0, 0750),
       Choice::kDirectoryOwner,
       {{4321, 0}},
       nullptr},
      {"root's, another group may write",
       directory(0, 100, 0775),
       Choice::kRefused,
       {},
       "user: a run started as root refuses HOST: it is root's, and other users may write to it"},
      {"root's, anyone may write", directory(0, 0, 01777), Choice::kRefused, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PretendRoot fs(c.dir, 0);
    fs.acl = c.acl;
    const ActingUser chosen = choose_acting_user(fs, PretendRoot::kHostFd);
    EXPECT_EQ(chosen.choice, c.choice);
    const std::string failed = take_acting_user(fs, chosen, "HOST");
    EXPECT_EQ(failed.empty(), c.choice != Choice::kRefused) << failed;
    EXPECT_EQ(fs.acted, c.acted);
    const std::string line = acting_user_line(fs, chosen, "HOST");
    if (c.line != nullptr) {
      EXPECT_NE(line.find(c.line), std::string::npos) << line;
    }
  }
}

TEST(ActingUser, AChangeThatFailsStopsTheRunNamingTheUser) {
  PretendRoot fs(directory(1000, 100, 0755), -EPERM);
  const ActingUser chosen = choose_acting_user(fs, PretendRoot::kHostFd);
  EXPECT_EQ(take_acting_user(fs, chosen, "HOST"),
            "started as root: cannot act as bbs (uid 1000, gid 100), the owner of HOST: " +
                std::string(std::strerror(EPERM)));
}

TEST(ActingUser, NotRootActsAsStarted) {
  testing::OverRealFileSystem fs;
  const int here = fs.open_directory(".");
  ASSERT_GE(here, 0);
  const ActingUser chosen = choose_acting_user(fs, here);
  fs.close(here);
  if (running_as_root()) GTEST_SKIP() << "runs as root: the root cases are below";
  EXPECT_EQ(chosen.choice, ActingUser::Choice::kAsStarted);
  EXPECT_EQ(take_acting_user(fs, chosen, "."), "");
}

// The root cases run the program, which changes its user for good; a test process cannot.
class RootRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "needs root: a run that changes its user";
  }
  static void give_all(const ScratchDir& dir, uint32_t owner, uint32_t group) {
    ASSERT_EQ(::chown(dir.path().c_str(), owner, group), 0);
    for (const auto& entry : stdfs::recursive_directory_iterator(dir.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), owner, group), 0);
    }
  }
};

// The files replaced keep their owner, and the report, a new file, is the owner's too.
TEST_F(RootRun, InAnotherUsersDirectoryActsAsTheOwnerAndLeavesEveryFileTheirs) {
  ScratchDir dir;
  dir.build_host(kHost);
  ASSERT_EQ(::chmod((dir / "LAST.DUP").c_str(), 0660), 0);
  give_all(dir, 65534, 65534);
  const testing::ProgramResult check = testing::run_program(dir.path(), "--check");
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("acts as "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("(uid 65534, gid 65534), the owner of the host directory"),
            std::string::npos)
      << check.out;
  const testing::ProgramResult run = testing::run_program(dir.path(), "/V");
  ASSERT_EQ(run.status, kExitOk) << run.out << run.err;
  EXPECT_EQ(dir.read("LAST.DUP"), " 103\r\n");
  for (const auto& entry : stdfs::directory_iterator(dir.path())) {
    SCOPED_TRACE(entry.path().filename().string());
    const Kept now = kept_of(entry.path());
    EXPECT_EQ(now.owner, 65534u);
    EXPECT_EQ(now.group, 65534u);
  }
  EXPECT_EQ(kept_of(dir / "LAST.DUP").mode, 0660u);
}

TEST_F(RootRun, AsAUserTheSystemHasNoNameFor) {
  ScratchDir dir;
  dir.build_host(kHost);
  give_all(dir, 54321, 54321);
  const testing::ProgramResult run = testing::run_program(dir.path(), "/V");
  ASSERT_EQ(run.status, kExitOk) << run.out << run.err;
  EXPECT_EQ(kept_of(dir / "TWINEX.OUT").owner, 54321u);
  EXPECT_EQ(kept_of(dir / "LAST.DUP").owner, 54321u);
}

// The run cannot reach root's own files once it has become the owner: a PARMS.ZQ that names a
// file only root may read finds nothing there.
TEST_F(RootRun, CannotReadWhatOnlyRootMayRead) {
  ScratchDir dir;
  dir.build_host(kHost);
  const std::string secret = dir.path().string() + ".secret";
  fixture::write_file(secret, std::string(std::size_t{272} * 3, 'S'));
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  dir.write("PARMS.ZQ", "ZQ_SIGN=N0CALL\r\nMSG_FILE=" + secret + "\r\nMSG_DIR=MAIL\r\n");
  give_all(dir, 65534, 65534);
  const testing::ProgramResult run = testing::run_program(dir.path(), "/V");
  stdfs::remove(secret);
  EXPECT_EQ(run.status, kExitRunFailure) << run.out << run.err;
  EXPECT_EQ(fixture::read_file(dir / "TWINEX.D5").find("SSSS"), std::string::npos);
}

// The owner is acted as before the directory is entered, and the directory is entered by the
// descriptor root opened: a directory above it that only root may pass does not keep the run out,
// and the run can still reach nothing of root's.
TEST_F(RootRun, EntersItsDirectoryEvenWhereItsOwnerCouldNotReachItByName) {
  ScratchDir outer;
  ASSERT_EQ(::chmod(outer.path().c_str(), 0700), 0);
  stdfs::create_directory(outer / "host");
  fixture::write_host(outer / "host", fixture::parse_host(kHost));
  ASSERT_EQ(::chown((outer / "host").c_str(), 65534, 65534), 0);
  for (const auto& entry : stdfs::directory_iterator(outer / "host")) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  }
  const testing::ProgramResult run = testing::run_program(outer.path(), "-C host /V");
  EXPECT_EQ(run.status, kExitOk) << run.out << run.err;
  EXPECT_EQ(kept_of(outer / "host" / "TWINEX.OUT").owner, 65534u);
}

TEST_F(RootRun, InRootsDirectoryThatOthersMayWriteRefusesAndTouchesNothing) {
  ScratchDir dir;
  dir.build_host(kHost);
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const testing::Files before = testing::snapshot(dir.path());
  const testing::ProgramResult run = testing::run_program(dir.path(), "/V");
  EXPECT_EQ(run.status, kExitConfiguration);
  EXPECT_NE(run.err.find("is root's, and other users may write to it"), std::string::npos)
      << run.err;
  EXPECT_TRUE(testing::snapshot(dir.path()) == before);
  const testing::ProgramResult check = testing::run_program(dir.path(), "--check");
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("user: a run started as root refuses"), std::string::npos) << check.out;
}

TEST_F(RootRun, InRootsOwnDirectoryStaysRoot) {
  ScratchDir dir;
  dir.build_host(kHost);
  give_all(dir, 0, 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const testing::ProgramResult check = testing::run_program(dir.path(), "--check");
  EXPECT_NE(check.out.find("user: a run acts as root"), std::string::npos) << check.out;
  const testing::ProgramResult run = testing::run_program(dir.path(), "/V");
  ASSERT_EQ(run.status, kExitOk) << run.err;
  EXPECT_EQ(kept_of(dir / "TWINEX.OUT").owner, 0u);
}

// ---- A file-size limit --------------------------------------------------------------------------

// The limit is set for the child alone: in this process around the fork, then put back.
int run_with_file_size_limit(const ScratchDir& dir, const char* argument, rlim_t limit) {
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit tight = old;
  tight.rlim_cur = limit;
  ::setrlimit(RLIMIT_FSIZE, &tight);
  ChildRun run(dir.path(), argument);
  ::setrlimit(RLIMIT_FSIZE, &old);
  return run.wait(std::chrono::minutes(2)).value_or(-1);
}

// A report is its header and whole blocks: each block an empty line, the lines of one
// duplicate and an empty line again.
void expect_whole_blocks(const std::string& report) {
  const std::string header = "SP N0CALL < N0CALL\r\nTwinex Files found report >\r\n\r\n";
  ASSERT_EQ(report.substr(0, header.size()), header);
  std::size_t at = header.size();
  while (at < report.size()) {
    ASSERT_EQ(report.compare(at, 8, "\r\nMsg. #"), 0) << "torn at " << at << ": " << report;
    const std::size_t end = report.find("\r\n\r\n", at + 2);
    ASSERT_NE(end, std::string::npos) << "torn block at the end: " << report.substr(at);
    at = end + 4;
  }
}

// The message numbers of the blocks' heads.
std::set<long> reported(const std::string& report) {
  std::set<long> numbers;
  const std::string lead = "\r\nMsg. #";
  for (std::size_t at = report.find(lead); at != std::string::npos;
       at = report.find(lead, at + 1)) {
    const std::size_t line_end = report.find("\r\n", at + 2);
    if (report.substr(at, line_end - at).find(" Possible ") != std::string::npos) {
      numbers.insert(std::atol(report.c_str() + at + lead.size()));
    }
  }
  return numbers;
}

TEST(FileSizeLimit, IsAFailedWriteThatLeavesNoTornBlockAndLosesNothing) {
  const fixture::HostDescription host = testing::large_host(300);
  std::set<long> all;
  {
    ScratchDir reference;
    fixture::write_host(reference.path(), host);
    ASSERT_EQ(run_with_file_size_limit(reference, "--keep-report", RLIM_INFINITY), kExitOk);
    all = reported(reference.read("TWINEX.OUT"));
    ASSERT_GT(all.size(), 20u);
  }
  for (const rlim_t limit : {rlim_t{200}, rlim_t{1000}, rlim_t{3333}, rlim_t{9000}}) {
    SCOPED_TRACE(limit);
    ScratchDir dir;
    fixture::write_host(dir.path(), host);
    const int status = run_with_file_size_limit(dir, "--keep-report", limit);
    ASSERT_TRUE(status == kExitOk || status == kExitRunFailure) << "ended by " << status;
    if (status == kExitRunFailure) {
      EXPECT_NE(dir.read("ERROR.LOG").find("Execution error # 61"), std::string::npos);
    }
    if (dir.has("TWINEX.OUT")) {
      expect_whole_blocks(dir.read("TWINEX.OUT"));
    }
    ASSERT_EQ(run_with_file_size_limit(dir, "--keep-report", RLIM_INFINITY), kExitOk);
    const std::string report = dir.read("TWINEX.OUT");
    expect_whole_blocks(report);
    EXPECT_EQ(reported(report), all);
  }
}

}  // namespace
}  // namespace twinex
