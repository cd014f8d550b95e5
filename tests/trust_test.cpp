// The trust boundary as a user who may write, or only read, a host directory meets it while a run
// goes on as root or as the host's owner: the directory swapped between two looks, an access ACL,
// another user's link or directory on a path the operator's files name, a second name (hard link)
// at a file written in place, another user's operator file in a shared directory, the lock taken
// by a reader, and a closed pipe on standard output. POSIX only: owners, ACLs, links and pipes as
// a test can make them exist there alone. The cases that need another user run as root (as the
// tests do here and in CI), and skip otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "acl_bytes.hpp"
#include "child_run.hpp"
#include "prim/error.hpp"
#include "prim/trust.hpp"
#include "run/check.hpp"
#include "run/host_directory.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

namespace stdfs = std::filesystem;
using testing::Machine;
using testing::ScratchDir;

constexpr uint32_t kNobody = 65534;    // a user with an entry of its own and group 65534
constexpr uint32_t kStranger = 54321;  // a user the system has no entry for

const char* const kHost =
    "checkpoint  100\n"
    "msg 101 B ALL W1AW : WEATHER NET\n"
    "msg 102 B ALL W1AW : WEATHER NET\n"
    "msg 103 B ALL K1ABC : SWAP MEET\n"
    "file TWINEX.D5   90ALL < K1ABC = SWAP MEET\n";

const std::string kSecret(std::size_t{272} * 3, 'S');  // the bytes of a file only root may read

bool running_as_root() {
  return ::geteuid() == 0;
}

void own(const stdfs::path& path, uint32_t user, uint32_t group) {
  ASSERT_EQ(::lchown(path.c_str(), user, group), 0) << path;
}

void give_all(const ScratchDir& dir, uint32_t user, uint32_t group) {
  own(dir.path(), user, group);
  for (const auto& entry : stdfs::directory_iterator(dir.path())) own(entry.path(), user, group);
}

// A file beside the scratch directory that only root may read; removed with the object.
class RootOnlyFile {
 public:
  explicit RootOnlyFile(const ScratchDir& dir, const std::string& suffix = ".secret")
      : path_(dir.path().string() + suffix) {
    fixture::write_file(path_, kSecret);
    ::chmod(path_.c_str(), 0600);
  }
  ~RootOnlyFile() {
    std::error_code ec;
    stdfs::remove(path_, ec);
  }
  RootOnlyFile(const RootOnlyFile&) = delete;
  RootOnlyFile& operator=(const RootOnlyFile&) = delete;
  const stdfs::path& path() const { return path_; }
  std::string bytes() const { return fixture::read_file(path_); }

 private:
  stdfs::path path_;
};

void name_index(const ScratchDir& dir, const std::string& msg_file) {
  dir.write("PARMS.ZQ", "ZQ_SIGN=N0CALL\r\nMSG_FILE=" + msg_file + "\r\nMSG_DIR=MAIL\r\n");
}

class AsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "needs root: files of other users, a run as root";
  }
};

// ---- The directory swapped between the look that chooses the user and the entry ----------------

// Opens the directory for real, then at once turns the name into a link to the other directory,
// as a user's rename loop would between two looks; says the process is root, and records the
// change of user instead of making it.
class SwapAfterOpen final : public testing::OverRealFileSystem {
 public:
  SwapAfterOpen(stdfs::path name, stdfs::path other)
      : name_(std::move(name)), other_(std::move(other)) {}
  int open_directory(const std::string& path) override {
    const int fd = OverRealFileSystem::open_directory(path);
    if (path == name_.string()) {
      stdfs::remove(name_);
      stdfs::create_directory_symlink(other_, name_);
    }
    return fd;
  }
  int process_user(uint32_t& user, uint32_t& group) override {
    user = 0;
    group = 0;
    return 0;
  }
  int act_as(uint32_t user, uint32_t group) override {
    acted.emplace_back(user, group);
    return 0;
  }
  std::vector<std::pair<uint32_t, uint32_t>> acted;

 private:
  stdfs::path name_;
  stdfs::path other_;
};

TEST_F(AsRoot, TheDirectoryChosenForIsTheDirectoryEntered) {
  const struct {
    const char* what;
    bool first_is_roots;  // -C leads to root's own directory at the look, to a user's after it
  } cases[] = {{"root's directory, then a user's", true},
               {"a user's directory, then root's", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    stdfs::create_directory(dir / "roots");
    stdfs::create_directory(dir / "users");
    own(dir / "users", kNobody, kNobody);
    const stdfs::path first = dir / (c.first_is_roots ? "roots" : "users");
    const stdfs::path second = dir / (c.first_is_roots ? "users" : "roots");
    stdfs::create_directory_symlink(first, dir / "HOST");
    SwapAfterOpen fs(dir / "HOST", second);
    ScreenConsole screen;
    CommandLine line;
    line.directory = (dir / "HOST").string();
    EnteredHost entered;
    ASSERT_EQ(enter_host(fs, screen, line, entered), std::nullopt) << screen.error_lines();
    ASSERT_TRUE(stdfs::is_symlink(dir / "HOST")) << "the name was not swapped";
    EXPECT_EQ(stdfs::canonical(dir / "HOST"), stdfs::canonical(second));
    EXPECT_EQ(stdfs::current_path(), stdfs::canonical(first)) << "entered another directory";
    if (c.first_is_roots) {
      EXPECT_EQ(entered.user.choice, ActingUser::Choice::kAsStarted);
      EXPECT_TRUE(entered.trust.as_root);
      EXPECT_TRUE(fs.acted.empty());
    } else {
      EXPECT_EQ(entered.user.choice, ActingUser::Choice::kDirectoryOwner);
      EXPECT_FALSE(entered.trust.as_root);
      EXPECT_EQ(fs.acted, (std::vector<std::pair<uint32_t, uint32_t>>{{kNobody, kNobody}}));
    }
  }
}

// The exit status of the program run in dir (-C dir, or as its current directory) as a root that
// keeps no right over other users' files, as the service unit starts it.
int run_as_bounded_root(const stdfs::path& dir, bool named) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(named ? "/" : dir.c_str()) != 0) ::_exit(126);
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) ::_exit(125);
    }
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    std::string binary = TWINEX_BINARY, c = "-C", where = dir.string(), hold = "/V";
    std::vector<char*> argv{binary.data()};
    if (named) argv.insert(argv.end(), {c.data(), where.data()});
    argv.push_back(hold.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Such a root may pass the owner's directory but not read it: it is still looked at and entered
// by its descriptor, and the run acts as its owner.
TEST_F(AsRoot, ARootThatMayNotReadTheDirectoryStillActsAsItsOwner) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "-C" : "the current directory");
    ScratchDir dir;
    dir.build_host(kHost);
    give_all(dir, kNobody, kNobody);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    EXPECT_EQ(run_as_bounded_root(dir.path(), named), kExitOk);
    EXPECT_EQ(dir.read("LAST.DUP"), " 103\r\n");
  }
}

// -C is looked at once: a name that is no directory is a usage error, as before.
TEST(HostDirectory, ANameThatIsNoDirectoryIsAUsageError) {
  ScratchDir dir;
  dir.write("FILE", "x");
  const testing::ProgramResult run = testing::run_program(dir.path(), "-C FILE /V");
  EXPECT_EQ(run.status, kExitUsage);
  EXPECT_EQ(run.err.rfind("twinex: -C FILE: " + system_words(ENOTDIR) + "\n", 0), 0u) << run.err;
}

// ---- Access ACLs --------------------------------------------------------------------------------

using testing::acl_bytes;

using Tag = AclEntry::Tag;
constexpr uint32_t kNoId = testing::kNoAclId;

TEST(AccessAcl, IsParsedOrRefusedWhole) {
  const std::string good = acl_bytes({{Tag::kOwner, 7, kNoId},
                                      {Tag::kUser, 6, 1000},
                                      {Tag::kOwningGroup, 5, kNoId},
                                      {Tag::kMask, 7, kNoId},
                                      {Tag::kOthers, 4, kNoId}});
  const auto entries = parse_acl(good);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 5u);
  EXPECT_EQ((*entries)[1].tag, Tag::kUser);
  EXPECT_EQ((*entries)[1].permissions, 6);
  EXPECT_EQ((*entries)[1].id, 1000u);
  std::string other_version = good;
  other_version[0] = 3;
  std::string unknown_tag = good;
  unknown_tag[4] = 0x40;
  for (const std::string& bad : {std::string(), good.substr(0, good.size() - 1), other_version,
                                 unknown_tag, std::string("\x02\0\0", 3)}) {
    EXPECT_FALSE(parse_acl(bad).has_value()) << bad.size() << " bytes";
  }
}

// An ACL entry on root's own directory that lets another user or group write makes the run
// refuse it, as a mode would; a default ACL alone, or a write the mask takes away, does not.
TEST_F(AsRoot, AnAccessAclThatLetsOthersWriteIsNoLongerRootsOwnDirectory) {
  const struct {
    const char* what;
    const char* attribute;
    std::string acl;
    const char* refusal;  // nullptr: the run stays root and does its work
  } cases[] = {
      {"a user may write", "system.posix_acl_access",
       acl_bytes({{Tag::kOwner, 7, kNoId},
                  {Tag::kUser, 7, kNobody},
                  {Tag::kOwningGroup, 5, kNoId},
                  {Tag::kMask, 7, kNoId},
                  {Tag::kOthers, 5, kNoId}}),
       "is root's, and other users may write to it (nobody (uid 65534))"},
      {"a group may write", "system.posix_acl_access",
       acl_bytes({{Tag::kOwner, 7, kNoId},
                  {Tag::kOwningGroup, 5, kNoId},
                  {Tag::kGroup, 7, 100},
                  {Tag::kMask, 7, kNoId},
                  {Tag::kOthers, 5, kNoId}}),
       "is root's, and other users may write to it (the members of group 100)"},
      {"the mask takes the write away", "system.posix_acl_access",
       acl_bytes({{Tag::kOwner, 7, kNoId},
                  {Tag::kUser, 7, kNobody},
                  {Tag::kOwningGroup, 5, kNoId},
                  {Tag::kMask, 5, kNoId},
                  {Tag::kOthers, 5, kNoId}}),
       nullptr},
      {"only a default ACL lets a user write", "system.posix_acl_default",
       acl_bytes({{Tag::kOwner, 7, kNoId},
                  {Tag::kUser, 7, kNobody},
                  {Tag::kOwningGroup, 5, kNoId},
                  {Tag::kMask, 7, kNoId},
                  {Tag::kOthers, 5, kNoId}}),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.build_host(kHost);
    if (::setxattr(dir.path().c_str(), c.attribute, c.acl.data(), c.acl.size(), 0) != 0) {
      GTEST_SKIP() << "the file system of " << dir.path()
                   << " keeps no ACLs: " << std::strerror(errno);
    }
    const testing::Files before = testing::snapshot(dir.path());
    const testing::ProgramResult run = testing::run_program(dir.path(), "/V");
    if (c.refusal == nullptr) {
      EXPECT_EQ(run.status, kExitOk) << run.err;
      continue;
    }
    EXPECT_EQ(run.status, kExitConfiguration);
    EXPECT_EQ(run.err, "twinex: started as root: the current directory " + std::string(c.refusal) +
                           "; give the directory to the host's user, or run as that user\n");
    EXPECT_TRUE(testing::snapshot(dir.path()) == before);
    const testing::ProgramResult check = testing::run_program(dir.path(), "--check");
    EXPECT_NE(check.out.find(c.refusal), std::string::npos) << check.out;
  }
}

// ---- The owner's groups -------------------------------------------------------------------------

// Acting as the owner of a directory whose group is root's gives the run the owner's own group,
// not root's: a file only root's group may read stays closed to it. A user the system has no
// entry for keeps the directory's group, as before.
TEST_F(AsRoot, TheOwnerActsWithTheirOwnGroupsNotTheDirectorys) {
  const struct {
    const char* what;
    uint32_t owner;
    uint32_t group;        // of the directory and every file in it
    uint32_t acted_group;  // the group the run acts with
  } cases[] = {{"a known user, directory group root", kNobody, 0, kNobody},
               {"a known user in the directory's group", kNobody, kNobody, kNobody},
               {"a user without an entry", kStranger, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.build_host(kHost);
    const RootOnlyFile secret(dir);
    ASSERT_EQ(::chmod(secret.path().c_str(), 0640), 0);  // root:root 0640
    name_index(dir, secret.path().string());
    give_all(dir, c.owner, c.group);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0775), 0);
    const testing::ProgramResult run = testing::run_program(dir.path(), "--check");
    const std::string ids =
        "uid " + std::to_string(c.owner) + ", gid " + std::to_string(c.acted_group);
    const std::string acts =
        "acts as " + (c.owner == kNobody ? "nobody (" + ids + ")" : ids) + ", the owner";
    EXPECT_NE(run.out.find(acts), std::string::npos) << run.out;
    if (c.acted_group == 0) continue;  // root's group may read the file: nothing more to see
    const testing::ProgramResult held = testing::run_program(dir.path(), "/V");
    EXPECT_EQ(fixture::read_file(dir / "TWINEX.D5").find("SSSS"), std::string::npos);
    EXPECT_EQ(held.status, kExitRunFailure) << held.out << held.err;
    EXPECT_NE(held.err.find(secret.path().string() + ": " + system_words(EACCES)),
              std::string::npos)
        << held.err;
  }
}

// ---- Paths another user could change, in a run as root -----------------------------------------

// A directory beside the scratch directory, removed with the object.
class Outside {
 public:
  explicit Outside(const ScratchDir& dir) : path_(dir.path().string() + ".out") {
    stdfs::create_directory(path_);
  }
  ~Outside() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  Outside(const Outside&) = delete;
  Outside& operator=(const Outside&) = delete;
  const stdfs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  stdfs::path path_;
};

struct PathCase {
  const char* what;
  // Makes the case in the host directory and beside it; returns the refusal's words with the
  // paths filled in, or "" for a path only root could change.
  std::string (*make)(const ScratchDir&, const Outside&, const RootOnlyFile&);
  int status;
};

std::string moved_index(const ScratchDir& dir, const Outside& out, uint32_t owner, uint32_t mode) {
  stdfs::rename(dir / "MAIL.DAT", out / "MAIL.DAT");
  own(out.path(), owner, owner);
  ::chmod(out.path().c_str(), mode);
  name_index(dir, out / "MAIL.DAT");
  return out.path().string();
}

const PathCase kPathCases[] = {
    {"the index in another user's directory",
     [](const ScratchDir& dir, const Outside& out, const RootOnlyFile&) {
       return moved_index(dir, out, kNobody, 0755) +
              " belongs to nobody (uid 65534), who could change where the path leads";
     },
     kExitRunFailure},
    {"the index a link of another user's to a file of root's",
     [](const ScratchDir& dir, const Outside&, const RootOnlyFile& secret) {
       stdfs::remove(dir / "MAIL.DAT");
       stdfs::create_symlink(secret.path(), dir / "MAIL.DAT");
       own(dir / "MAIL.DAT", kNobody, kNobody);
       return "the symbolic link " + (dir / "MAIL.DAT").string() +
              " belongs to nobody (uid 65534), who could change where the path leads";
     },
     kExitRunFailure},
    {"root's link into another user's directory",
     [](const ScratchDir& dir, const Outside& out, const RootOnlyFile&) {
       const std::string refusal = moved_index(dir, out, kNobody, 0755);
       stdfs::create_symlink(out / "MAIL.DAT", dir / "MAIL.DAT");
       name_index(dir, "MAIL.DAT");
       return refusal + " belongs to nobody (uid 65534), who could change where the path leads";
     },
     kExitRunFailure},
    {"a directory of root's that every user may write",
     [](const ScratchDir& dir, const Outside& out, const RootOnlyFile&) {
       return moved_index(dir, out, 0, 0777) +
              " may be written by every user, who could change where the path leads";
     },
     kExitRunFailure},
    {"a directory of root's that a group may write",
     [](const ScratchDir& dir, const Outside& out, const RootOnlyFile&) {
       const std::string refusal = moved_index(dir, out, 0, 0775);
       own(out.path(), 0, 100);
       return refusal +
              " may be written by the members of group 100, who could change where "
              "the path leads";
     },
     kExitRunFailure},
    {"root's index in a shared directory with the restricted deletion bit",
     [](const ScratchDir& dir, const Outside& out, const RootOnlyFile&) {
       moved_index(dir, out, 0, 01777);
       return std::string();
     },
     kExitOk},
    {"another user's index in a shared directory with the restricted deletion bit",
     [](const ScratchDir& dir, const Outside& out, const RootOnlyFile&) {
       moved_index(dir, out, 0, 01777);
       own(out / "MAIL.DAT", kNobody, kNobody);
       return out / "MAIL.DAT" +
              " belongs to nobody (uid 65534), who could change where the path "
              "leads";
     },
     kExitRunFailure},
    {"PARMS.ZQ a link of another user's",
     [](const ScratchDir& dir, const Outside& out, const RootOnlyFile&) {
       stdfs::rename(dir / "PARMS.ZQ", out / "PARMS.ZQ");
       stdfs::create_symlink(out / "PARMS.ZQ", dir / "PARMS.ZQ");
       own(dir / "PARMS.ZQ", kNobody, kNobody);
       return "the symbolic link " + (dir / "PARMS.ZQ").string() +
              " belongs to nobody (uid 65534), who could change where the path leads";
     },
     kExitConfiguration},
};

void PrintTo(const PathCase& c, std::ostream* out) {
  *out << c.what;
}

class PathAnotherUserCouldChange : public ::testing::TestWithParam<PathCase> {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "needs root: a run as root, links of another user";
  }
};

TEST_P(PathAnotherUserCouldChange, IsRefusedToARunAsRootNamingTheUser) {
  const PathCase& c = GetParam();
  ScratchDir dir;
  dir.build_host(kHost);
  const Outside out(dir);
  const RootOnlyFile secret(dir);
  const std::string refusal = c.make(dir, out, secret);
  const testing::ProgramResult run = testing::run_program(dir.path(), "/V");
  EXPECT_EQ(secret.bytes(), kSecret);
  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  if (refusal.empty()) return;
  EXPECT_NE(run.err.find(": a run as root refuses it: " + refusal + "\n"), std::string::npos)
      << run.err;
  EXPECT_FALSE(dir.has("LAST.$$$") || dir.read("LAST.DUP") != " 100\r\n") << "the run went on";
  const testing::ProgramResult check = testing::run_program(dir.path(), "--check /V");
  EXPECT_EQ(check.status, kExitConfiguration);
  EXPECT_NE(check.out.find(refusal), std::string::npos) << check.out;
}

std::string case_name(const char* what) {
  std::string name;
  bool upper = true;
  for (const char* p = what; *p != 0; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p)) == 0) {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
    upper = false;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, PathAnotherUserCouldChange, ::testing::ValuesIn(kPathCases),
                         [](const auto& param) { return case_name(param.param.what); });

// ---- Files written in place: a second name, another user's ------------------------------------

enum class Spoil { kHardLink, kOtherOwner };

struct InPlaceCase {
  const char* name;  // the file spoiled
  Spoil spoil;
  const char* tail;
  bool keep_report;
  int status;
  const char* why;  // nullptr: the run is not refused
};

const InPlaceCase kInPlaceCases[] = {
    {"ERROR.LOG", Spoil::kHardLink, "/V", false, kExitRunFailure,
     "has 2 names (hard links), and a file written in place must have no other"},
    {"ERROR.LOG", Spoil::kOtherOwner, "/V", false, kExitRunFailure,
     "owned by nobody (uid 65534), not by root, whom the run acts as: a file written in place "
     "must be theirs"},
    {"TWINEX.OUT", Spoil::kHardLink, "", true, kExitConfiguration,
     "has 2 names (hard links), and a file written in place must have no other"},
    {"TWINEX.OUT", Spoil::kOtherOwner, "", true, kExitConfiguration, "owned by nobody (uid 65534)"},
    {"MAIL.DAT", Spoil::kHardLink, "/V", false, kExitRunFailure,
     "has 2 names (hard links), and a file written in place must have no other"},
    {"MAIL.DAT", Spoil::kOtherOwner, "/H", false, kExitRunFailure, "owned by nobody (uid 65534)"},
    {"MAIL.DAT", Spoil::kHardLink, "", false, kExitOk, nullptr},  // read only: nothing written
};

void PrintTo(const InPlaceCase& c, std::ostream* out) {
  *out << c.name << (c.spoil == Spoil::kHardLink ? " with a second name" : " of another user")
       << " " << c.tail;
}

class WrittenInPlace : public ::testing::TestWithParam<InPlaceCase> {};

// Nothing is written into the spoiled file (nor through its other name): the run is refused with
// a line that says why, and the other file keeps its bytes.
TEST_P(WrittenInPlace, WithASecondNameOrAnotherOwnerIsRefused) {
  const InPlaceCase& c = GetParam();
  if (c.spoil == Spoil::kOtherOwner && !running_as_root()) GTEST_SKIP() << "needs root: chown";
  ScratchDir dir;
  dir.build_host(kHost);
  dir.write("ERROR.LOG", "an old entry\r\n");
  dir.write("TWINEX.OUT",
            "SP N0CALL < N0CALL\r\nTwinex Files found report >\r\n\r\n\r\nMsg. "
            "#99 Possible 1 dupe(s) found by Twinex on 01-01-1994 at 00:00:00\r\n"
            "   Msg. #98 ALL < K1ABC = OLD\r\n\r\n");
  // A failing run writes ERROR.LOG: a read-only index under /V.
  if (std::string(c.name) == "ERROR.LOG") stdfs::permissions(dir / "MAIL.DAT", stdfs::perms(0444));
  const std::string other = dir.path().string() + ".other";
  struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd() {
      std::error_code ec;
      stdfs::remove(path, ec);
    }
  } removed{other};
  if (c.spoil == Spoil::kHardLink) {
    stdfs::create_hard_link(dir / c.name, other);
  } else {
    own(dir / c.name, kNobody, kNobody);
  }
  const std::string before = dir.read(c.name);
  Machine m;
  RunOptions options{Text(c.tail)};
  options.keep_report = c.keep_report;
  const int status = m.run(options);
  EXPECT_EQ(status, c.status) << m.screen.error_lines();
  if (c.why == nullptr) return;
  EXPECT_EQ(dir.read(c.name), before) << "written in place";
  EXPECT_NE(m.screen.error_lines().find(std::string(c.name) + ": " + c.why), std::string::npos)
      << m.screen.error_lines();
  EXPECT_EQ(dir.read("LAST.DUP"), " 100\r\n");
  if (c.keep_report) return;  // --check does not look at a report it is not told to keep
  Machine check;
  EXPECT_EQ(check_configuration(check.io, "", false, Text(c.tail)), kExitConfiguration);
  EXPECT_NE(check.screen.emitted().find(std::string(c.name) + ": " + c.why), std::string::npos)
      << check.screen.emitted();
}

INSTANTIATE_TEST_SUITE_P(Table, WrittenInPlace, ::testing::ValuesIn(kInPlaceCases),
                         [](const auto& param) {
                           const InPlaceCase& c = param.param;
                           return case_name(c.name) +
                                  (c.spoil == Spoil::kHardLink ? "HardLink" : "OtherOwner") +
                                  case_name(c.tail[0] != 0 ? c.tail : "report only");
                         });

// ---- Another user's operator file in a directory others may write
// --------------------------------

class ForeignInSharedDirectory : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "needs root: files of other users";
  }
};

// The run (as the directory's owner) takes the operator's files only from that owner or root;
// another user's is refused with one line naming it and its owner, and --check says the same.
TEST_P(ForeignInSharedDirectory, IsRefusedNamingFileAndOwner) {
  const std::string name = GetParam();
  ScratchDir dir;
  dir.build_host(kHost);
  for (const char* list : {"NOTYPE.DUP", "NOTA.DUP", "NOHOLD.DUP"}) dir.write(list, "NOTHING\r\n");
  give_all(dir, kNobody, kNobody);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  own(dir / name, kStranger, kStranger);
  const std::string line = "open " + name +
                           ": owned by uid 54321: the host directory may be written by every user, "
                           "and a run takes this file only from nobody (uid 65534) or root";
  const testing::ProgramResult run = testing::run_program(dir.path(), "/V");
  EXPECT_EQ(run.status, name == "MAIL.DAT" ? kExitRunFailure : kExitConfiguration) << run.out;
  EXPECT_NE(run.err.find(line + "\n"), std::string::npos) << run.err;
  EXPECT_EQ(dir.read("LAST.DUP"), " 100\r\n");
  const testing::ProgramResult check = testing::run_program(dir.path(), "--check /V");
  EXPECT_EQ(check.status, kExitConfiguration);
  EXPECT_NE(check.out.find(line), std::string::npos) << check.out;
  // The same file of the acting user's is taken.
  own(dir / name, kNobody, kNobody);
  EXPECT_EQ(testing::run_program(dir.path(), "/V").status, kExitOk);
}

INSTANTIATE_TEST_SUITE_P(Table, ForeignInSharedDirectory,
                         ::testing::Values("PARMS.ZQ", "NOTYPE.DUP", "NOTA.DUP", "NOHOLD.DUP",
                                           "MAIL.DAT"),
                         [](const auto& param) { return case_name(param.param); });

// ---- The lock -----------------------------------------------------------------------------------

// Whether a process of user can open the file for reading: a fork that gives up root first.
bool opens_as(uint32_t user, const stdfs::path& file) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(2);
    ::_exit(::open(file.c_str(), O_RDONLY) >= 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Any user who may read the directory could lock the directory itself; the run's lock is its own
// file, which only the acting user may open.
TEST_F(AsRoot, AReaderOfTheDirectoryCannotHoldARunOff) {
  ScratchDir dir;
  dir.build_host(kHost);
  const int reader = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::flock(reader, LOCK_EX), 0);
  const testing::ProgramResult run = testing::run_program(dir.path(), "--wait 0 /V");
  ::close(reader);
  EXPECT_EQ(run.status, kExitOk) << run.err;
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "TWINEX.LCK").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_FALSE(opens_as(kNobody, dir / "TWINEX.LCK")) << "another user may open the lock file";
}

TEST(LockFile, OnlyARegularFileOfTheActingUsersWithOneNameIsTaken) {
  const struct {
    const char* what;
    void (*make)(const ScratchDir&);
    bool needs_root;
    const char* refusal;  // nullptr: taken
  } cases[] = {
      {"a symbolic link",
       [](const ScratchDir& d) {
         stdfs::create_symlink(d.path().string() + ".x", d / "TWINEX.LCK");
       },
       false, "open %s: is a symbolic link"},
      {"a directory", [](const ScratchDir& d) { stdfs::create_directory(d / "TWINEX.LCK"); }, false,
       "open %s: not a regular file"},
      {"a second name",
       [](const ScratchDir& d) {
         d.write("TWINEX.LCK", "");
         stdfs::create_hard_link(d / "TWINEX.LCK", d / "OTHER.LCK");
       },
       false, "lock %s: has 2 names (hard links); remove it"},
      {"another user's",
       [](const ScratchDir& d) {
         d.write("TWINEX.LCK", "");
         own(d / "TWINEX.LCK", kNobody, kNobody);
       },
       true, "lock %s: owned by nobody (uid 65534), not by root (uid 0), whom the run acts as"},
      {"the acting user's, open to others",
       [](const ScratchDir& d) {
         d.write("TWINEX.LCK", "");
         stdfs::permissions(d / "TWINEX.LCK", stdfs::perms(0666));
       },
       false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !running_as_root()) continue;
    ScratchDir dir;
    dir.build_host(kHost);
    c.make(dir);
    Machine m;
    const int status = m.run("/V");
    if (c.refusal == nullptr) {
      EXPECT_EQ(status, kExitOk) << m.screen.error_lines();
      EXPECT_EQ(stdfs::status(dir / "TWINEX.LCK").permissions(), stdfs::perms(0600));
      continue;
    }
    EXPECT_EQ(status, kExitConfiguration);
    std::string expected = c.refusal;
    expected.replace(expected.find("%s"), 2, (dir / "TWINEX.LCK").string());
    EXPECT_EQ(m.screen.error_lines().rfind("twinex: " + expected, 0), 0u) << m.screen.error_lines();
    EXPECT_EQ(dir.read("LAST.DUP"), " 100\r\n");
  }
}

TEST(LockFile, ADryRunMakesNone) {
  ScratchDir dir;
  dir.build_host(kHost);
  Machine m;
  RunOptions options{Text("/V")};
  options.dry_run = true;
  EXPECT_EQ(m.run(options), kExitOk) << m.screen.error_lines();
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "TWINEX.LCK")));
}

// ---- A closed pipe on standard output and error
// --------------------------------------------------

// The exit status of the program run in dir with standard output and error a pipe nobody reads.
int run_into_closed_pipe(const stdfs::path& dir, const std::vector<std::string>& words) {
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  ::close(ends[0]);  // before the fork: the run never has a reader
  std::vector<char*> argv{const_cast<char*>(TWINEX_BINARY)};
  std::vector<std::string> copies = words;
  for (std::string& w : copies) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::dup2(ends[1], STDOUT_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    ::signal(SIGPIPE, SIG_DFL);  // as a shell would leave it
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Started with standard output and error closed, the run's own files would take their numbers:
// the console's lines must go nowhere, not into the lock file, the index or the report.
TEST(ClosedStreams, TakeNoFileOfTheRun) {
  ScratchDir dir;
  dir.build_host(kHost);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    ::execl(TWINEX_BINARY, TWINEX_BINARY, "/V", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitOk);
  EXPECT_EQ(stdfs::file_size(dir / "TWINEX.LCK"), 0u);
  EXPECT_EQ(dir.read("LAST.DUP"), " 103\r\n");
  EXPECT_EQ(dir.read("TWINEX.OUT").find("SRV>"), std::string::npos);
}

TEST(ClosedPipe, NeitherEndsTheRunNorChangesItsStatus) {
  const struct {
    std::vector<std::string> words;
    bool parameters;  // PARMS.ZQ there
    int status;
    const char* checkpoint;  // LAST.DUP afterwards
  } cases[] = {
      {{"/V"}, true, kExitOk, " 103\r\n"},
      {{"-n", "/V"}, true, kExitOk, " 100\r\n"},
      {{"--check"}, true, kExitOk, " 100\r\n"},
      {{"/V"}, false, kExitConfiguration, " 100\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front() + (c.parameters ? "" : " without PARMS.ZQ"));
    ScratchDir dir;
    dir.build_host(kHost);
    if (!c.parameters) stdfs::remove(dir / "PARMS.ZQ");
    EXPECT_EQ(run_into_closed_pipe(dir.path(), c.words), c.status);
    EXPECT_EQ(dir.read("LAST.DUP"), c.checkpoint);
  }
}

}  // namespace
}  // namespace twinex
