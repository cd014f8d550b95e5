// The run trap: a failure from the opening of the index to the normal end clears the screen,
// shows the error at row 12, appends an entry to ERROR.LOG, gives the cursor back and ends the
// run with status 2, leaving the checkpoint and the history as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fail/trap.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

using testing::Machine;
using testing::padded;
using testing::ScratchDir;

const std::string kHyphens(66, '-');

std::string log_entry(int number, const std::string& last_file) {
  return "*** Twinex *** Execution error # " + std::to_string(number) + "\r\n\r\n\r\n" +
         "Last file opened " + last_file + "\r\n" + kHyphens + "\r\n";
}

const char* const kMissingDirectoryParms =
    "ZQ_SIGN=N0CALL\r\nMSG_FILE=NOWHERE\\MAIL.DAT\r\nMSG_DIR=MAIL\r\n";
const char* const kReportHeader = "SP N0CALL < N0CALL\r\nTwinex Files found report >\r\n\r\n";
// What the system said of the missing directory, on standard error after the failure.
const char* const kMissingDirectoryDetail =
    "twinex: NOWHERE\\MAIL.DAT: NOWHERE: No such file or directory";

// Four bulletins with one key, newest last: 4712 is seen first, the other three are reported.
const char* const kFourAlike =
    "checkpoint  4700\n"
    "msg 4709 B ALL W1AW : NET\n"
    "msg 4710 B ALL W1AW : NET\n"
    "msg 4711 B ALL W1AW : NET\n"
    "msg 4712 B ALL W1AW : NET\n";

// Passes every call to the real file system, but fails the nth call of one kind on one file.
class FailingFileSystem final : public testing::ForwardingFileSystem {
 public:
  enum class Op { kPwrite, kPread };
  FailingFileSystem(std::string file, Op op, int nth, int error)
      : file_(std::move(file)), op_(op), nth_(nth), error_(error) {}

  int open(const std::string& path, int flags, unsigned mode) override {
    const int fd = real().open(path, flags, mode);
    if (fd >= 0 && std::filesystem::path(path).filename() == file_) watched_.insert(fd);
    return fd;
  }
  long pread(int fd, void* buf, std::size_t n, int64_t offset) override {
    if (hit(fd, Op::kPread)) return -error_;
    return real().pread(fd, buf, n, offset);
  }
  long pwrite(int fd, const void* buf, std::size_t n, int64_t offset) override {
    if (hit(fd, Op::kPwrite)) return -error_;
    return real().pwrite(fd, buf, n, offset);
  }
  int close(int fd) override {
    watched_.erase(fd);
    return real().close(fd);
  }

  int failures() const { return failures_; }

 private:
  bool hit(int fd, Op op) {
    if (op != op_ || watched_.count(fd) == 0) return false;
    if (++calls_ != nth_) return false;
    ++failures_;
    return true;
  }

  std::string file_;
  Op op_;
  int nth_;
  int error_;
  int calls_ = 0;
  int failures_ = 0;
  std::set<int> watched_;
};

void expect_error_screen(const Machine& m, const std::string& error_line) {
  for (int row = 1; row <= 25; ++row) {
    const std::string expected =
        row == 12 ? padded(std::string(11, ' ') + error_line) : std::string(80, ' ');
    EXPECT_EQ(m.screen.row_text(row), expected) << "row " << row;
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
  expect_error_screen(m, "Execution Error # 76  Path not found");
  EXPECT_EQ(m.screen.cursor_row(), 10);
  EXPECT_EQ(m.screen.cursor_column(), 5);
  EXPECT_EQ(m.screen.tones(), 0);
  EXPECT_EQ(m.screen.error_lines(), std::string(kMissingDirectoryDetail) + "\n");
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
    int number;
    const char* last_file;
  };
  const std::vector<Case> cases = {
      {"history file", "TWINEX.D5", "", 75, "TWINEX.D5"},
      {"index held", "MAIL.DAT", "/V", 75, "MAIL.DAT"},
      {"checkpoint", "LAST.DUP", "", 75, "LAST.DUP"},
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
    EXPECT_EQ(m.screen.row_text(12),
              padded(std::string(11, ' ') + "Execution Error # " + std::to_string(c.number) + "  " +
                     error_message(c.number).str()));
    EXPECT_EQ(m.screen.cursor_row(), 4);
    EXPECT_EQ(m.screen.cursor_column(), 2);
    EXPECT_EQ(dir.read("ERROR.LOG"), log_entry(c.number, c.last_file));
    EXPECT_EQ(dir.read("LAST.DUP"), " 4700\r\n");
    EXPECT_EQ(dir.read("MAIL.DAT"), index);
    if (std::string(c.read_only) != "LAST.DUP") {
      EXPECT_EQ(dir.read("TWINEX.D5"), " 4000ALL < W1AW = OLD\r\n");
    }
  }
}

TEST(RunTrap, ReportKeepsTheBlocksWrittenBeforeTheFailure) {
  ScratchDir dir;
  dir.build_host(kFourAlike);
  // The header is written aside and renamed into place; write 1 is the block of 4711, 2 that of
  // 4710.
  FailingFileSystem fs("TWINEX.OUT", FailingFileSystem::Op::kPwrite, 2, EACCES);
  Machine m(&fs);
  EXPECT_EQ(m.run(), 2);
  EXPECT_EQ(fs.failures(), 1);
  EXPECT_EQ(dir.read("TWINEX.OUT"),
            std::string(kReportHeader) +
                "\r\n"
                "Msg. #4711 Possible 1 dupe(s) found by Twinex on 03-01-1994 at 08:05:09 with\r\n"
                "Msg. #4712 ALL < W1AW = NET\r\n"
                "\r\n");
  EXPECT_EQ(dir.read("ERROR.LOG"), log_entry(75, "TWINEX.OUT"));
  EXPECT_EQ(dir.read("LAST.DUP"), " 4700\r\n");
  EXPECT_FALSE(dir.has("TWINEX.D5"));
}

TEST(RunTrap, HeldRecordStaysHeldAndNothingElseChanges) {
  ScratchDir dir;
  const fixture::HostDescription host = fixture::parse_host(kFourAlike);
  fixture::write_host(dir.path(), host);
  // The first hold (4711) goes through; writing back the second (4710) fails.
  FailingFileSystem fs("MAIL.DAT", FailingFileSystem::Op::kPwrite, 2, EIO);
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
  EXPECT_EQ(m.screen.row_text(12),
            padded(std::string(11, ' ') + "Execution Error # 57  Device I/O error"));
  EXPECT_EQ(dir.read("LAST.DUP"), " 4700\r\n");
  EXPECT_FALSE(dir.has("TWINEX.D5"));
  // The block of the held bulletin was written; the failure came before the next one.
  const std::string report = dir.read("TWINEX.OUT");
  EXPECT_NE(report.find("Msg. #4711 Possible 1 dupe(s)"), std::string::npos);
  EXPECT_EQ(report.find("Msg. #4710 Possible"), std::string::npos);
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
  struct Case {
    const char* name;
    bool directory;
    bool read_only;
    int log_write_error;  // errno for the log's first write, 0 for none
    const char* why;
  };
  const std::vector<Case> cases = {
      {"directory", true, false, 0, "Path/File access error"},
      {"read-only", false, true, 0, "Path/File access error"},
      {"disk full", false, false, ENOSPC, "Disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("PARMS.ZQ", kMissingDirectoryParms);
    dir.write("LAST.DUP", " 4700\r\n");
    if (c.directory) {
      std::filesystem::create_directory(dir / "ERROR.LOG");
    } else {
      dir.write("ERROR.LOG", "older\r\n");
      if (c.read_only) {
        std::filesystem::permissions(dir / "ERROR.LOG", std::filesystem::perms(0444));
      }
    }
    FailingFileSystem fs("ERROR.LOG", FailingFileSystem::Op::kPwrite,
                         c.log_write_error != 0 ? 1 : 0, c.log_write_error);
    Machine m(&fs);
    m.screen.move_cursor(6, 9);
    EXPECT_EQ(m.run(), 2);
    expect_error_screen(m, "Execution Error # 76  Path not found");
    EXPECT_EQ(m.screen.cursor_row(), 6);
    EXPECT_EQ(m.screen.cursor_column(), 9);
    EXPECT_EQ(m.screen.error_lines(),
              std::string(kMissingDirectoryDetail) + "\n" +
                  "twinex: Execution error # 76 Path not found, last file opened "
                  "NOWHERE\\MAIL.DAT (ERROR.LOG not written: " +
                  c.why + ")\n");
    if (c.directory) {
      EXPECT_TRUE(std::filesystem::is_directory(dir / "ERROR.LOG"));
    } else {
      EXPECT_EQ(dir.read("ERROR.LOG"), "older\r\n");
    }
    EXPECT_EQ(dir.read("LAST.DUP"), " 4700\r\n");
  }
}

TEST(RunTrap, ProgramWritesTheUnloggedFailureToItsStandardError) {
  ScratchDir dir;
  dir.write("PARMS.ZQ", kMissingDirectoryParms);
  std::filesystem::create_directory(dir / "ERROR.LOG");
  const testing::ProgramResult r = testing::run_program(dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.find("Execution Error"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "Execution Error # 76  Path not found\n" + std::string(kMissingDirectoryDetail) +
                       "\n" +
                       "twinex: Execution error # 76 Path not found, last file opened "
                       "NOWHERE\\MAIL.DAT (ERROR.LOG not written: Path/File access error)\n");
}

TEST(ErrorMessages, TableAndNumbersOutsideIt) {
  struct Case {
    int number;
    const char* message;
  };
  const std::vector<Case> cases = {
      {1, "NEXT without FOR"},
      {5, "Illegal function call"},
      {53, "File NOT found"},
      {62, "Input past end of file"},
      {75, "Path/File access error"},
      {76, "Path not found"},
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
  RunState st;
  st.saved_row = 3;
  st.saved_column = 3;
  st.last_file = "TWINEX.OUT";
  EXPECT_EQ(trap_run_failure(st, m.io, 15), 2);
  EXPECT_EQ(m.screen.row_text(12), padded(std::string(11, ' ') + "Execution Error # 15  "));
  EXPECT_EQ(dir.read("ERROR.LOG"), log_entry(15, "TWINEX.OUT"));
}

}  // namespace
}  // namespace twinex
