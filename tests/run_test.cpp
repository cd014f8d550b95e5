// The run sequence as the operator sees it: the start and end lines on row 24, the cursor given
// back where it was, the "Couldn't find" stop, and the plain lines written when standard output
// is not a terminal.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "fail/trap.hpp"
#include "run/run.hpp"
#include "run/run_state.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

using testing::Machine;
using testing::padded;
using testing::ScratchDir;

const std::string kStartText =
    "SRV>:Twinex " TWINEX_VERSION_TEXT " processing  started - duplicate bulletin check";
const std::string kStopFind = "SRV>:Couldn't find ";
const std::string kStopEnded = "SRV>:Twinex processing ended.";

// Three bulletins with one key: the two older ones are reported.
const char* const kTwoDupes =
    "msg 4709 B ALL W1AW : WEATHER NET\n"
    "msg 4710 B ALL W1AW : WEATHER NET\n"
    "msg 4711 B ALL W1AW : WEATHER NET\n";

// Marks rows 1 and 23 so that any scrolling of the window shows.
void mark_rows(Machine& m) {
  m.screen.move_cursor(1, 1);
  m.screen.print(Text("TOP"));
  m.screen.move_cursor(23, 1);
  m.screen.print(Text("ABOVE"));
}

void expect_marks(const Machine& m) {
  EXPECT_EQ(m.screen.row_text(1), padded("TOP"));
  EXPECT_EQ(m.screen.row_text(23), padded("ABOVE"));
}

// A screen that also keeps every text handed to it, so that trailing spaces are seen.
class RecordingScreen : public ScreenConsole {
 public:
  void print(const Text& text) override {
    if (!in_line_) printed.emplace_back(text.view());
    ScreenConsole::print(text);
  }
  void print_line(const Text& text) override {
    printed.emplace_back(std::string(text.view()) + "\n");
    in_line_ = true;
    ScreenConsole::print_line(text);
    in_line_ = false;
  }
  std::vector<std::string> printed;

 private:
  bool in_line_ = false;
};

// ---------------------------------------------------------------------------------------------
// Start and end lines

TEST(StartLine, FillsRowTwentyFourToEightyColumnsWithoutScrolling) {
  struct Case {
    const char* name;
    std::string version;
    std::string row;
  };
  const std::string long_version(70, 'X');
  const std::vector<Case> cases = {
      {"short text filled", TWINEX_VERSION_TEXT, padded(kStartText)},
      {"long text cut", long_version,
       ("SRV>:Twinex " + long_version + " processing  started").substr(0, 80)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    Machine m;
    mark_rows(m);
    m.screen.move_cursor(7, 3);
    RunState st;
    st.version = Text(c.version);
    show_start(st, m.io);
    EXPECT_EQ(st.status_line.size(), 80U);
    EXPECT_EQ(m.screen.row_text(24), c.row);
    // The cursor stands past column 80; the wrap has not happened.
    EXPECT_EQ(m.screen.raw_row(), 24);
    EXPECT_EQ(m.screen.raw_column(), 81);
    EXPECT_EQ(st.saved_row, 7);
    EXPECT_EQ(st.saved_column, 3);
    expect_marks(m);
  }
  // Two spaces between "processing" and "started", then the notice and ten spaces.
  EXPECT_EQ(start_line(RunState{}).str(), kStartText + std::string(10, ' '));
}

TEST(EndLine, CountKeepsItsSignSpaceAndTheLineIsCutAtEighty) {
  struct Case {
    long count;
    std::string row;
    int cursor_column;  // raw, after the line: 81 when it filled the row
  };
  const std::string head = "SRV>:Twinex ran at (08:05:09) ";
  const std::vector<Case> cases = {
      {0, padded(head + " 0 Files processed " + std::string(30, ' ')), 80},
      {2, padded(head + " 2 Files processed " + std::string(30, ' ')), 80},
      {12, head + " 12 Files processed " + std::string(30, ' '), 81},
      {123, head + " 123 Files processed " + std::string(29, ' '), 81},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    ScratchDir dir;
    Machine m;
    mark_rows(m);
    RunState st;
    st.reported_count = c.count;
    show_end(st, m.io);
    EXPECT_EQ(m.screen.row_text(24), c.row);
    EXPECT_EQ(m.screen.raw_row(), 24);
    EXPECT_EQ(m.screen.raw_column(), c.cursor_column);
    EXPECT_LE(st.status_line.size(), 80U);
    expect_marks(m);
  }
  RunState st;
  st.reported_count = 3;
  const Text line = end_line(st, Text("21:03:44"));
  EXPECT_EQ(line.size(), 79U);
  EXPECT_EQ(line.str(), "SRV>:Twinex ran at (21:03:44)  3 Files processed " + std::string(30, ' '));
}

// ---------------------------------------------------------------------------------------------
// Whole runs

TEST(RunSequence, NormalRunShowsTheCountAndGivesTheCursorBack) {
  struct Case {
    int row, column;
    int end_row, end_column;
  };
  const std::vector<Case> cases = {
      {10, 5, 10, 5},
      {1, 1, 1, 1},
      {24, 7, 25, 7},  // row 24 is the status row: the cursor comes back below it
      {25, 80, 25, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.row) + "," + std::to_string(c.column));
    ScratchDir dir;
    dir.build_host(kTwoDupes);
    Machine m;
    mark_rows(m);
    m.screen.move_cursor(c.row, c.column);
    EXPECT_EQ(m.run(), 0);
    EXPECT_EQ(m.screen.row_text(24),
              padded("SRV>:Twinex ran at (08:05:09)  2 Files processed" + std::string(30, ' ')));
    EXPECT_EQ(m.screen.cursor_row(), c.end_row);
    EXPECT_EQ(m.screen.cursor_column(), c.end_column);
    expect_marks(m);
    EXPECT_EQ(m.screen.tones(), 0);
    EXPECT_EQ(m.screen.bells(), 0);
    EXPECT_TRUE(m.screen.error_lines().empty());
    EXPECT_EQ(dir.read("LAST.DUP"), " 4711\r\n");
  }
}

TEST(RunSequence, NothingScrollsInANormalRun) {
  ScratchDir dir;
  dir.build_host(kTwoDupes);
  Machine m;
  // Every row but the status row holds its own text.
  for (int row = 1; row <= 25; ++row) {
    if (row == 24) continue;
    m.screen.move_cursor(row, 1);
    m.screen.print(Text("ROW " + std::to_string(row)));
  }
  m.screen.move_cursor(5, 9);
  ASSERT_EQ(m.run(), 0);
  for (int row = 1; row <= 25; ++row) {
    if (row == 24) continue;
    EXPECT_EQ(m.screen.row_text(row), padded("ROW " + std::to_string(row))) << "row " << row;
  }
}

// ---------------------------------------------------------------------------------------------
// The "Couldn't find" stop

TEST(CouldntFind, NoParameterFileStopsWithTwoLinesAndTouchesNothing) {
  ScratchDir dir;
  dir.write("LAST.DUP", " 4700\r\n");
  dir.write("MAIL.DAT", std::string(std::size_t{272} * 2, '\0'));
  Machine m;
  RecordingScreen screen;
  Io io{m.files, screen, m.clock};
  screen.move_cursor(10, 5);
  EXPECT_EQ(run_twinex(io, Text("/V")), 1);

  ASSERT_EQ(screen.printed.size(), 3U);
  EXPECT_EQ(screen.printed[0], kStartText + std::string(15, ' '));
  EXPECT_EQ(screen.printed[1], kStopFind + "PARMS.ZQ\n");
  EXPECT_EQ(screen.printed[2], kStopEnded + std::string(40, ' ') + "\n");
  // The start line filled row 24, so each stop line scrolled the window by one.
  EXPECT_EQ(screen.row_text(21), padded(kStartText));
  EXPECT_EQ(screen.row_text(22), padded(kStopFind + "PARMS.ZQ"));
  EXPECT_EQ(screen.row_text(23), padded(kStopEnded));
  EXPECT_EQ(screen.row_text(24), std::string(80, ' '));
  EXPECT_EQ(screen.cursor_row(), 10);
  EXPECT_EQ(screen.cursor_column(), 5);
  EXPECT_EQ(screen.tones(), 1);
  EXPECT_EQ(screen.bells(), 0);

  EXPECT_FALSE(dir.has("TWINEX.OUT"));
  EXPECT_FALSE(dir.has("ERROR.LOG"));
  EXPECT_FALSE(dir.has("TWINEX.D5"));
  EXPECT_EQ(dir.read("LAST.DUP"), " 4700\r\n");
  EXPECT_EQ(dir.read("MAIL.DAT"), std::string(std::size_t{272} * 2, '\0'));
}

TEST(CouldntFind, NamesTheFileInUseWhenTheStartFails) {
  struct Case {
    const char* name;     // the file the stop names
    bool make_directory;  // the name is a directory; otherwise a line too long to read
  };
  const std::vector<Case> cases = {
      {"PARMS.ZQ", true},  {"LAST.DUP", false},   {"NOTYPE.DUP", false},
      {"NOTA.DUP", false}, {"NOHOLD.DUP", false}, {"TWINEX.OUT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.build_host(std::string(kTwoDupes) + "checkpoint  4700\n");
    if (c.make_directory) {
      std::filesystem::remove(dir / c.name);
      std::filesystem::create_directory(dir / c.name);
    } else {
      dir.write(c.name, std::string(40000, 'A') + "\r\n");
    }
    const testing::Files before = testing::snapshot(dir.path());
    Machine m;
    m.screen.move_cursor(3, 4);
    EXPECT_EQ(m.run("/V"), 1);
    EXPECT_EQ(m.screen.row_text(22), padded(kStopFind + c.name));
    EXPECT_EQ(m.screen.row_text(23), padded(kStopEnded));
    EXPECT_EQ(m.screen.cursor_row(), 3);
    EXPECT_EQ(m.screen.cursor_column(), 4);
    EXPECT_EQ(m.screen.tones(), 1);
    EXPECT_EQ(m.screen.bells(), 0);
    // No file is touched: no report, no history, no error log; a directory stays a directory.
    EXPECT_EQ(testing::snapshot(dir.path()), before);
  }
}

TEST(CouldntFind, ListFileThatIsADirectoryStopsTheRun) {
  // A directory is no list, and no missing list either: the run stops naming it.
  ScratchDir dir;
  dir.build_host(kTwoDupes);
  std::filesystem::create_directory(dir / "NOTA.DUP");
  Machine m;
  EXPECT_EQ(m.run(), kExitConfiguration);
  EXPECT_EQ(testing::couldnt_find_name(m.screen), "NOTA.DUP");
  EXPECT_NE(m.screen.error_lines().find("NOTA.DUP: not a regular file"), std::string::npos)
      << m.screen.error_lines();
}

// ---------------------------------------------------------------------------------------------
// The program when standard output is not a terminal

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', at)) {
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  EXPECT_EQ(at, out.size()) << "output does not end with a line break";
  return lines;
}

void expect_plain(const std::string& out) {
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\a'), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  for (const std::string& line : lines_of(out)) {
    EXPECT_TRUE(line.empty() || line.back() != ' ') << "trailing space in: " << line;
  }
}

bool is_end_line(const std::string& line, const std::string& count) {
  const std::string head = "SRV>:Twinex ran at (";
  const std::string tail = ") " + count + " Files processed";
  if (line.size() != head.size() + 8 + tail.size()) return false;
  if (line.compare(0, head.size(), head) != 0) return false;
  if (line.compare(head.size() + 8, tail.size(), tail) != 0) return false;
  const std::string time = line.substr(head.size(), 8);
  for (std::size_t i = 0; i < time.size(); ++i) {
    const bool colon = i == 2 || i == 5;
    if (colon ? time[i] != ':' : (time[i] < '0' || time[i] > '9')) return false;
  }
  return true;
}

TEST(PlainOutput, NormalRunGivesTheStartAndEndLinesAndASummary) {
  ScratchDir dir;
  dir.build_host(kTwoDupes);
  const testing::ProgramResult r = testing::run_program(dir.path(), "/V");
  EXPECT_EQ(r.status, 0);
  expect_plain(r.out);
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4U) << r.out;
  EXPECT_EQ(lines[0], kStartText);
  EXPECT_TRUE(is_end_line(lines[1], " 2")) << lines[1];
  EXPECT_EQ(lines[2], "twinex: 3 examined, 2 duplicates reported, 0 exempted by NOTA.DUP");
  EXPECT_EQ(lines[3], "twinex: 2 held, 0 not held (changed), 0 not held by NOHOLD.DUP");
  EXPECT_EQ(r.out.find("4711"), std::string::npos) << "progress digits in the log";
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.read("LAST.DUP"), " 4711\r\n");
}

// Each line of the summary fits 80 columns at every count up to 65535.
TEST(PlainOutput, TheSummaryFitsEightyColumnsAtAnyCount) {
  RunState st;
  st.walk.examined_count = st.reported_count = st.exempt_count = st.held_count = st.not_held_count =
      st.changed_count = 65535;
  const std::string summary = run_summary(st).str();
  const std::size_t end = summary.find('\n');
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(summary.substr(0, end),
            "twinex: 65535 examined, 65535 duplicates reported, 65535 exempted by NOTA.DUP");
  EXPECT_EQ(summary.substr(end + 1),
            "twinex: 65535 held, 65535 not held (changed), 65535 not held by NOHOLD.DUP");
  EXPECT_LE(summary.size() - end - 1, 80U);
}

// For a scheduler's log: the start and end lines on standard output, what went wrong on standard
// error, each a single line; -q keeps a good run silent and a failed one as loud as ever.
TEST(PlainOutput, StopAndTrapLinesGoToStandardError) {
  const std::string missing_directory =
      "ZQ_SIGN=N0CALL\r\nMSG_FILE=NOWHERE\\MAIL.DAT\r\nMSG_DIR=MAIL\r\n";
  const std::string trap_err =
      "Execution Error # 76  Path not found\n"
      "twinex: NOWHERE\\MAIL.DAT: find NOWHERE: " +
      system_words(ENOENT) + "\n";
  const std::string find_err = kStopFind + "PARMS.ZQ\n" + kStopEnded + "\n" +
                               "twinex: open PARMS.ZQ: " + system_words(ENOENT) + "\n";
  const struct {
    const char* what;
    std::string parameters;  // none: no PARMS.ZQ
    bool good_host;
    std::string args;
    int status;
    std::string out;  // the end line is checked apart: it shows the time
    std::string err;
  } cases[] = {
      {"couldn't find", "", false, "", 1, kStartText + "\n", find_err},
      {"couldn't find, quiet", "", false, "-q", 1, kStartText + "\n", find_err},
      {"run trap", missing_directory, false, "", 2, kStartText + "\n", trap_err},
      {"run trap, quiet", missing_directory, false, "--quiet", 2, kStartText + "\n", trap_err},
      {"a good run, quiet", "", true, "-q /V", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    if (c.good_host) dir.build_host(kTwoDupes);
    if (!c.parameters.empty()) dir.write("PARMS.ZQ", c.parameters);
    const testing::ProgramResult r = testing::run_program(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status);
    expect_plain(r.out);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(dir.has("TWINEX.OUT"), c.good_host);  // a report of blocks only
  }
}

#ifndef _WIN32
// Under systemd standard error is the journal's stream, as JOURNAL_STREAM (device:inode) tells:
// each line there begins with its priority. A variable that names another stream (inherited
// by a program whose standard error went elsewhere) changes nothing.
TEST(PlainOutput, LinesToTheJournalBeginWithTheirPriority) {
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "standard error is the journal" : "another stream");
    ScratchDir dir;
    const std::string err_path = (dir / ".stderr").string();
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(err, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(err, &st), 0);
    const std::string stream =
        std::to_string(st.st_dev) + ":" + std::to_string(journal ? st.st_ino : st.st_ino + 1);
    const testing::ScopedEnv env("JOURNAL_STREAM", stream.c_str());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
      ::execl(TWINEX_BINARY, TWINEX_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(err);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string lead = journal ? "<3>" : "";
    EXPECT_EQ(dir.read(".stderr"), lead + kStopFind + "PARMS.ZQ\n" + lead + kStopEnded + "\n" +
                                       lead + "twinex: open PARMS.ZQ: No such file or directory\n");
  }
}
#endif

TEST(PlainOutput, HelpAndVersionTouchNoFile) {
  struct Case {
    const char* args;
    const char* expect_in_out;
  };
  const std::vector<Case> cases = {
      {"--help", "Usage: twinex"},
      {"-h", "Usage: twinex"},
      {"'/?'", "Usage: twinex"},
      {"/V --help", "Usage: twinex"},
      {"--version", "twinex " TWINEX_VERSION_TEXT "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ScratchDir dir;
    dir.build_host(kTwoDupes);
    dir.write("TWINEX.OUT", "old report\r\n");
    const auto before = testing::snapshot(dir.path());
    const testing::ProgramResult r = testing::run_program(dir.path(), c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(c.expect_in_out), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("SRV>:"), std::string::npos);
    EXPECT_EQ(testing::snapshot(dir.path()), before);
  }
  ScratchDir dir;
  EXPECT_EQ(testing::run_program(dir.path(), "--version").out, "twinex " TWINEX_VERSION_TEXT "\n");
}

}  // namespace
}  // namespace twinex
