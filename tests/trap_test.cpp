// The run trap: a failure from the opening of the index to the normal end clears the screen,
// shows the error at row 12, appends an entry to ERROR.LOG, gives the cursor back and ends the
// run with status 2, leaving the checkpoint and the history as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fail/trap.hpp"
#include "fault_injection.hpp"
#include "prim/error.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

using testing::error_row;
using testing::FaultInjectingFileSystem;
using testing::FsOp;
using testing::log_entry;
using testing::Machine;
using testing::ScratchDir;

const std::string kHyphens(66, '-');

const char* const kMissingDirectoryParms =
    "ZQ_SIGN=N0CALL\r\nMSG_FILE=NOWHERE\\MAIL.DAT\r\nMSG_DIR=MAIL\r\n";
// What the system said of the missing directory, on standard error after the failure.
const std::string kMissingDirectoryDetail =
    "twinex: NOWHERE\\MAIL.DAT: find NOWHERE: " + system_words(ENOENT);

// Four bulletins with one key, newest last: 4712 is seen first, the other three are reported.
const char* const kFourAlike =
    "checkpoint  4700\n"
    "msg 4709 B ALL W1AW : NET\n"
    "msg 4710 B ALL W1AW : NET\n"
    "msg 4711 B ALL W1AW : NET\n"
    "msg 4712 B ALL W1AW : NET\n";

// A cleared screen with the error at row 12, and one bell.
void expect_error_screen(const Machine& m, const std::string& row_12) {
  for (int row = 1; row <= 25; ++row) {
    EXPECT_EQ(m.screen.row_text(row), row == 12 ? row_12 : std::string(80, ' ')) << "row " << row;
  }
  EXPECT_EQ(m.screen.bells(), 1);
}

// ---------------------------------------------------------------------------------------------

TEST(RunTrap, IndexInAMissingDirectory) {
  ScratchDir dir;
  dir.write("PARMS.ZQ", kMissingDirectoryParms);
  dir.write("LAST.DUP", " 4700\r\n");
  Machine m;
  m.screen.move_cursor(10, 5);
  EXPECT_EQ(m.run(), 2);
  expect_error_screen(m, error_row(76, "Path not found"));
  EXPECT_EQ(m.screen.cursor_row(), 10);
  EXPECT_EQ(m.screen.cursor_column(), 5);
  EXPECT_EQ(m.screen.tones(), 0);
  EXPECT_EQ(m.screen.error_lines(), kMissingDirectoryDetail + "\n");
  EXPECT_EQ(dir.read("ERROR.LOG"), log_entry(76, "NOWHERE\\MAIL.DAT"));
  EXPECT_EQ(dir.read("LAST.DUP"), " 4700\r\n");
  // Started before the index was opened, and removed again: it holds no block for the host.
  EXPECT_FALSE(dir.has("TWINEX.OUT"));
  for (const char* name : {"TWINEX.D1", "TWINEX.D2", "TWINEX.D3", "TWINEX.D4", "TWINEX.D5"}) {
    EXPECT_FALSE(dir.has(name)) << name;
  }
}

// Each failure names the file in use when it happened, and changes neither the checkpoint nor
// the history.
TEST(RunTrap, LogNamesTheFileInUse) {
  struct Case {
    const char* name;
    const char* read_only;  // a file made read-only before the run
    const char* tail;
    const char* last_file;
  };
  const std::vector<Case> cases = {
      {"history file", "TWINEX.D5", "", "TWINEX.D5"},
      {"index held", "MAIL.DAT", "/V", "MAIL.DAT"},
      {"checkpoint", "LAST.DUP", "", "LAST.DUP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.build_host(kFourAlike);
    dir.write("TWINEX.D5", " 4000ALL < W1AW = OLD\r\n");
    std::filesystem::permissions(dir / c.read_only, std::filesystem::perms(0444));
    const std::string index = dir.read("MAIL.DAT");
    Machine m;
    m.screen.move_cursor(4, 2);
    EXPECT_EQ(m.run(c.tail), 2);
    EXPECT_EQ(m.screen.row_text(12), error_row(75, "Path/File access error"));
    EXPECT_EQ(m.screen.cursor_row(), 4);
    EXPECT_EQ(m.screen.cursor_column(), 2);
    EXPECT_EQ(dir.read("ERROR.LOG"), log_entry(75, c.last_file));
    EXPECT_EQ(dir.read("LAST.DUP"), " 4700\r\n");
    EXPECT_EQ(dir.read("MAIL.DAT"), index);
    EXPECT_EQ(dir.read("TWINEX.D5"), " 4000ALL < W1AW = OLD\r\n");
  }
}

TEST(RunTrap, ReportKeepsTheBlocksWrittenBeforeTheFailure) {
  ScratchDir dir;
  dir.build_host(kFourAlike);
  // The report is written into its draft: write 1 is the header, 2 the block of 4711, 3 that of
  // 4710. The failed run moves the draft into place with the blocks completed before.
  FaultInjectingFileSystem fs;
  fs.fail_path("TWINEX.$$$", FsOp::kPwrite, EACCES, 3);
  Machine m(&fs);
  EXPECT_EQ(m.run(), 2);
  EXPECT_EQ(fs.failures(), 1);
  EXPECT_EQ(dir.read("TWINEX.OUT"),
            testing::kReportHeader +
                "\r\n"
                "Msg. #4711 Possible 1 dupe(s) found by Twinex on 03-01-1994 at 08:05:09 with\r\n"
                "Msg. #4712 ALL < W1AW = NET\r\n"
                "\r\n");
  EXPECT_EQ(dir.read("ERROR.LOG"), log_entry(75, "TWINEX.OUT"));
  EXPECT_EQ(dir.read("LAST.DUP"), " 4700\r\n");
  EXPECT_FALSE(dir.has("TWINEX.D5"));
}

TEST(RunTrap, AHoldThatFailsIsWrittenByTheNextRun) {
  ScratchDir dir;
  const fixture::HostDescription host = fixture::parse_host(kFourAlike);
  fixture::write_host(dir.path(), host);
  // The first hold (4711) goes through; writing the second (4710) fails.
  FaultInjectingFileSystem fs;
  fs.fail_path("MAIL.DAT", FsOp::kPwrite, EIO, 2);
  Machine m(&fs);
  EXPECT_EQ(m.run("/V"), 2);
  EXPECT_EQ(fs.failures(), 1);

  fixture::HostDescription held = host;
  for (fixture::Message& msg : held.messages) {
    if (msg.number == 4711) {
      msg.status_b = 1;
      msg.hold = kHeldMarker;
    }
  }
  const std::string expected = fixture::index_bytes(held);
  const std::string actual = dir.read("MAIL.DAT");
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t r = 0; r * 272 < actual.size(); ++r) {
    EXPECT_EQ(actual.substr(r * 272, 272), expected.substr(r * 272, 272)) << "record " << r + 1;
  }
  EXPECT_EQ(dir.read("ERROR.LOG"), log_entry(57, "MAIL.DAT"));
  EXPECT_EQ(m.screen.row_text(12), error_row(57, "Device I/O error"));
  EXPECT_EQ(dir.read("LAST.DUP"), " 4700\r\n");
  EXPECT_FALSE(dir.has("TWINEX.D5"));
  // The holds are written once the journal commits them, after the report is in place: every
  // block is there, and the journal is left for the next run, which writes the second hold.
  const std::string report = dir.read("TWINEX.OUT");
  EXPECT_NE(report.find("Msg. #4711 Possible 1 dupe(s)"), std::string::npos);
  EXPECT_NE(report.find("Msg. #4710 Possible"), std::string::npos);
  ASSERT_TRUE(dir.has("TWINEX.JNL"));
  Machine next;
  EXPECT_EQ(next.run("/V"), kExitOk);
  EXPECT_FALSE(dir.has("TWINEX.JNL"));
  for (fixture::Message& msg : held.messages) {
    if (msg.number == 4710 || msg.number == 4709) {
      msg.status_b = 1;
      msg.hold = kHeldMarker;
    }
  }
  EXPECT_EQ(dir.read("MAIL.DAT"), fixture::index_bytes(held));
}

TEST(RunTrap, EveryFailedRunAppendsOneEntry) {
  ScratchDir dir;
  dir.write("PARMS.ZQ", kMissingDirectoryParms);
  // An earlier log ended by Ctrl-Z: the new entry replaces the Ctrl-Z.
  dir.write("ERROR.LOG", "older\r\n\x1a");
  for (int run = 0; run < 2; ++run) {
    Machine m;
    EXPECT_EQ(m.run(), 2);
  }
  const std::string entry = log_entry(76, "NOWHERE\\MAIL.DAT");
  EXPECT_EQ(dir.read("ERROR.LOG"), "older\r\n" + entry + entry);
}

TEST(RunTrap, UnwritableLogSendsTheFailureToStandardError) {
  using Spoil = std::function<void(const ScratchDir&, FaultInjectingFileSystem&)>;
  struct Case {
    const char* name;
    Spoil spoil;  // makes ERROR.LOG one that cannot be written
    const char* why;
    std::string detail;  // what the failed append said of itself
    std::string log_after;
  };
  const std::vector<Case> cases = {
      {"directory",
       [](const ScratchDir& dir, FaultInjectingFileSystem&) {
         std::filesystem::create_directory(dir / "ERROR.LOG");
       },
       "Path/File access error", "open ERROR.LOG: not a regular file", testing::kDirectory},
      {"read-only",
       [](const ScratchDir& dir, FaultInjectingFileSystem&) {
         dir.write("ERROR.LOG", "older\r\n");
         std::filesystem::permissions(dir / "ERROR.LOG", std::filesystem::perms(0444));
       },
       "Path/File access error", "open ERROR.LOG: the file is read-only", "older\r\n"},
      {"disk full",
       [](const ScratchDir& dir, FaultInjectingFileSystem& fs) {
         dir.write("ERROR.LOG", "older\r\n");
         fs.fail_path("ERROR.LOG", FsOp::kPwrite, ENOSPC, 1);
       },
       "Disk full", "write ERROR.LOG: " + system_words(ENOSPC), "older\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("PARMS.ZQ", kMissingDirectoryParms);
    dir.write("LAST.DUP", " 4700\r\n");
    FaultInjectingFileSystem fs;
    c.spoil(dir, fs);
    Machine m(&fs);
    m.screen.move_cursor(6, 9);
    EXPECT_EQ(m.run(), 2);
    expect_error_screen(m, error_row(76, "Path not found"));
    EXPECT_EQ(m.screen.cursor_row(), 6);
    EXPECT_EQ(m.screen.cursor_column(), 9);
    EXPECT_EQ(m.screen.error_lines(),
              kMissingDirectoryDetail + "\n" +
                  "twinex: Execution error # 76 Path not found, last file opened "
                  "NOWHERE\\MAIL.DAT (ERROR.LOG not written: " +
                  c.why + ")\ntwinex: " + c.detail + "\n");
    const testing::Files after = testing::snapshot(dir.path());
    EXPECT_EQ(testing::file_in(after, "ERROR.LOG"), c.log_after);
    EXPECT_EQ(testing::file_in(after, "LAST.DUP"), " 4700\r\n");
  }
}

TEST(RunTrap, ProgramWritesTheUnloggedFailureToItsStandardError) {
  ScratchDir dir;
  dir.write("PARMS.ZQ", kMissingDirectoryParms);
  std::filesystem::create_directory(dir / "ERROR.LOG");
  const testing::ProgramResult r = testing::run_program(dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.find("Execution Error"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "Execution Error # 76  Path not found\n" + kMissingDirectoryDetail + "\n" +
                       "twinex: Execution error # 76 Path not found, last file opened "
                       "NOWHERE\\MAIL.DAT (ERROR.LOG not written: Path/File access error)\n"
                       "twinex: open ERROR.LOG: not a regular file\n");
}

// Every number the program raises has its message, each number raised under one name only. The
// numbers come from the table they are defined in, so a number added there is checked too; the
// table's first and last entries and the numbers around and outside it show where it ends.
TEST(ErrorMessages, EveryRaisedNumberHasAMessage) {
  ASSERT_FALSE(err::kRaised.empty());
  std::set<int> seen;
  for (const int number : err::kRaised) {
    EXPECT_FALSE(error_message(number).empty()) << number;
    EXPECT_TRUE(seen.insert(number).second) << number << " stands twice in the table";
  }
}

TEST(ErrorMessages, TableEndsAndNumbersOutsideIt) {
  struct Case {
    int number;
    const char* message;
  };
  const std::vector<Case> cases = {
      {1, "NEXT without FOR"},
      {88, "Database needs repair"},
      {0, ""},
      {15, ""},
      {60, ""},
      {89, ""},
      {-1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_message(c.number).str(), c.message) << c.number;
  }
}

TEST(ErrorMessages, LogEntryWithoutALastFileHasFourLines) {
  EXPECT_EQ(error_log_entry(53, Text()).str(),
            "*** Twinex *** Execution error # 53\r\n\r\n\r\n" + kHyphens + "\r\n");
  EXPECT_EQ(error_log_entry(15, Text("TWINEX.D5")).str(), log_entry(15, "TWINEX.D5"));
}

TEST(ErrorMessages, NumberOutsideTheTableShowsAnEmptyMessage) {
  ScratchDir dir;
  Machine m;
  TrappedRun run;
  run.saved_row = 3;
  run.saved_column = 3;
  m.io.file_in_use.set(Text("TWINEX.OUT"));
  EXPECT_EQ(trap_run_failure(run, m.io, 15), 2);
  EXPECT_EQ(m.screen.row_text(12), error_row(15, ""));
  EXPECT_EQ(dir.read("ERROR.LOG"), log_entry(15, "TWINEX.OUT"));
}

}  // namespace
}  // namespace twinex

namespace twinex {
namespace {

// Every failure says what failed, on which real path and in whose words, naming the file once:
// the failures that carry no system call of their own as much as those that do.
TEST(FailureDetail, EveryFailureSaysWhatFailed) {
  const struct {
    const char* what;
    std::function<void(ScratchDir&, FaultInjectingFileSystem&)> arrange;
    int status;
    std::string detail;
  } cases[] = {
      {"no index",
       [](ScratchDir& dir, FaultInjectingFileSystem&) {
         dir.write("PARMS.ZQ", "ZQ_SIGN=N0CALL\r\nMSG_FILE=NOSUCH.DAT\r\n");
       },
       kExitRunFailure, "twinex: open NOSUCH.DAT: " + system_words(ENOENT)},
      {"the index is a directory",
       [](ScratchDir& dir, FaultInjectingFileSystem&) {
         std::filesystem::remove(dir / "MAIL.DAT");
         std::filesystem::create_directory(dir / "MAIL.DAT");
       },
       kExitRunFailure, "twinex: open " + testing::shown_path("MAIL.DAT") + ": not a regular file"},
      {"a read-only report",
       [](ScratchDir& dir, FaultInjectingFileSystem&) {
         dir.write("TWINEX.OUT", "SP OLD < OLD\r\n");
         std::filesystem::permissions(dir / "TWINEX.OUT", std::filesystem::perms::owner_read);
       },
       kExitConfiguration, "twinex: replace TWINEX.OUT: the file is read-only"},
      {"a damaged journal",
       [](ScratchDir& dir, FaultInjectingFileSystem&) {
         dir.write("TWINEX.JNL", "TWINEX JOURNAL\r\nLAST.DUP 9\r\n 1\r\n");
       },
       kExitConfiguration,
       "twinex: read TWINEX.JNL: damaged: section LAST.DUP is cut short: 9 bytes wanted, 4 left "
       "(byte 28)"},
      // The report's draft is closed once after its header, then at the end of the scan.
      {"a failed close",
       [](ScratchDir&, FaultInjectingFileSystem& fs) {
         fs.fail_path("TWINEX.$$$", FsOp::kClose, EIO, 2);
       },
       kExitRunFailure, "twinex: TWINEX.OUT: close TWINEX.$$$: " + system_words(EIO)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.build_host(kFourAlike);
    FaultInjectingFileSystem fs;
    c.arrange(dir, fs);
    Machine m(&fs);
    EXPECT_EQ(m.run("/V"), c.status);
    const std::string err = m.screen.error_lines();
    EXPECT_EQ(err.substr(0, err.find('\n')), c.detail) << err;
    if (dir.has("TWINEX.OUT")) {
      std::filesystem::permissions(dir / "TWINEX.OUT", std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add);
    }
  }
}

}  // namespace
}  // namespace twinex
