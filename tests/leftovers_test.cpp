// Nothing is left behind by a failure: no draft, no empty file a failed append made; and one
// file is one file, whatever name reaches it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "fail/trap.hpp"
#include "fault_injection.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

namespace stdfs = std::filesystem;
using testing::error_row;
using testing::FaultInjectingFileSystem;
using testing::Files;
using testing::FsOp;
using testing::log_entry;
using testing::Machine;
using testing::ScratchDir;
using testing::snapshot;

// Two duplicates held by /V, a history that rotates is not needed: TWINEX.D5 alone changes.
const char* const kHost =
    "checkpoint  100\n"
    "msg 101 B ALL W1AW : WEATHER NET\n"
    "msg 102 B ALL W1AW : WEATHER NET\n"
    "msg 103 B ALL W1AW : WEATHER NET\n";

struct LeftoverCase {
  const char* what;
  const char* path;  // the file whose call fails ("" for none)
  FsOp op;
  int errno_value;
  bool report_is_a_directory;
  int status;
  std::vector<std::string> added;  // the names the failed run may add, beside changed files
  long nth = 0;                    // only the nth such call fails; 0: every one
};

// Every name the directory holds after the failure was there before or is one of those allowed.
void expect_only(const Files& before, const Files& after, const std::vector<std::string>& added) {
  for (const auto& [name, bytes] : after) {
    const bool allowed =
        before.count(name) == 1 || std::find(added.begin(), added.end(), name) != added.end();
    EXPECT_TRUE(allowed) << name << " left behind";
  }
}

TEST(NothingLeftBehind, FailuresRemoveTheirDraftsAndEmptyFiles) {
  const std::vector<LeftoverCase> cases = {
      {"a directory in the report's place", "", FsOp::kOpen, 0, true, kExitConfiguration, {}},
      {"a full disk at the report's header",
       "TWINEX.$$$",
       FsOp::kPwrite,
       ENOSPC,
       false,
       kExitConfiguration,
       {}},
      {"a failing rename of the report's draft at the end",
       "TWINEX.$$$",
       FsOp::kRename,
       EACCES,
       false,
       kExitRunFailure,
       {"ERROR.LOG"}},
      // The draft's first write is its header, the second the first block.
      {"a full disk at the first block",
       "TWINEX.$$$",
       FsOp::kPwrite,
       ENOSPC,
       false,
       kExitRunFailure,
       {"ERROR.LOG"},
       2},
      {"a full disk at the first block and at the log",
       "ERROR.LOG",
       FsOp::kPwrite,
       ENOSPC,
       false,
       kExitRunFailure,
       {}},
      {"a failing rename of the journal's draft",
       "TWINEX.JN$",
       FsOp::kRename,
       EACCES,
       false,
       kExitRunFailure,
       {"ERROR.LOG", "TWINEX.OUT"}},
      {"a failing rename of a history file's draft",
       "TWINEX.$$H",
       FsOp::kRename,
       EACCES,
       false,
       kExitRunFailure,
       {"ERROR.LOG", "TWINEX.JNL", "TWINEX.OUT"}},
      {"a failing rename of the checkpoint's draft",
       "LAST.$$$",
       FsOp::kRename,
       EACCES,
       false,
       kExitRunFailure,
       {"ERROR.LOG", "TWINEX.JNL", "TWINEX.OUT", "TWINEX.D5"}},
      {"a full disk at the journal's draft",
       "TWINEX.JN$",
       FsOp::kPwrite,
       ENOSPC,
       false,
       kExitRunFailure,
       {"ERROR.LOG", "TWINEX.OUT"}},
  };
  for (const LeftoverCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.build_host(kHost);
    if (c.report_is_a_directory) stdfs::create_directory(dir / "TWINEX.OUT");
    const Files before = snapshot(dir.path());
    FaultInjectingFileSystem fs;
    if (*c.path != '\0') fs.fail_path(c.path, c.op, c.errno_value, c.nth);
    // The disk is full for the report's blocks as well as for the log.
    if (std::string(c.path) == "ERROR.LOG") fs.fail_path("TWINEX.$$$", c.op, c.errno_value, 2);
    Machine m(&fs);
    EXPECT_EQ(m.run("/V"), c.status) << testing::screen_text(m.screen);
    const Files after = snapshot(dir.path());
    expect_only(before, after, c.added);
    for (const char* draft : {"TWINEX.$$$", "LAST.$$$", "TWINEX.$$H", "TWINEX.JN$"}) {
      EXPECT_EQ(after.count(draft), 0u) << draft;
    }
    if (after.count("ERROR.LOG") == 1) {
      EXPECT_FALSE(after.at("ERROR.LOG").empty());
    }
    if (after.count("TWINEX.OUT") == 1 && !c.report_is_a_directory) {
      EXPECT_NE(after.at("TWINEX.OUT").find("Msg. #"), std::string::npos) << "a report of no block";
    }
  }
}

// A history file of two whole records whose second record passes the scan's tests (type 'B',
// status byte A a space), so that a run which takes it for its index looks up a key, and reads
// the history while the index is open.
std::string history_taken_for_an_index() {
  std::string first_key = "ALL < X = " + std::string(285, 'A');
  const std::size_t record_2 = 272 - 5;  // where the second record starts, within the key
  first_key[record_2 + 2] = 'B';
  first_key[record_2 + 3] = ' ';
  return "    7" + first_key + "\r\n" + "    8ALL < X = " + std::string(240, 'C') + "\r\n";
}

TEST(OneFileWhateverItsName, TheIndexIsNeverAlsoAHistoryFile) {
  const struct {
    const char* what;
    std::string msg_file;  // "" for the absolute path of the scratch directory's twinex.d5
    bool hard_link;        // TWINEX.D5 is another name of the host's own index MAIL.DAT
  } cases[] = {
      // (A hold would refuse an index with two names at once: that is a report-only run.)
      {"the same file by a longer path", ".\\TWINEX.D5", false},
      {"the same file by its full path in other letter case", "", false},
      {"the index and a history file are one file by a hard link", "MAIL.DAT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.build_host(kHost);
    const std::string msg_file =
        c.msg_file.empty() ? (dir.path() / "twinex.d5").string() : c.msg_file;
    dir.write("PARMS.ZQ", "ZQ_SIGN=N0CALL\r\nMSG_FILE=" + msg_file + "\r\n");
    if (c.hard_link) {
      std::filesystem::create_hard_link(dir / "MAIL.DAT", dir / "TWINEX.D5");
    } else {
      dir.write("TWINEX.D5", history_taken_for_an_index());
    }
    const Files before = snapshot(dir.path());
    Machine m;
    EXPECT_EQ(m.run(c.hard_link ? "" : "/V"), kExitRunFailure);
    EXPECT_EQ(m.screen.row_text(12), error_row(55, "File already open"));
    EXPECT_EQ(dir.read("ERROR.LOG"), log_entry(55, "TWINEX.D5"));
    EXPECT_NE(m.screen.error_lines().find(": the file is open already"), std::string::npos)
        << m.screen.error_lines();
    Files after = snapshot(dir.path());
    after.erase("ERROR.LOG");
    EXPECT_TRUE(after == before) << "a file changed";
  }
}

// On a file system that ignores letter case (vfat, ext4 with casefold, the host's own), two
// spellings reach one file. Here MAIL.DAT is such another spelling of TWINEX.D5: every call on
// it goes to TWINEX.D5, and the run must see that the file is already open.
class TwoSpellingsOneFile final : public testing::OverRealFileSystem {
 public:
  int open(const std::string& path, int flags, unsigned mode) override {
    return target().open(aliased(path), flags, mode);
  }
  int stat(const std::string& path, FileInfo& info) override {
    return target().stat(aliased(path), info);
  }

 private:
  static std::string aliased(const std::string& path) {
    return path == "MAIL.DAT" ? "TWINEX.D5" : path;
  }
};

TEST(OneFileWhateverItsName, TwoSpellingsOfOneFileAreOneFile) {
  ScratchDir dir;
  dir.build_host(kHost);
  dir.write("TWINEX.D5", history_taken_for_an_index());
  const std::string history = dir.read("TWINEX.D5");
  TwoSpellingsOneFile fs;
  Machine m(&fs);
  EXPECT_EQ(m.run("/V"), kExitRunFailure);
  EXPECT_EQ(m.screen.row_text(12), error_row(55, "File already open"));
  EXPECT_EQ(dir.read("ERROR.LOG"), log_entry(55, "TWINEX.D5"));
  EXPECT_EQ(dir.read("TWINEX.D5"), history);
}

}  // namespace
}  // namespace twinex
