// What an operator setting Twinex up beside a live host relies on: a command line that refuses
// what it does not know before touching anything, a dry run that changes nothing, a check of
// the configuration, a report kept across runs when asked, and -C.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "dupe/journal.hpp"
#include "fail/trap.hpp"
#include "fault_injection.hpp"
#include "run/check.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

namespace stdfs = std::filesystem;
using testing::Machine;
using testing::ScratchDir;
using testing::snapshot;

const std::string kUsage =
    "Usage: twinex [-n] [-q] [--keep-report] [--wait SECONDS] [-C DIR] [/H | /V]\n"
    "       twinex --init [-n] [--wait SECONDS] [-C DIR]\n"
    "       twinex --check [-C DIR] [/H | /V] | --help | --version\n"
    "       twinex --explain MSG [-C DIR] [/H | /V]\n";

// Duplicates to report and hold, one already held, one exempt, one kept from holding, a history
// from an earlier run and its checkpoint.
const char* const kHost =
    "checkpoint  100\n"
    "file NOTA.DUP TEST\n"
    "file NOHOLD.DUP KEPS\n"
    "file TWINEX.D5    90ALL < W1AW = WEATHER NET 2\n"
    "file TWINEX.D5    91ALL < K1ABC = KEPS 2026-051\n"
    "msg 99 B ALL W1AW : BEHIND THE CHECKPOINT\n"
    "msg 101 B ALL W1AW : WEATHER NET\n"
    "msg 102 B ALL K1ABC : KEPS 2026-051\n"
    "msg 103 B ALL W2XYZ : TEST RUN\n"
    "msg 104 B ALL W2XYZ : TEST RUN\n"
    "msg 105 B ALL W1AW hold=199 : WEATHER NET\n"
    "msg 106 B ALL N1NEW : FIELD DAY\n"
    "msg 107 B ALL N1NEW : FIELD DAY\n";

// The blocks of a report: everything after its three header lines.
std::string blocks_of(const std::string& report) {
  const std::string header_end = "Twinex Files found report >\r\n\r\n";
  const std::size_t at = report.find(header_end);
  return at == std::string::npos ? "" : report.substr(at + header_end.size());
}

// Report bytes with the line ends of standard output.
std::string with_lf(std::string bytes) {
  for (std::size_t at = bytes.find("\r\n"); at != std::string::npos; at = bytes.find("\r\n", at)) {
    bytes.erase(at, 1);
  }
  return bytes;
}

// What a dry run showed, without the indented stored lines under each block.
std::string shown_blocks(const std::string& emitted) {
  std::string blocks;
  for (std::size_t at = 0; at < emitted.size();) {
    const std::size_t end = emitted.find('\n', at);
    const std::string line = emitted.substr(at, end - at + 1);
    at = end + 1;
    if (line.rfind("    ", 0) == 0 || line.rfind("twinex: ", 0) == 0) continue;
    blocks += line;
  }
  return blocks;
}

// ---- The command line ---------------------------------------------------------------------------

TEST(CommandLineProgram, UnknownWordsAreRefusedBeforeAnyFileIsTouched) {
  const struct {
    const char* args;
    std::string first_line;
    bool usage = true;  // the usage follows: a misuse of the command line
  } cases[] = {
      {"/srv/bbs", "twinex: unknown word '/srv/bbs'\n"},
      {"/help", "twinex: unknown word '/help'\n"},
      {"/version", "twinex: unknown word '/version'\n"},
      {"/V hold", "twinex: unknown word 'hold'\n"},
      {"--dryrun", "twinex: unknown word '--dryrun'\n"},
      {"-C", "twinex: option '-C' needs a directory\n"},
      // A directory that cannot be entered is told in one line.
      {"-C NO-SUCH-DIR /V", "twinex: -C NO-SUCH-DIR: " + system_words(ENOENT) + "\n", false},
      {"-C MAIL.DAT /V", "twinex: -C MAIL.DAT: " + system_words(ENOTDIR) + "\n", false},
      {"-nx", "twinex: unknown option '-x' in '-nx'\n"},
      {"--check -n", "twinex: option '--check' does not take '-n'\n"},
      {"--check --keep-report", "twinex: option '--check' does not take '--keep-report'\n"},
      {"--wait soon /V",
       "twinex: option '--wait' needs a whole number of seconds from 0 to 86400, "
       "not 'soon'\n"},
      {"--init /V", "twinex: option '--init' does not take '/V'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ScratchDir dir;
    dir.build_host(kHost);
    const auto before = snapshot(dir.path());
    const testing::ProgramResult r = testing::run_program(dir.path(), c.args);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.first_line + (c.usage ? kUsage : ""));
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

TEST(CommandLineProgram, MinusCWorksInTheNamedDirectory) {
  ScratchDir dir;
  stdfs::create_directory(dir / "host");
  fixture::write_host(dir / "host", fixture::parse_host(kHost));
  const testing::ProgramResult r = testing::run_program(dir.path(), "-C host /V");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("host/LAST.DUP"), " 107\r\n");
  EXPECT_TRUE(dir.has("host/TWINEX.OUT"));
  EXPECT_FALSE(dir.has("LAST.DUP"));
  EXPECT_FALSE(dir.has("TWINEX.OUT"));
}

// The set-up as the program runs it: its one line on standard output, then the refusal of a
// second one on standard error.
TEST(CommandLineProgram, InitPrintsOneLineAndRefusesASecondTime) {
  ScratchDir dir;
  dir.build_host("msg 10 B ALL W1AW : NET\nmsg 11 B ALL W1AW : NET\n");
  const testing::ProgramResult first = testing::run_program(dir.path(), "--init");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "twinex: --init: 2 bulletins taken, messages 10 to 11, checkpoint 11\n");
  EXPECT_EQ(first.err, "");
  const auto after = snapshot(dir.path());
  EXPECT_EQ(testing::file_in(after, "LAST.DUP"), " 11\r\n");
  const testing::ProgramResult second = testing::run_program(dir.path(), "--init -n");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err,
            "twinex: --init refused: LAST.DUP is there: the host has been checked before\n");
  EXPECT_EQ(snapshot(dir.path()), after);
}

// ---- The dry run --------------------------------------------------------------------------------

struct DryRunCase {
  const char* name;  // the test's name: ctest -R picks it
  const char* tail;
  long would_hold;
};

// The case as a test's name shows it, so that the names ctest lists stay the same from build to
// build (the default shows the bytes of the case, pointers included).
void PrintTo(const DryRunCase& c, std::ostream* os) {
  *os << c.name;
}

class DryRun : public ::testing::TestWithParam<DryRunCase> {};

// Every byte of the directory stays, and the blocks shown are the blocks a real run writes.
TEST_P(DryRun, ChangesNothingAndShowsTheRealRunsBlocks) {
  const DryRunCase c = GetParam();
  ScratchDir dir;
  dir.build_host(kHost);
  const auto before = snapshot(dir.path());
  Machine dry;
  ASSERT_EQ(dry.run(RunOptions{Text(c.tail), true, false}), kExitOk) << dry.screen.error_lines();
  EXPECT_EQ(snapshot(dir.path()), before);
  const std::string& shown = dry.screen.emitted();

  Machine real;
  ASSERT_EQ(real.run(c.tail), kExitOk);
  EXPECT_EQ(shown.find('\r'), std::string::npos) << "one line end throughout";
  EXPECT_EQ(shown_blocks(shown), with_lf(blocks_of(dir.read("TWINEX.OUT"))));
  // 106 and 107, 101 (a prefix of 90's subject) and 105 (already held) are reported, 102 is
  // kept from holding, 104 is exempt; in hold mode 101 and 106 are held.
  const std::string summary = "twinex: dry run: 7 examined, 4 duplicates reported, " +
                              std::to_string(c.would_hold) +
                              " would be held\n"
                              "twinex: 1 exempted by NOTA.DUP, 1 kept from holding by NOHOLD.DUP\n";
  ASSERT_GE(shown.size(), summary.size());
  EXPECT_EQ(shown.substr(shown.size() - summary.size()), summary) << shown;
  for (std::size_t at = 0; at < shown.size();) {
    const std::size_t end = shown.find('\n', at);
    const std::string line = shown.substr(at, end - at);
    if (line.rfind("twinex: ", 0) == 0) {
      EXPECT_LE(line.size(), 80u) << "wider than the screen";
    }
    at = end + 1;
  }
  EXPECT_EQ(dry.screen.row_text(24), real.screen.row_text(24));
}

INSTANTIATE_TEST_SUITE_P(Modes, DryRun,
                         ::testing::Values(DryRunCase{"ReportOnly", "", 0},
                                           DryRunCase{"HoldByStatusA", "/H", 2},
                                           DryRunCase{"HoldByStatusB", "/V", 2}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(DryRunDetail, StoredLineOfEachHitIsShownIndented) {
  ScratchDir dir;
  dir.build_host(kHost);
  Machine dry;
  ASSERT_EQ(dry.run(RunOptions{Text("/V"), true, false}), kExitOk);
  const std::string block =
      "\nMsg. #101 Possible 2 dupe(s) found by Twinex on 03-01-1994 at 08:05:09 with\n"
      "Msg. #90 ALL < W1AW = WEATHER NET\n"
      "Msg. #105 ALL < W1AW = WEATHER NET\n\n"
      "       90ALL < W1AW = WEATHER NET 2\n"
      "      105ALL < W1AW = WEATHER NET\n";
  EXPECT_NE(dry.screen.emitted().find(block), std::string::npos) << dry.screen.emitted();
}

// A failure in a dry run is told on standard error; ERROR.LOG is not written.
TEST(DryRunDetail, FailureWritesNoLog) {
  ScratchDir dir;
  dir.build_host(kHost);
  dir.write("PARMS.ZQ", "ZQ_SIGN=N0CALL\r\nMSG_FILE=NOWHERE\\MAIL.DAT\r\n");
  const auto before = snapshot(dir.path());
  Machine dry;
  EXPECT_EQ(dry.run(RunOptions{Text("/V"), true, false}), kExitRunFailure);
  EXPECT_EQ(snapshot(dir.path()), before);
  EXPECT_NE(dry.screen.error_lines().find(
                "twinex: Execution error # 76 Path not found, last file opened NOWHERE\\MAIL.DAT "
                "(dry run: ERROR.LOG not written)"),
            std::string::npos)
      << dry.screen.error_lines();
}

// A run that stopped after its commit point left TWINEX.JNL: the dry run reads it as the files
// finishing it would leave, and applies nothing.
TEST(DryRunDetail, UnfinishedJournalIsReadNotApplied) {
  ScratchDir dir;
  dir.build_host(kHost);
  {
    testing::FaultInjectingFileSystem fs;
    fs.fail_path("TWINEX.$$H", testing::FsOp::kOpen, EACCES);  // the first file after the journal
    Machine cut(&fs);
    ASSERT_EQ(cut.run("/V"), kExitRunFailure);
  }
  ASSERT_TRUE(dir.has("TWINEX.JNL"));
  const std::string cut_report = dir.read("TWINEX.OUT");
  // A bulletin arrives that only the journal's history and checkpoint know to be a duplicate.
  fixture::write_file(dir / "MAIL.DAT",
                      fixture::index_bytes(fixture::parse_host(
                          std::string(kHost) + "msg 108 B ALL N1NEW : FIELD DAY\n")));
  const auto before = snapshot(dir.path());
  Machine dry;
  ASSERT_EQ(dry.run(RunOptions{Text("/V"), true, false}), kExitOk) << dry.screen.error_lines();
  EXPECT_EQ(snapshot(dir.path()), before);

  Machine real;
  ASSERT_EQ(real.run("/V"), kExitOk);
  const std::string report = dir.read("TWINEX.OUT");
  ASSERT_EQ(report.compare(0, cut_report.size(), cut_report), 0) << "the cut run's report is kept";
  EXPECT_EQ(shown_blocks(dry.screen.emitted()), with_lf(report.substr(cut_report.size())));
  EXPECT_NE(report.find("Msg. #108 Possible 2 dupe(s)"), std::string::npos) << report;
}

// A file system mounted read-only: every open that would write or make a file, and every
// removal, rename or change, fails as the system fails it.
class ReadOnlyMount final : public testing::OverRealFileSystem {
 public:
  int open(const std::string& path, int flags, unsigned mode) override {
    if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0) return -EROFS;
    return target().open(path, flags, mode);
  }
  int64_t pwrite(int, const void*, std::size_t, int64_t) override { return -EROFS; }
  int truncate(int, int64_t) override { return -EROFS; }
  int fchmod(int, uint32_t) override { return -EROFS; }
  int fchown(int, uint32_t, uint32_t) override { return -EROFS; }
  int unlink(const std::string&) override { return -EROFS; }
  int rename(const std::string&, const std::string&) override { return -EROFS; }
};

// A dry run opens everything for reading alone: on a read-only file system it does and says all
// that it does on one that could be written, as --init -n and --check do.
TEST(DryRunDetail, WorksOnAReadOnlyFileSystem) {
  const std::string journal_line = testing::history_line(107, "ALL < N1NEW = FIELD DAY");
  const struct {
    const char* what;
    std::function<int(Machine&)> run;
    bool fresh;  // a host without checkpoint or history, as --init wants it
    bool journal;
  } cases[] = {
      {"twinex -n /V",
       [](Machine& m) {
         return m.run(RunOptions{Text("/V"), true, false});
       },
       false, false},
      {"twinex -n /V with an unfinished commit",
       [](Machine& m) {
         return m.run(RunOptions{Text("/V"), true, false});
       },
       false, true},
      {"twinex --init -n", [](Machine& m) { return init_twinex(m.io, true); }, true, false},
      {"twinex --check /V",
       [](Machine& m) { return check_configuration(m.io, {}, false, Text("/V")); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.build_host(kHost);
    if (c.fresh) {
      stdfs::remove(dir / "LAST.DUP");
      stdfs::remove(dir / "TWINEX.D5");
    }
    if (c.journal) {
      dir.write("TWINEX.JNL", "TWINEX JOURNAL\r\nLAST.DUP 5\r\n 99\r\nTWINEX.D5 " +
                                  std::to_string(journal_line.size()) + "\r\n" + journal_line +
                                  "END\r\n");
    }
    const auto before = snapshot(dir.path());
    Machine writable;
    const int expected = c.run(writable);
    ReadOnlyMount fs;
    Machine m(&fs);
    EXPECT_EQ(c.run(m), expected) << m.screen.error_lines();
    EXPECT_EQ(expected, kExitOk) << writable.screen.error_lines();
    EXPECT_EQ(m.screen.emitted(), writable.screen.emitted());
    EXPECT_EQ(m.screen.error_lines(), writable.screen.error_lines());
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// ---- --check ------------------------------------------------------------------------------------

// What --check says of a drive letter whose variable is not set.
#ifdef _WIN32
// The letter is the drive itself, which holds no HOST.
const std::vector<std::string> kDriveWithoutItsVariable = {
    "index: C:\\HOST\\MAIL.DAT does not resolve: find C:\\HOST: " + system_words(ENOENT),
    "twinex: a run could not start: 1 problem above"};
#else
const std::vector<std::string> kDriveWithoutItsVariable = {
    "index: C:\\HOST\\MAIL.DAT does not resolve: drive C: TWINEX_DRIVE_C is not set",
    "twinex: a run could not start: 1 problem above"};
#endif

TEST(CheckConfiguration, SaysWhatARunWouldFind) {
  const struct {
    const char* what;
    std::string parameters;  // empty: no PARMS.ZQ at all
    const char* drive;       // TWINEX_DRIVE_C, relative to the scratch directory; null: unset
    int status;
    std::vector<std::string> lines;  // lines that must be among those printed
  } cases[] = {
      {"a good host",
       "ZQ_SIGN=N0CALL\r\nMSG_FILE=MAIL.DAT\r\nMSG_DIR=MAIL\r\n",
       nullptr,
       0,
       {"directory: HERE", "ZQ_SIGN: \"N0CALL\"", "MSG_FILE: \"MAIL.DAT\"", "MSG_DIR: \"MAIL\"",
        "index: MAIL.DAT -> HERE" + testing::shown_path("/MAIL.DAT"),
        "index: 9 whole records, newest message 107", "TWINEX.JNL: none", "LAST.DUP: 100",
        "NOTYPE.DUP: none (only a type of space is passed over)", "NOTA.DUP: 1 entry: \"TEST\"",
        "NOHOLD.DUP: 1 entry: \"KEPS\"", "TWINEX.D4: none", "TWINEX.D5: 67 bytes",
        "twinex: a run could start"}},
      {"a drive letter without its variable", "ZQ_SIGN=N0CALL\r\nMSG_FILE=C:\\HOST\\MAIL.DAT\r\n",
       nullptr, 1, kDriveWithoutItsVariable},
      {"a drive variable that names no directory",
       "ZQ_SIGN=N0CALL\r\nMSG_FILE=C:\\HOST\\MAIL.DAT\r\n",
       "nowhere",
       1,
       {"index: C:\\HOST\\MAIL.DAT does not resolve: find nowhere: " + system_words(ENOENT) +
        " (TWINEX_DRIVE_C=nowhere)"}},
      {"a missing directory on the way",
       "ZQ_SIGN=N0CALL\r\nMSG_FILE=C:\\HOST\\BBS\\MAIL.DAT\r\n",
       "drive",
       1,
       {"index: C:\\HOST\\BBS\\MAIL.DAT does not resolve: find " +
        testing::shown_path("drive/host/BBS") + ": " + system_words(ENOENT) +
        " (TWINEX_DRIVE_C=drive)"}},
      {"the index through its drive",
       "ZQ_SIGN=N0CALL\r\nMSG_FILE=C:\\HOST\\MAIL.DAT\r\n",
       "drive",
       0,
       {"index: C:\\HOST\\MAIL.DAT -> HERE" + testing::shown_path("/drive/host/mail.dat"),
        "twinex: a run could start"}},
      {"no PARMS.ZQ",
       "",
       nullptr,
       1,
       {"PARMS.ZQ: Couldn't find PARMS.ZQ: open PARMS.ZQ: " + system_words(ENOENT),
        "twinex: a run could not start: 1 problem above"}},
      {"a byte order mark at the start and tabs around values",
       "\xEF\xBB\xBFZQ_SIGN=N0CALL\t\r\nMSG_FILE=\tMAIL.DAT\r\n",
       nullptr,
       0,
       {"PARMS.ZQ line 1: a UTF-8 byte order mark at the start of the file: skipped",
        "PARMS.ZQ line 1: a tab around the value of ZQ_SIGN: trimmed",
        "PARMS.ZQ line 2: a tab around the value of MSG_FILE: trimmed", "ZQ_SIGN: \"N0CALL\"",
        "MSG_FILE: \"MAIL.DAT\"", "twinex: a run could start"}},
      {"a byte order mark before a later key",
       "ZQ_SIGN=N0CALL\r\n\xEF\xBB\xBFMSG_FILE=MAIL.DAT\r\n",
       nullptr,
       1,
       {"PARMS.ZQ line 2: a UTF-8 byte order mark before MSG_FILE: not read as MSG_FILE (only "
        "spaces may stand before a key)"}},
      {"a key indented by a tab",
       "ZQ_SIGN=N0CALL\r\n \tMSG_FILE=MAIL.DAT\r\n",
       nullptr,
       1,
       {"PARMS.ZQ line 2: a tab before MSG_FILE: not read as MSG_FILE (only spaces may stand "
        "before a key)",
        "PARMS.ZQ: Couldn't find MSG_FILE in PARMS.ZQ: no MSG_FILE line with a value (reading "
        "stops after the third recognised line)"}},
      {"no call sign",
       "MSG_FILE=MAIL.DAT\r\n",
       nullptr,
       1,
       {"PARMS.ZQ: Couldn't find ZQ_SIGN in PARMS.ZQ: no ZQ_SIGN line with a value (reading stops "
        "after the third recognised line)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.build_host(kHost);
    stdfs::remove(dir / "PARMS.ZQ");
    if (!c.parameters.empty()) dir.write("PARMS.ZQ", c.parameters);
    stdfs::create_directories(dir / "drive" / "host");
    fixture::write_file(dir / "drive" / "host" / "mail.dat", dir.read("MAIL.DAT"));
    const testing::ScopedEnv drive("TWINEX_DRIVE_C", c.drive);
    const auto before = snapshot(dir.path());
    Machine m;
    EXPECT_EQ(check_configuration(m.io), c.status);
    const std::string& printed = m.screen.emitted();
    for (std::string line : c.lines) {
      if (const std::size_t here = line.find("HERE"); here != std::string::npos) {
        line.replace(here, 4, stdfs::current_path().string());
      }
      EXPECT_NE(printed.find(line + "\n"), std::string::npos) << line << "\nin:\n" << printed;
    }
    // Each problem is told once, then counted.
    for (std::size_t at = printed.find("Couldn't find"); at != std::string::npos;
         at = printed.find("Couldn't find", at + 1)) {
      const std::string problem = printed.substr(at, printed.find('\n', at) - at);
      EXPECT_EQ(printed.find(problem, at + 1), std::string::npos) << problem << " told twice";
    }
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// A list longer than the 49 entries read: how many are used and how many ignored; no checkpoint:
// the whole index, without the number that stands for it inside.
TEST(CheckConfiguration, SaysWhatIsIgnoredAndNoInternalValues) {
  ScratchDir dir;
  dir.build_host(kHost);
  std::string list;
  for (int i = 1; i <= 60; ++i) list += "ENTRY " + std::to_string(i) + "\r\n";
  dir.write("NOTA.DUP", list);
  stdfs::remove(dir / "LAST.DUP");
  Machine m;
  EXPECT_EQ(check_configuration(m.io), 0);
  const std::string& printed = m.screen.emitted();
  EXPECT_NE(printed.find("NOTA.DUP: 49 entries (11 more ignored: only the first 49 are read): "
                         "\"ENTRY 1\""),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("LAST.DUP: none: the whole index is checked\n"), std::string::npos)
      << printed;
}

// What --check says of the walk a run would make: how many bulletins, where the checkpoint
// leads, and a first run the history cannot hold. Warnings, not failures.
TEST(CheckConfiguration, SaysWhatARunsWalkWouldFind) {
  std::string many;
  for (int n = 1; n <= 1200; ++n) {
    many += "msg " + std::to_string(1000 + n) + " B ALL W1AW : " + std::to_string(n) + " " +
            std::string(120, 'S') + "\n";
  }
  const std::string advice =
      "twinex --init sets the host up without holding or reporting old bulletins";
  const struct {
    const char* what;
    std::string host;
    std::vector<std::string> lines;   // among those printed
    std::vector<std::string> absent;  // parts of lines that must not be printed
  } cases[] = {
      {"a first run over more bulletins than the history keeps",
       many,
       {"scan: a run would examine 1200 bulletin(s)",
        "warning: no LAST.DUP: a first run would examine 1200 bulletins, more than the history "
        "keeps (1112), and report and hold every old copy: " +
            advice},
       {}},
      {"a first run over a few",
       "msg 10 B ALL W1AW : A\nmsg 11 B ALL W1AW : B\n",
       {"scan: a run would examine 2 bulletin(s)"},
       {"warning", "--init"}},
      {"the newest message behind the checkpoint",
       "checkpoint  4713\nmsg 4711 B ALL W1AW : A\nmsg 4712 B ALL W1AW : B\n",
       {"scan: a run would examine 0 bulletin(s)",
        "warning: the newest message, 4712, is behind the checkpoint 4713: a run examines "
        "nothing and sets the checkpoint to 4712"},
       {"--init"}},
      {"nothing new",
       "checkpoint  4712\nmsg 4712 B ALL W1AW : B\n",
       {"scan: a run would examine 0 bulletin(s)"},
       {"warning"}},
      {"the numbers started again after 65535",
       "checkpoint  65533\nmsg 65533 B ALL W1AW : A\nmsg 65535 B ALL W1AW : B\n"
       "msg 2 B ALL W1AW : C\n",
       {"scan: a run would examine 2 bulletin(s)",
        "LAST.DUP: the message numbers started again after 65535 since 65533: a run examines the "
        "messages after it, through 65535 and on up to 2"},
       {"warning"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.build_host(c.host);
    const auto before = snapshot(dir.path());
    Machine m;
    EXPECT_EQ(check_configuration(m.io), 0);
    const std::string& printed = m.screen.emitted();
    for (const std::string& line : c.lines) {
      EXPECT_NE(printed.find(line + "\n"), std::string::npos) << line << "\nin:\n" << printed;
    }
    for (const std::string& part : c.absent) {
      EXPECT_EQ(printed.find(part), std::string::npos) << part << "\nin:\n" << printed;
    }
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// The real file system, except that the user may not write one path, as for a user whom the
// permissions keep out.
class WriteDenied final : public testing::OverRealFileSystem {
 public:
  explicit WriteDenied(std::string path) : path_(std::move(path)) {}
  int access(const std::string& path, int wanted) override {
    if (path == path_ && (wanted & kMayWrite) != 0) return -EACCES;
    return target().access(path, wanted);
  }

 private:
  std::string path_;
};

// What a run would trip over, as the user the check runs as.
TEST(CheckConfiguration, FindsWhatARunWouldTripOver) {
  const std::string kDenied = " (" + system_words(EACCES) + ")";
  const struct {
    const char* what;
    const char* tail;
    const char* denied;  // the path the user may not write; "" for none
    int status;
    std::string line;  // a line that must be among those printed
  } cases[] = {
      {"a directory that takes no new file", "", ".", 1,
       "the directory: this user may not make files in it" + kDenied +
           ": a run could not write its report, history or checkpoint"},
      {"a history file another user owns", "", "TWINEX.D5", 1,
       "TWINEX.D5: this user may not write it" + kDenied + ": a run could not replace it"},
      {"a checkpoint another user owns", "/H", "LAST.DUP", 1,
       "LAST.DUP: this user may not write it" + kDenied + ": a run could not replace it"},
      {"an error log another user owns", "", "ERROR.LOG", 1,
       "ERROR.LOG: this user may not write it" + kDenied + ": a run could not append to it"},
      {"an index this user may not write, holding", "/V", "MAIL.DAT", 1,
       "index: MAIL.DAT: this user may not write it" + kDenied + ": the hold of /V would fail"},
      {"an index this user may not write, reporting only", "", "MAIL.DAT", 0,
       "twinex: a run could start"},
      {"a report of the host's not taken in yet", "/V", "", 0,
       "TWINEX.OUT: 1 block the host has not taken in yet (a run without --keep-report "
       "replaces them)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.build_host(kHost);
    dir.write("ERROR.LOG", testing::log_entry(53, "MAIL.DAT"));
    dir.write("TWINEX.OUT", testing::kReportHeader +
                                "\r\nMsg. #7 Possible 1 dupe(s) found by Twinex on "
                                "02-28-1994 at 21:00:00 with\r\nMsg. #6 ALL < X = Y\r\n\r\n");
    const auto before = snapshot(dir.path());
    WriteDenied fs(c.denied);
    Machine m(&fs);
    EXPECT_EQ(check_configuration(m.io, {}, false, Text(c.tail)), c.status) << m.screen.emitted();
    EXPECT_NE(m.screen.emitted().find(c.line + "\n"), std::string::npos) << c.line << "\nin:\n"
                                                                         << m.screen.emitted();
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// --check tells the truth about the run after it: it exits 1 exactly when that run fails on
// what is in the directory, names the file, and warns of what would make a run examine nothing
// or cut a history file.
TEST(CheckConfiguration, ExitsOneExactlyWhenTheNextRunFails) {
  using Build = std::function<void(const ScratchDir&)>;
  auto directory_at = [](const char* name) -> Build {
    return [name](const ScratchDir& dir) { stdfs::create_directory(dir / name); };
  };
  auto file_of = [](const char* name, std::uintmax_t size) -> Build {
    return [name, size](const ScratchDir& dir) {
      dir.write(name, "");
      stdfs::resize_file(dir / name, size);
    };
  };
  auto checkpoint = [](const char* text) -> Build {
    return [text](const ScratchDir& dir) { dir.write("LAST.DUP", std::string(text) + "\r\n"); };
  };
  const struct {
    const char* what;
    Build build;
    int status;
    std::string line;  // among those printed
  } cases[] = {
      {"a directory at the checkpoint's draft", directory_at("LAST.$$$"), 1,
       "LAST.$$$: a directory at the name of a draft a run writes: every run fails on it; remove "
       "it"},
      {"a directory at the report's draft", directory_at("TWINEX.$$$"), 1,
       "TWINEX.$$$: a directory at the name of a draft a run writes: every run fails on it; "
       "remove it"},
      {"a directory at the history's draft", directory_at("TWINEX.$$H"), 1,
       "TWINEX.$$H: a directory at the name of a draft a run writes: every run fails on it; "
       "remove it"},
      {"a directory at the journal's draft", directory_at("TWINEX.JN$"), 1,
       "TWINEX.JN$: a directory at the name of a draft a run writes: every run fails on it; "
       "remove it"},
      {"a history file far too long", file_of("TWINEX.D3", 70000), 1,
       "TWINEX.D3: 70000 bytes: far more than the 32767 bytes a history file holds: a run "
       "refuses it (error 5); move it away"},
      {"a journal larger than any a run writes", file_of("TWINEX.JNL", std::uintmax_t{1} << 30), 1,
       "TWINEX.JNL: Couldn't find TWINEX.JNL: read TWINEX.JNL: 1073741824 bytes, more than the " +
           std::to_string(kMostJournalBytes) +
           " of the largest journal a run writes: not left by a run of this program"},
      {"a history file a line too long", file_of("TWINEX.D4", 32802), 0,
       "warning: TWINEX.D4: more than the 32767 bytes a run reads: a run keeps its newest whole "
       "lines that fit and writes it without the oldest"},
      {"a checkpoint above every message number", checkpoint(" 65536"), 0,
       "warning: LAST.DUP holds 65536, which no message number is above (they go up to 65535): a "
       "run examines nothing and sets the checkpoint to the newest message's number, so the "
       "messages since the last checkpoint a run wrote are never checked"},
      {"a checkpoint written as 1e5", checkpoint("1e5"), 0,
       "warning: LAST.DUP holds 100000, which no message number is above"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.build_host(kHost);
    c.build(dir);
    Machine check;
    EXPECT_EQ(check_configuration(check.io, {}, false, Text("/V")), c.status);
    const std::string& printed = check.screen.emitted();
    EXPECT_NE(printed.find(c.line), std::string::npos) << c.line << "\nin:\n" << printed;
    const bool journal_before = dir.has("TWINEX.JNL");
    Machine m;
    const int run = m.run("/V");
    EXPECT_EQ(run != kExitOk, c.status != 0) << "the run ended with " << run;
    // A run that fails on them fails before its commit point: no journal is left to wedge the
    // runs after it.
    if (!journal_before) {
      EXPECT_FALSE(dir.has("TWINEX.JNL"));
    }
    if (c.status == 0) {
      Machine again;
      EXPECT_EQ(again.run("/V"), kExitOk) << again.screen.error_lines();
    }
  }
}

// An index without write permission, as the host's operator may leave it: the check says so
// whatever the user it runs as (the owner of every file included), and for a holding run says
// that the hold would fail.
TEST(CheckConfiguration, SaysWhenTheIndexIsReadOnly) {
  // The end of the index's line, which shows the index's full path.
  const std::string kNote = testing::shown_path("/MAIL.DAT") + " (read-only: /H and /V would fail)";
  const struct {
    const char* tail;
    int status;
    std::vector<std::string> lines;  // lines that must be among those printed
  } cases[] = {
      {"", 0, {kNote, "twinex: a run could start"}},
      {"/H",
       1,
       {kNote, "index: MAIL.DAT: this user may not write it (" + system_words(EACCES) +
                   "): the hold of /H would fail"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    ScratchDir dir;
    dir.build_host(kHost);
    std::filesystem::permissions(dir / "MAIL.DAT", std::filesystem::perms(0444));
    const auto before = snapshot(dir.path());
    Machine m;
    EXPECT_EQ(check_configuration(m.io, {}, false, Text(c.tail)), c.status) << m.screen.emitted();
    for (const std::string& line : c.lines) {
      EXPECT_NE(m.screen.emitted().find(line + "\n"), std::string::npos) << line << "\nin:\n"
                                                                         << m.screen.emitted();
    }
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// A run that holds the directory's lock: the check says that a run now would wait.
TEST(CheckConfiguration, SaysWhenAnotherRunHoldsTheLock) {
  ScratchDir dir;
  dir.build_host(kHost);
  const testing::ProgramResult first = testing::run_program(dir.path(), "--check");
  // Where the lock is a file (POSIX), --check makes none; Windows locks the directory itself.
  EXPECT_TRUE(first.out.find("the directory lock: free\n") != std::string::npos ||
              first.out.find("the directory lock: free (no TWINEX.LCK yet: the first run makes "
                             "it)\n") != std::string::npos)
      << first.out;
  EXPECT_FALSE(dir.has("TWINEX.LCK")) << "--check made the lock file";
  NativeFileSystem fs;
  const int fd = fs.open_lock("TWINEX.LCK", true);  // as a run takes it, in the scratch directory
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fs.lock_exclusive(fd, -1), 0);
  const testing::ProgramResult held = testing::run_program(dir.path(), "--check /V");
  fs.close(fd);
  EXPECT_EQ(held.status, 0) << held.out;
  EXPECT_NE(held.out.find("the directory lock: held by another run; a run started now waits "
                          "for it to end\n"),
            std::string::npos)
      << held.out;
}

// ---- --keep-report ------------------------------------------------------------------------------

TEST(KeepReport, AddsBlocksToAReportThatHoldsSome) {
  const struct {
    const char* what;
    bool keep;
    std::string earlier;  // TWINEX.OUT when the run starts
    bool kept;
  } cases[] = {
      {"with blocks, kept", true,
       "SP N0CALL < N0CALL\r\nTwinex Files found report >\r\n\r\n\r\nMsg. #7 Possible 1 dupe(s) "
       "found by Twinex on 02-28-1994 at 21:00:00 with\r\nMsg. #6 ALL < X = Y\r\n\r\n",
       true},
      {"with blocks, replaced without the option", false,
       "SP N0CALL < N0CALL\r\nTwinex Files found report >\r\n\r\n\r\nMsg. #7 Possible 1 dupe(s) "
       "found by Twinex on 02-28-1994 at 21:00:00 with\r\nMsg. #6 ALL < X = Y\r\n\r\n",
       false},
      {"a header alone is started afresh", true, "SP OLD < OLD\r\nTwinex Files found report >\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir fresh;
    fresh.build_host(kHost);
    Machine plain;
    ASSERT_EQ(plain.run("/V"), kExitOk);
    const std::string own = fresh.read("TWINEX.OUT");

    ScratchDir dir;
    dir.build_host(kHost);
    dir.write("TWINEX.OUT", c.earlier);
    Machine m;
    ASSERT_EQ(m.run(RunOptions{Text("/V"), false, c.keep}), kExitOk);
    EXPECT_EQ(dir.read("TWINEX.OUT"), c.kept ? c.earlier + blocks_of(own) : own);
    // Blocks the host never took, replaced, are said to be gone, and how to keep them.
    const bool lost = !c.kept && c.earlier.find("Msg. #") != std::string::npos;
    EXPECT_EQ(m.screen.error_lines(),
              lost ? "twinex: TWINEX.OUT held 1 block the host had not taken in; replaced by this "
                     "run's report (--keep-report keeps them)\n"
                   : "");
  }
}
}  // namespace
}  // namespace twinex
