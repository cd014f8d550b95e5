// twinex --explain: what it says of each kind of message, that it changes nothing, and that its
// verdict is the one a real run reaches, on random hosts.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dupe/journal.hpp"
#include "prim/exit_status.hpp"
#include "run/explain.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

using testing::Files;
using testing::Machine;
using testing::ScratchDir;
using testing::snapshot;

// Records 2 to 15 (record 1 is the builder's, message 0). The walk from the newest: 111 twice
// (two subjects), 110 new, 109 judged before, 108 marked held already, 107 a duplicate of an old
// line, 106 exempt, 105 kept from holding, the three passed over by status, addresses and type,
// 101, and 99, which ends the walk before 95.
const char* const kHost =
    "checkpoint  100\n"
    "file NOTYPE.DUP PT\n"
    "file NOTA.DUP TEST\n"
    "file NOTA.DUP ING\n"
    "file NOHOLD.DUP NET\n"
    "file NOHOLD.DUP WEATHER\n"
    "msg 95 B ALL W1AW : WEATHER NET\n"
    "msg 99 B ALL W1AW : BELOW THE CHECKPOINT\n"
    "msg 101 B ALL W1AW : WEATHER NET\n"
    "msg 102 B ALL K1ABC a=40 : KILLED\n"
    "msg 103 B N0CALL N0CALL : OPERATOR NOTE\n"
    "msg 104 P W2XYZ K1ABC : PRIVATE\n"
    "msg 105 B ALL W1AW : WEATHER NET\n"
    "msg 106 B ALL W2XYZ : TESTING\n"
    "msg 107 B ALL W3ABC : FIELD DAY\n"
    "msg 108 B ALL W3ABC a=34 hold=199 : FIELD DAY\n"
    "msg 109 B ALL W4XYZ : JUDGED\\x07BEFORE\n"
    "msg 110 B ALL W5NEW : NEW THING\n"
    "msg 111 B ALL W6DUP : SAME NUMBER, OLDER\n"
    "msg 111 B ALL W6DUP : SAME NUMBER\n"
    "file TWINEX.D5    50ALL < W1AW = WEATHER NET\n"
    "file TWINEX.D5    80ALL < W4XYZ = JUDGED\\x07BEFORE\n"
    "file TWINEX.D5   109ALL < W4XYZ = JUDGED\\x07BEFORE\n"
    "file TWINEX.D5    60ALL < W2XYZ = TESTING\n"
    "file TWINEX.D4    70ALL < W3ABC = FIELD DAY\n"
    "file TWINEX.D2    10ALL < K9ZZZ = OTHER\n"
    "file TWINEX.D2    20ALL < W1AW = WEATHER NET 2\n";

// One row of the case table: the inputs are the message number and the switches, the rest is what
// the explanation must return and print. The three flags are independent columns, since a message
// can be examined but not reported (exempt, judged before, no hits) or reported but not held.
struct ExplainCase {
  const char* name;
  long message;
  // The switches as they would follow the program's name, for example "/V" or "/HV"; the empty
  // string asks about a plain run.
  const char* tail;
  int status;
  bool examined;
  bool reported;
  bool held;
  std::vector<std::string> lines;  // each a whole line of the output, in this order
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ExplainCase. Without it a failing case would be shown as the raw bytes of the struct instead of
// its name.
void PrintTo(const ExplainCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kBlockHead = "Possible ";

// The lines of the output, in order, that are the case's lines.
std::vector<std::string> lines_of(const std::string& out) {
  // Returns the whole output split into lines; picking out the wanted ones is left to in_order.
  // Empty output gives an empty vector, and a last line without a line feed is still returned.
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether want stands in got as whole lines, in the same order.
bool in_order(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // The search only moves forward, so order counts while other lines may stand between the wanted
  // ones: with got {a, b, c}, want {a, c} is found and want {c, a} is not. An empty want is true.
  auto at = got.begin();
  for (const std::string& line : want) {
    at = std::find(at, got.end(), line);
    if (at == got.end()) return false;
    // Stepping past the match makes a line that is wanted twice need two separate lines in the
    // output; without the step the same line would satisfy both.
    ++at;
  }
  return true;
}

// The fixture holds nothing, because each case builds its own directory and machine and so cannot
// see what another case left.
class Explain : public ::testing::TestWithParam<ExplainCase> {};

// Builds the same host for each row, explains one message and checks the returned flags, the
// printed lines and that the directory is as it was.
TEST_P(Explain, TellsWhatARunWouldDoAndWhy) {
  const ExplainCase c = GetParam();
  ScratchDir dir;
  dir.build_host(kHost);
  // Taken after the host is built and before the explanation, so the comparison at the end
  // concerns the explanation alone.
  const Files before = snapshot(dir.path());
  Machine m;
  const Explanation e = explain_message(m.io, c.message, Text(c.tail));
  const std::string& out = m.screen.emitted();
  EXPECT_EQ(e.status, c.status) << m.screen.error_lines();
  EXPECT_EQ(e.examined, c.examined);
  EXPECT_EQ(e.reported, c.reported);
  EXPECT_EQ(e.held, c.held);
  // Only the row's lines are required, so a row can name just the ones that matter to it. In
  // HitsInTheReportsOrder, message 101 has the three hits 50, 105 and 20: the walk goes from the
  // newest record down, so 105 was judged first and its line already stands in TWINEX.D5. Message
  // 105 itself has only 50 and 20, hence the "2 dupe(s)" of its block.
  EXPECT_TRUE(in_order(lines_of(out), c.lines)) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << "plain lines";
  // The subject of message 109 is the one that puts this to work: the expected lines spell its
  // control byte as the four characters \x07, not as the byte itself.
  EXPECT_EQ(out.find('\x07'), std::string::npos) << "no control byte reaches the terminal";
  EXPECT_EQ(snapshot(dir.path()), before);
}

// The history line that message 105 would add, quotes included. The number is right-aligned in
// five columns, which gives two spaces before 105 and three before 50.
const std::string kWeather105 = "\"  105ALL < W1AW = WEATHER NET\"";

// Each row gives name, number, switches, exit status, then examined, reported and held, then the
// lines. Record numbers follow from kHost: its first msg line is record 2, so 95 is record 2, 99
// is record 3 and the two 111s are records 14 and 15. Adding or moving a msg line shifts these
// numbers and the "of 15" in the expected texts. The lambda at the end turns the row's name into
// part of the test's name, so names must be unique and made of letters and digits, as GoogleTest
// demands.
INSTANTIATE_TEST_SUITE_P(
    Cases, Explain,
    ::testing::Values(
        ExplainCase{"WalkEndsBeforeIt",
                    95,
                    "",
                    kExitOk,
                    false,
                    false,
                    false,
                    {"record: 2 of 15 in the index \"MAIL.DAT\"", "checkpoint: 100 (LAST.DUP)",
                     std::string("examined: no: a run's walk ends before it, at record 3 "
                                 "(message 99, not above the checkpoint 100)"),
                     "key: \"ALL < W1AW = WEATHER NET\"",
                     "verdict: not reported, not held: a run does not examine it"}},
        ExplainCase{"AtTheCheckpoint",
                    99,
                    "/V",
                    kExitOk,
                    false,
                    false,
                    false,
                    {"examined: no: its number is not above the checkpoint 100: a run's walk "
                     "ends here"}},
        ExplainCase{"ByStatusByte",
                    102,
                    "",
                    kExitOk,
                    false,
                    false,
                    false,
                    {"  type \"B\", status byte A 40, status byte B 0, hold marker 0 (not marked "
                     "held)",
                     "examined: no: status byte A is 40, above 33"}},
        ExplainCase{"OperatorToOperator",
                    103,
                    "",
                    kExitOk,
                    false,
                    false,
                    false,
                    {"examined: no: it is from the operator to the operator (\"N0CALL\")"}},
        ExplainCase{"ExcludedType",
                    104,
                    "",
                    kExitOk,
                    false,
                    false,
                    false,
                    {"examined: no: its type \"P\" is among the types passed over, \"PT\" "
                     "(NOTYPE.DUP)"}},
        ExplainCase{"RecordOne",
                    0,
                    "",
                    kExitOk,
                    false,
                    false,
                    false,
                    {"record: 1 of 15 in the index \"MAIL.DAT\"",
                     "examined: no: record 1 is never examined"}},
        // Newest file first, each in file order: the line 105 adds to TWINEX.D5 comes after the
        // stored ones; a stored subject that begins with this one counts.
        ExplainCase{
            "HitsInTheReportsOrder",
            101,
            "",
            kExitOk,
            true,
            true,
            false,
            {"examined: yes", "key: \"ALL < W1AW = WEATHER NET\"",
             "hits: 3, in the order the report lists them (newest file first):",
             "  TWINEX.D5 line 1: message 50: \"   50ALL < W1AW = WEATHER NET\"",
             "  a line this run adds first, for a newer bulletin: message 105: " + kWeather105,
             "  TWINEX.D2 line 2: message 20: \"   20ALL < W1AW = WEATHER NET 2\"",
             "its own line: none (not judged before)", "Msg. #50 ALL < W1AW = WEATHER NET",
             "Msg. #105 ALL < W1AW = WEATHER NET", "Msg. #20 ALL < W1AW = WEATHER NET"}},
        ExplainCase{"NoHoldsFirstEntryCounts",
                    105,
                    "/H",
                    kExitOk,
                    true,
                    true,
                    false,
                    {std::string("twinex --explain 105: what a run with /H (holding by status "
                                 "byte A) would do with it now"),
                     "NOTA.DUP: no entry matches the subject",
                     "NOHOLD.DUP: \"NET\" (the first: it counts), \"WEATHER\" match",
                     "verdict: reported, not held: NOHOLD.DUP keeps it from holding",
                     "the block the report would get:",
                     "Msg. #105 Possible 2 dupe(s) found by Twinex on 03-01-1994 at 08:05:09 with",
                     "** NOT HELD **, Found { NET } in Nohold.dup"}},
        ExplainCase{"NoHoldInAPlainRun",
                    105,
                    "",
                    kExitOk,
                    true,
                    true,
                    false,
                    {"twinex --explain 105: what a plain run (reporting only) would do with it "
                     "now",
                     "verdict: reported, not held: a plain run only reports; the block notes the "
                     "NOHOLD.DUP entry",
                     "** NOTICE ** Found { NET } in Nohold.dup"}},
        ExplainCase{"Exempt",
                    106,
                    "/V",
                    kExitOk,
                    true,
                    false,
                    false,
                    {"  TWINEX.D5 line 4: message 60: \"   60ALL < W2XYZ = TESTING\"",
                     "NOTA.DUP: \"TEST\" (the first: it counts), \"ING\" match",
                     "verdict: not reported, not held: NOTA.DUP exempts its subject"}},
        ExplainCase{"HeldByStatusA",
                    107,
                    "/h",
                    kExitOk,
                    true,
                    true,
                    true,
                    {"  a line this run adds first, for a newer bulletin: message 108: \"  108ALL "
                     "< W3ABC = FIELD DAY\"",
                     "  TWINEX.D4 line 1: message 70: \"   70ALL < W3ABC = FIELD DAY\"",
                     "verdict: reported, held: status byte A 0 becomes 1, status byte B becomes "
                     "0, the hold marker 199"}},
        ExplainCase{"HeldByStatusB",
                    107,
                    "/HV",
                    kExitOk,
                    true,
                    true,
                    true,
                    {"verdict: reported, held: status byte A stays 0, status byte B becomes 1, "
                     "the hold marker 199"}},
        ExplainCase{"PlainRunOnlyReports",
                    107,
                    "",
                    kExitOk,
                    true,
                    true,
                    false,
                    {"verdict: reported, not held: a plain run only reports (/H or /V holds)"}},
        // Status byte A 34 with the marker is examined again, and reported, but not held twice.
        ExplainCase{"MarkedHeldAlready",
                    108,
                    "/V",
                    kExitOk,
                    true,
                    true,
                    false,
                    {"  type \"B\", status byte A 34, status byte B 0, hold marker 199 (marked "
                     "held)",
                     "examined: yes",
                     "verdict: reported, not held: its record is marked held already, and a "
                     "record held before keeps its status bytes"}},
        ExplainCase{"JudgedBefore",
                    109,
                    "/V",
                    kExitOk,
                    true,
                    false,
                    false,
                    {"  subject \"JUDGED\\x07BEFORE\"", "key: \"ALL < W4XYZ = JUDGED\\x07BEFORE\"",
                     "  TWINEX.D5 line 2: message 80: \"   80ALL < W4XYZ = JUDGED\\x07BEFORE\"",
                     std::string("its own line: TWINEX.D5 line 3: \"  109ALL < W4XYZ = "
                                 "JUDGED\\x07BEFORE\": a run before this one judged it"),
                     std::string("verdict: not reported, not held: an earlier run judged it, "
                                 "and that verdict stands")}},
        ExplainCase{"NoHits",
                    110,
                    "/V",
                    kExitOk,
                    true,
                    false,
                    false,
                    {"hits: none: no line of the history begins with this key after its number",
                     "verdict: not reported, not held: no earlier bulletin has its key"}},
        ExplainCase{"SeveralRecordsOfTheNumber",
                    111,
                    "",
                    kExitOk,
                    true,
                    false,
                    false,
                    {"record: 15 of 15 in the index \"MAIL.DAT\"",
                     "  the newest of 2 records with this number; the others: record 14",
                     "  subject \"SAME NUMBER\""}},
        ExplainCase{"NotInTheIndex",
                    4711,
                    "",
                    kExitNoSuchMessage,
                    false,
                    false,
                    false,
                    {"twinex: message 4711 is not in the index \"MAIL.DAT\" (15 whole records)"}}),
    [](const auto& row) { return std::string(row.param.name); });

// Compares the entire output, where the table's NotInTheIndex row only asks that the line be
// present: nothing may be printed before or after it.
TEST(ExplainDetail, AMissingMessageIsOneLine) {
  ScratchDir dir;
  dir.build_host(kHost);
  Machine m;
  EXPECT_EQ(explain_message(m.io, 65535, Text()).status, kExitNoSuchMessage);
  EXPECT_EQ(m.screen.emitted(),
            "twinex: message 65535 is not in the index \"MAIL.DAT\" (15 whole records)\n");
}

// Every call of the file system it makes only reads: no file opened for writing or made, none
// removed or renamed, no lock asked for, nothing synced.
class ReadOnlyWatch : public testing::OverRealFileSystem {
 public:
  // What the overridden calls were asked to do, in order. Each call is noted before it is passed
  // on, so an attempt that fails is noted too, and the code under test still gets the real result.
  std::vector<std::string> writes;
  int open(const std::string& path, int flags, unsigned mode) override {
    // O_RDONLY is zero on POSIX systems and cannot be tested as a bit, so the mask names the flags
    // that go beyond reading. An open with O_RDONLY | O_CREAT is noted as well, since it can make
    // a file.
    if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0) {
      writes.push_back("open " + path);
    }
    return target().open(path, flags, mode);
  }
  // Only a descriptor is known here, so the note carries no path.
  int64_t pwrite(int fd, const void* buf, std::size_t n, int64_t offset) override {
    writes.push_back("pwrite");
    return target().pwrite(fd, buf, n, offset);
  }
  int truncate(int fd, int64_t length) override {
    writes.push_back("truncate");
    return target().truncate(fd, length);
  }
  int unlink(const std::string& path) override {
    writes.push_back("unlink " + path);
    return target().unlink(path);
  }
  int rename(const std::string& from, const std::string& to) override {
    writes.push_back("rename " + from + " " + to);
    return target().rename(from, to);
  }
  // A lock changes no bytes, but one held by an explanation could keep a real run waiting, so
  // asking for it counts as a write here.
  int lock_exclusive(int fd, int64_t wait_ms) override {
    writes.push_back("lock");
    return target().lock_exclusive(fd, wait_ms);
  }
  int sync(int fd) override {
    writes.push_back("sync");
    return target().sync(fd);
  }
  int sync_data(int fd) override {
    writes.push_back("sync_data");
    return target().sync_data(fd);
  }
  int sync_directory(const std::string& path) override {
    writes.push_back("sync_directory " + path);
    return target().sync_directory(path);
  }
};

// Puts the explanation where a real run would have the most to write: a commit to finish, a
// history to rotate, a message to hold and a line to add.
TEST(ExplainDetail, OnlyReadsEvenWhereARunWouldHoldAndRecord) {
  ScratchDir dir;
  dir.build_host(kHost);
  // A run over this history rotates it, and an unfinished commit waits to be finished.
  Journal journal;
  // The same checkpoint as the host's own, so messages 107 and 110 are still above it and still
  // examined.
  journal.checkpoint_line = Text(" 100");
  journal.files.push_back(
      Journal::File{Text("TWINEX.D5"), true, testing::filler_history(31990, "")});
  dir.write("TWINEX.JNL", encode_journal(journal));
  // Taken once the journal is in place, so the last check also shows that TWINEX.JNL is still
  // there: the explanation must not finish the commit itself.
  const Files before = snapshot(dir.path());
  // With /V, 107 would be held, 110 has no hits and would only be recorded, and 4711 is not in the
  // index, so three different ways through the explanation are watched.
  for (const long message : {107L, 110L, 4711L}) {
    // A new watch for each message keeps its list of writes apart from the others. It is declared
    // before the machine that points to it, so it is destroyed after it.
    ReadOnlyWatch fs;
    Machine m(&fs);
    explain_message(m.io, message, Text("/V"));
    // Comparing with an empty vector, instead of asking whether the list is empty, makes a failure
    // print the calls that were made.
    EXPECT_EQ(fs.writes, std::vector<std::string>{}) << message;
  }
  // Looks at the directory itself, which does not depend on which calls the watch overrides.
  EXPECT_EQ(snapshot(dir.path()), before);
}

// The history and checkpoint are those the journal of an unfinished commit leaves.
TEST(ExplainDetail, AnUnfinishedJournalIsTakenAsTheFilesItLeaves) {
  ScratchDir dir;
  dir.build_host(kHost);
  Journal journal;
  journal.checkpoint_line = Text(" 100");
  // The host's own TWINEX.D5 has no line for W6DUP, and message 111 is not reported in the table
  // above. A hit on message 90 can therefore only come from the journal.
  journal.files.push_back(Journal::File{Text("TWINEX.D5"), true,
                                        testing::history_line(90, "ALL < W6DUP = SAME NUMBER")});
  dir.write("TWINEX.JNL", encode_journal(journal));
  Machine m;
  const Explanation e = explain_message(m.io, 111, Text());
  EXPECT_TRUE(e.reported);
  EXPECT_TRUE(in_order(lines_of(m.screen.emitted()),
                       {"TWINEX.JNL: an unfinished commit, which the next run finishes first: "
                        "the checkpoint and the history are those it leaves",
                        "checkpoint: 100 (from TWINEX.JNL)",
                        "  TWINEX.D5 line 1: message 90: \"   90ALL < W6DUP = SAME NUMBER\""}))
      << m.screen.emitted();
}

// A file a run reads while starting that cannot be read is told as a run's "Couldn't find" names
// it, on standard error, and nothing is logged.
TEST(ExplainDetail, AnUnreadableStartIsToldAndNotLogged) {
  ScratchDir dir;
  dir.build_host(kHost);
  // Removed before the snapshot is taken, so its absence does not count as a change made by the
  // explanation.
  std::filesystem::remove(dir / "PARMS.ZQ");
  const Files before = snapshot(dir.path());
  Machine m;
  EXPECT_EQ(explain_message(m.io, 107, Text()).status, kExitConfiguration);
  // rfind with position 0 can match only at the very start, so this asks whether the text begins
  // with the words; what follows them is left open.
  EXPECT_EQ(m.screen.error_lines().rfind("twinex: Couldn't find PARMS.ZQ", 0), 0u)
      << m.screen.error_lines();
  EXPECT_EQ(m.screen.emitted(), "");
  EXPECT_EQ(snapshot(dir.path()), before);
}

// The program: plain lines on standard output whatever it is given, the exit statuses, and the
// switches it refuses before anything is read.
TEST(ExplainProgram, ExitStatusesAndRefusedSwitches) {
  ScratchDir dir;
  // The host lives one level below the directory the program is started in, so it is found only if
  // -C is obeyed, and the snapshots of the parent also catch a file dropped beside it.
  std::filesystem::create_directory(dir / "host");
  fixture::write_host(dir / "host", fixture::parse_host(kHost));
  const Files before = snapshot(dir.path());
  // The number is given here as a word of its own with -C after it; the run for message 7 uses the
  // --explain= form with -C before it, so both spellings and both orders are covered.
  const testing::ProgramResult found = testing::run_program(dir.path(), "--explain 107 -C host /V");
  EXPECT_EQ(found.status, kExitOk) << found.err;
  EXPECT_EQ(found.out.rfind("twinex --explain 107: what a run with /V", 0), 0u) << found.out;
  // The leading line feed ties the match to the start of a line.
  EXPECT_NE(found.out.find("\nverdict: reported, held: "), std::string::npos) << found.out;
  const testing::ProgramResult missing = testing::run_program(dir.path(), "-C host --explain=7");
  EXPECT_EQ(missing.status, kExitNoSuchMessage);
  EXPECT_EQ(missing.out, "twinex: message 7 is not in the index \"MAIL.DAT\" (15 whole records)\n");
  // The command is otherwise the same as the one that succeeds above, so -n and --wait are what is
  // refused. Empty standard output shows that no part of an explanation was printed first.
  for (const char* args : {"--explain 107 -C host -n", "--explain 107 -C host --wait 1"}) {
    const testing::ProgramResult refused = testing::run_program(dir.path(), args);
    EXPECT_EQ(refused.status, kExitUsage) << args;
    EXPECT_EQ(refused.out, "") << args;
  }
  EXPECT_EQ(snapshot(dir.path()), before);
}

// ---- against real runs ----------------------------------------------------------------------

// A host made at random: some 30 bulletins of few keys, so that duplicates abound, among the
// history's lines, some of them the bulletins' own; records passed over by status, type and
// addresses; a checkpoint somewhere among the numbers (or none) and a history near its rotation.
struct RandomHost {
  // The host in the line format of kHost, one "file", "checkpoint" or "msg" to a line; it doubles
  // as the trace text when a comparison fails.
  std::string description;
  std::string newest_history;  // TWINEX.D5, written beside the description's files
  std::vector<long> numbers;   // of records 2, 3, ..., in file order
};

// Everything is drawn from one generator, so a seed gives the same host again on the same build.
// The distributions, and the order of several draws within one expression, are not fixed by the
// language, so another compiler or library may give other hosts. Adding or moving a draw changes
// all that follow it for every seed.
RandomHost random_host(unsigned seed) {
  RandomHost made;
  std::vector<long>& numbers = made.numbers;
  std::mt19937 rng(seed);
  // The list must not be empty: size() - 1 would wrap round and the index would run outside it.
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  // Draws 0 to 99, so chance(20) is true for the twenty values 0 to 19.
  const auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
  };
  // N0CALL is in this list and in the next, so some messages go from the operator to the operator
  // and are passed over.
  const std::vector<std::string> to = {"ALL", "WW", "N0CALL"};
  const std::vector<std::string> from = {"W1AW", "K1ABC", "N0CALL"};
  // "NET" begins "NET 2", so a stored "NET 2" line counts as a hit for a "NET" message with the
  // same addresses, but not the other way round. TEST and SWAP MEET are there to meet the NOTA.DUP
  // and NOHOLD.DUP entries below.
  const std::vector<std::string> subjects = {"NET", "NET 2", "SWAP MEET", "TEST", "FIELD DAY"};
  std::string host = "file NOTA.DUP TEST\nfile NOHOLD.DUP SWAP\nfile NOTYPE.DUP P\n";
  const long first = 100;
  const int count = 30;
  // One host in five gets no checkpoint line. The others get one from 97 to 112 while the messages
  // are 100 to 129, so it may lie below them all or leave only 113 to 129 above it.
  if (!chance(20)) {
    host += "checkpoint  " +
            std::to_string(first + std::uniform_int_distribution<int>(-3, 12)(rng)) + "\n";
  }
  for (int i = 0; i < count; ++i) numbers.push_back(first + i);
  // The host numbers its messages as they come, but an edit or a forward can move one.
  for (int i = 0; i < 3; ++i) {
    // Swapping keeps every number present exactly once, which the maps keyed by number in the
    // comparison rely on. A low number moved towards the end can stop the walk early: with
    // checkpoint 105 and 103 in the last record, the records before it are not reached. Both draws
    // may give the same place, and then nothing moves.
    std::swap(numbers[std::uniform_int_distribution<std::size_t>(0, count - 1)(rng)],
              numbers[std::uniform_int_distribution<std::size_t>(0, count - 1)(rng)]);
  }
  for (const long n : numbers) {
    std::string msg =
        "msg " + std::to_string(n) + (chance(10) ? " P " : " B ") + pick(to) + " " + pick(from);
    // A status byte A of 40 is above 33, so the message is passed over; the next two draws add the
    // hold marker with and without status byte A 34.
    if (chance(10)) msg += " a=40";
    if (chance(8)) msg += " a=34 hold=199";
    if (chance(8)) msg += " hold=199";
    host += msg + " : " + pick(subjects) + "\n";
  }
  std::string d5;
  // The filler goes in first, so the lines drawn below are added after it and take the history
  // closer to its rotation.
  if (chance(30)) d5 = testing::filler_history(31700, "");
  for (int i = 0; i < 8; ++i) {
    // Numbers of earlier bulletins, and now and then one of the index's own.
    const long n = chance(20)
                       ? numbers[std::uniform_int_distribution<std::size_t>(0, count - 1)(rng)]
                       : 10 + i;
    // The number is either 10 to 17, below those of the index, or one of the index's own, which
    // can make a message look judged by an earlier run.
    const std::string line =
        testing::history_line(n, pick(to) + " < " + pick(from) + " = " + pick(subjects));
    if (chance(50)) {
      d5 += line;
    } else {
      // The last two characters, the line end, are cut off because a line of the description ends
      // in its own line feed. The newest history is kept as raw text instead and needs its line
      // ends.
      host += "file TWINEX.D3 " + line.substr(0, line.size() - 2) + "\n";
    }
  }
  made.description = host;
  made.newest_history = d5;
  return made;
}

// The message numbers whose block the report holds, and the blocks, with LF line ends.
std::map<long, std::string> reported_blocks(const std::string& report) {
  std::map<long, std::string> out;
  const auto blocks = testing::report_blocks(report);
  // With no blocks to read the map stays empty, so a message explained as reported then fails its
  // comparison instead of the helper stopping the test.
  if (!blocks) return out;
  for (const std::string& block : *blocks) {
    // The first "Msg. #" is the block's own heading; those further down belong to the hits.
    // Skipping its six characters leaves the number, and stol stops at the space after it: "Msg.
    // #105 Possible" gives 105.
    const std::size_t at = block.find("Msg. #");
    const long number = std::stol(block.substr(at + 6));
    std::string lf;
    // The explanation prints plain line feeds, so the carriage returns have to go before a block
    // can be searched for in its output.
    for (const char c : block) {
      if (c != '\r') lf.push_back(c);
    }
    out[number] = lf;
  }
  return out;
}

// For each random host and each choice of switches, explains all the messages first, then makes
// the real run on the same files and compares message by message. The order matters: once the run
// has written, the explanations would describe a different state.
TEST(ExplainAgainstRuns, TheVerdictIsTheOneARealRunReaches) {
  long compared = 0;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    const RandomHost made = random_host(seed);
    const std::vector<long>& numbers = made.numbers;
    const std::string& description = made.description;
    ScratchDir dir;
    dir.build_host(description);
    // An empty newest history means that no file is written at all, not that an empty one is made.
    if (!made.newest_history.empty()) dir.write("TWINEX.D5", made.newest_history);
    const Files original = snapshot(dir.path());
    for (const char* tail : {"", "/H", "/V"}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " " + tail + "\n" + description);
      // The run for the previous switches may have changed the index, history, checkpoint and
      // report, so each round starts again from the files as built.
      testing::restore_directory(dir.path(), original);
      std::map<long, Explanation> explained;
      std::map<long, std::string> shown;
      for (const long n : numbers) {
        Machine m;
        explained[n] = explain_message(m.io, n, Text(tail));
        shown[n] = m.screen.emitted();
      }
      // An assertion and not an expectation: had the explanations changed the files, the run below
      // would start from another state and its comparisons would mean nothing.
      ASSERT_EQ(snapshot(dir.path()), original);
      Machine real;
      ASSERT_EQ(real.run(tail), kExitOk) << real.screen.error_lines();
      // A run with nothing to report may leave no TWINEX.OUT; that is read as an empty report.
      const std::map<long, std::string> blocks =
          reported_blocks(testing::file_in(snapshot(dir.path()), "TWINEX.OUT").value_or(""));
      const std::string index_before = *testing::file_in(original, "MAIL.DAT");
      const std::string index_after = dir.read("MAIL.DAT");
      for (std::size_t i = 0; i < numbers.size(); ++i) {
        const long n = numbers[i];
        SCOPED_TRACE("message " + std::to_string(n) + "\n" + shown[n]);
        // Record 1 is the builder's and fills the first kRecordLength bytes, so numbers[0] is
        // record 2 and starts at 1 * kRecordLength, and numbers[29] at 30 * kRecordLength.
        const std::size_t at = (i + 1) * static_cast<std::size_t>(kRecordLength);
        // Holding is judged from the index and not from the report: a record whose bytes differ
        // after the run was held by it. One marked held before keeps its bytes and so counts as
        // not held, which is what the explanation must say of it.
        const bool held =
            index_after.compare(at, static_cast<std::size_t>(kRecordLength), index_before, at,
                                static_cast<std::size_t>(kRecordLength)) != 0;
        EXPECT_EQ(explained[n].status, kExitOk);
        EXPECT_EQ(explained[n].reported, blocks.count(n) == 1);
        EXPECT_EQ(explained[n].held, held);
        // The block it shows is the one the run wrote, word for word.
        if (blocks.count(n) == 1) {
          EXPECT_NE(shown[n].find(blocks.at(n)), std::string::npos) << blocks.at(n);
        }
        ++compared;
      }
    }
  }
  // 12 seeds, 3 choices of switches and 30 messages make 1080 comparisons. The count shows that
  // the loops really ran; change it along with the seeds, the switches or the count in
  // random_host.
  EXPECT_EQ(compared, 12 * 3 * 30);
}

}  // namespace
}  // namespace twinex
