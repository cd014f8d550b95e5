// A journal left by a run that was cut short after its commit point: one that cannot be read or
// finished stops the next run while it starts, naming the file, and changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "dupe/journal.hpp"
#include "fail/trap.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

namespace stdfs = std::filesystem;
using testing::Machine;
using testing::ScratchDir;
using testing::snapshot;

const char* const kHost =
    "checkpoint  100\n"
    "msg 101 B ALL W1AW : WEATHER NET\n"
    "msg 102 B ALL W1AW : WEATHER NET\n";

const std::string kLine = "  102ALL < W1AW = WEATHER NET\r\n";
// A journal as a run leaves it: the checkpoint line and TWINEX.D5.
const std::string kJournal = "TWINEX JOURNAL\r\nLAST.DUP 6\r\n 102\r\nTWINEX.D5 " +
                             std::to_string(kLine.size()) + "\r\n" + kLine + "END\r\n";

TEST(Journal, AWholeJournalIsFinishedFirst) {
  ScratchDir dir;
  dir.build_host(kHost);
  dir.write("TWINEX.JNL", kJournal);
  Machine m;
  ASSERT_EQ(m.run("/V"), kExitOk) << testing::screen_text(m.screen);
  EXPECT_FALSE(dir.has("TWINEX.JNL"));
  EXPECT_EQ(dir.read("LAST.DUP"), " 102\r\n");  // nothing above the journal's checkpoint
  EXPECT_EQ(dir.read("TWINEX.D5"), kLine);
}

TEST(Journal, ADamagedJournalStopsTheRunNamingIt) {
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cut short in its last section", kJournal.substr(0, kJournal.size() - 10)},
      {"without its end line", kJournal.substr(0, kJournal.size() - 5)},
      {"another first line", "TWINEX JOURNEY" + kJournal.substr(14)},
      {"a file that is not one of the history's",
       "TWINEX JOURNAL\r\nLAST.DUP 6\r\n 102\r\n"
       "MAIL.DAT 3\r\nabcEND\r\n"},
      {"a length past its end", "TWINEX JOURNAL\r\nLAST.DUP 60\r\n 102\r\nEND\r\n"},
      {"a length that is no number", "TWINEX JOURNAL\r\nLAST.DUP six\r\n 102\r\nEND\r\n"},
      {"bytes after the end line", kJournal + "X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.build_host(kHost);
    dir.write("TWINEX.JNL", c.bytes);
    const auto before = snapshot(dir.path());
    Machine m;
    EXPECT_EQ(m.run("/V"), kExitConfiguration);
    EXPECT_EQ(testing::couldnt_find_name(m.screen), "TWINEX.JNL");
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// A history file the journal is to replace cannot be: the run stops naming it, and the journal
// stays for the run after the operator has mended the cause.
TEST(Journal, AHistoryFileThatCannotBeReplacedIsNamed) {
  const struct {
    const char* what;
    bool directory;
  } cases[] = {{"read-only", false}, {"a directory", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.build_host(kHost);
    dir.write("TWINEX.JNL", kJournal);
    if (c.directory) {
      stdfs::create_directory(dir / "TWINEX.D5");
    } else {
      dir.write("TWINEX.D5", "   90ALL < X = Y\r\n");
      stdfs::permissions(dir / "TWINEX.D5", stdfs::perms(0444));
    }
    const auto before = snapshot(dir.path());
    Machine m;
    EXPECT_EQ(m.run("/V"), kExitConfiguration);
    EXPECT_EQ(testing::couldnt_find_name(m.screen), "TWINEX.D5");
    EXPECT_EQ(snapshot(dir.path()), before);

    // Mended, the next run finishes the journal and goes on. (Writable first: Windows keeps a
    // read-only file from being removed.)
    stdfs::permissions(dir / "TWINEX.D5", stdfs::perms::owner_write, stdfs::perm_options::add);
    stdfs::remove_all(dir / "TWINEX.D5");
    Machine again;
    EXPECT_EQ(again.run("/V"), kExitOk);
    EXPECT_FALSE(dir.has("TWINEX.JNL"));
    EXPECT_EQ(dir.read("TWINEX.D5"), kLine);
  }
}

// The whole program, its index reached through a drive letter: C: stands for the directory in
// TWINEX_DRIVE_C, and every part of the path is found whatever its letter case.
// A journal whose history file is longer than a run reads (an older run's rotation could leave
// one so) is mended as that file on the disk would be, whether it is finished first or, in a dry
// run, only read: the file keeps its newest whole lines that fit, and the operator is told.
TEST(Journal, AHistoryFileTooLongIsWrittenWithTheNewestLinesThatFit) {
  const std::string kept = testing::filler_history(32700, "");
  const std::string big = std::string(7298, '.') + "\r\n" + kept;
  const std::string journal = "TWINEX JOURNAL\r\nLAST.DUP 6\r\n 100\r\nTWINEX.D1 " +
                              std::to_string(big.size()) + "\r\n" + big + "END\r\n";
  for (const bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "dry run" : "run");
    ScratchDir dir;
    dir.build_host(kHost);
    dir.write("TWINEX.JNL", journal);
    Machine m;
    EXPECT_EQ(m.run(RunOptions{Text("/V"), dry_run, false}), kExitOk) << m.screen.error_lines();
    EXPECT_NE(m.screen.error_lines().find("TWINEX.D1"), std::string::npos);
    EXPECT_NE(m.screen.error_lines().find("oldest 1 line(s)"), std::string::npos);
    if (dry_run) {
      EXPECT_EQ(dir.read("TWINEX.JNL"), journal);
    } else {
      EXPECT_EQ(dir.read("TWINEX.D1"), kept);
      EXPECT_FALSE(dir.has("ERROR.LOG"));
    }
  }
}

// TWINEX.JNL is read whole, so one longer than the largest journal a run writes is refused from
// its length, before a byte of it is read (a sparse file of gigabytes costs nothing), naming it;
// the largest a run writes, five history files at the most a run reads, is finished.
TEST(Journal, AJournalLargerThanAnyARunWritesIsRefusedUnread) {
  Journal largest;
  largest.checkpoint_line = Text(" 100\r\n");
  for (const Text& name : file_name::kHistory) {
    largest.files.push_back(Journal::File{name, true, testing::filler_history(32767, "")});
  }
  const std::string most = encode_journal(largest);
  ASSERT_LE(most.size(), kMostJournalBytes);
  const struct {
    const char* what;
    std::uintmax_t size;  // 0: the largest journal itself
  } cases[] = {
      {"the largest a run writes", 0},
      {"one byte more than a run writes", kMostJournalBytes + 1},
      {"three gigabytes", std::uintmax_t{3} << 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.build_host(kHost);
    dir.write("TWINEX.JNL", most);
    if (c.size != 0) std::filesystem::resize_file(dir / "TWINEX.JNL", c.size);
    const std::string index = dir.read("MAIL.DAT");
    const std::string checkpoint = dir.read("LAST.DUP");
    Machine m;
    const int status = m.run("/V");
    if (c.size == 0) {
      EXPECT_EQ(status, kExitOk) << m.screen.error_lines();
      EXPECT_EQ(dir.read("TWINEX.D1"), largest.files.front().bytes);
      continue;
    }
    EXPECT_EQ(status, kExitConfiguration);
    EXPECT_EQ(testing::couldnt_find_name(m.screen), "TWINEX.JNL");
    EXPECT_NE(m.screen.error_lines().find("TWINEX.JNL: " + std::to_string(c.size) + " bytes"),
              std::string::npos)
        << m.screen.error_lines();
    EXPECT_EQ(std::filesystem::file_size(dir / "TWINEX.JNL"), c.size);
    EXPECT_EQ(dir.read("MAIL.DAT"), index);
    EXPECT_EQ(dir.read("LAST.DUP"), checkpoint);
    EXPECT_FALSE(dir.has("TWINEX.D1"));
  }
}

TEST(DriveLetters, AWholeRunReachesTheIndexThroughItsDrive) {
  ScratchDir dir;
  dir.build_host(kHost);
  stdfs::create_directories(dir / "srv" / "bbs");
  stdfs::rename(dir / "MAIL.DAT", dir / "srv" / "bbs" / "mail.dat");
  dir.write("PARMS.ZQ", "ZQ_SIGN=N0CALL\r\nMSG_FILE=C:\\BBS\\MAIL.DAT\r\n");
  const std::string drive = (dir / "srv").string();
  const testing::ScopedEnv variable("TWINEX_DRIVE_C", drive.c_str());
  const testing::ProgramResult r = testing::run_program(dir.path(), "/V");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("LAST.DUP"), " 102\r\n");
  EXPECT_NE(dir.read("TWINEX.OUT").find("Msg. #101 Possible 1 dupe(s)"), std::string::npos);
  const std::string index = dir.read("srv/bbs/mail.dat");
  EXPECT_EQ(static_cast<unsigned char>(index[272 + 4]), 1);  // record 2, message 101: held
  EXPECT_EQ(static_cast<unsigned char>(index[272 + 142]), 199);
  EXPECT_EQ(static_cast<unsigned char>(index[544 + 4]), 0);  // message 102: the first seen
}

}  // namespace
}  // namespace twinex
