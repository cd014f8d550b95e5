// The host's parameter file, the operator's lists and the run mode, read over a scratch directory.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "config/lists.hpp"
#include "config/parameters.hpp"
#include "fault_injection.hpp"
#include "prim/error.hpp"
#include "run/run.hpp"
#include "run/run_state.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

// Copies the entries in their order and byte for byte, so that a whole list can be compared with a
// vector of expected strings and printed when it differs.
std::vector<std::string> as_strings(const std::vector<Text>& entries) {
  std::vector<std::string> out;
  for (const Text& e : entries) out.emplace_back(e.view());
  return out;
}

// ---- Parameter file -----------------------------------------------------------------------------

struct ParameterCase {
  // Shown as the trace of a failing row, so it should say which rule the row is about.
  const char* what;
  // The file's bytes with their line ends written out, since CR LF, LF, a lone CR or no line end
  // at all is what some rows are about.
  std::string file;
  std::string sign;
  std::string index_path;
  std::string message_directory;
  std::string last_file;  // after the read: PARMS.ZQ, or the key whose value is missing
};

// Reading stops after three recognised lines, and a repeated key uses up one of the three: three
// ZQ_SIGN lines leave MSG_FILE unread and therefore missing. Values read before an error stay in
// place, so each row states all three values even where the read fails.
TEST(ParameterFile, ReadsKnownKeysByTheirRules) {
  // Shows that the cut to 60 comes first: three spaces and 60 X are 63 characters, the cut leaves
  // three spaces and 57 X, and dropping the spaces leaves 57. Trimming first would have kept all
  // 60.
  const std::string sixty_x(60, 'X');
  // The same order at the other end: 58 A, two spaces and BBBB are 64 characters, the cut leaves
  // 58 A and two spaces, and the spaces then go. Trimming before the cut would have left those two
  // spaces on the value.
  const std::string fifty_eight_a(58, 'A');
  // The name left in file_in_use when a required value is empty. The sign is looked at before the
  // index, so a file with neither, such as the empty one, names ZQ_SIGN. An empty MSG_DIR is no
  // error.
  const std::string no_sign = "ZQ_SIGN in PARMS.ZQ";
  const std::string no_index = "MSG_FILE in PARMS.ZQ";
  const std::vector<ParameterCase> cases = {
      {"leading spaces and lower case",
       "  zq_sign = n0call \r\n   msg_file = c:\\host\\mail.dat\r\nmsg_dir=mail\r\n", "N0CALL",
       "C:\\HOST\\MAIL.DAT", "MAIL", "PARMS.ZQ"},
      {"a line without = gives the whole upper-cased line", "zq_sign n0call  \r\nMSG_FILE=M\r\n",
       "ZQ_SIGN N0CALL", "M", "", "PARMS.ZQ"},
      {"only spaces are removed in front of the key", "\tZQ_SIGN=W1AW\r\nMSG_FILE=MAIL.DAT\r\n", "",
       "MAIL.DAT", "", no_sign},
      {"the value is cut to 60 before leading spaces go", "ZQ_SIGN=   " + sixty_x + "\r\n",
       std::string(57, 'X'), "", "", no_index},
      {"the value is cut to 60 before trailing spaces go",
       "MSG_FILE=" + fifty_eight_a + "  BBBB\r\nZQ_SIGN=S\r\n", "S", fifty_eight_a, "", "PARMS.ZQ"},
      {"three ZQ_SIGN lines end the read before MSG_FILE",
       "ZQ_SIGN=A\r\nZQ_SIGN=B\r\nZQ_SIGN=C\r\nMSG_FILE=MAIL.DAT\r\nMSG_DIR=MAIL\r\n", "C", "", "",
       no_index},
      {"lines after the third recognised line are not read",
       "ZQ_SIGN=A\r\nMSG_FILE=B\r\nMSG_DIR=C\r\nZQ_SIGN=D\r\nMSG_FILE=E\r\n", "A", "B", "C",
       "PARMS.ZQ"},
      {"a repeated key overwrites and counts",
       "ZQ_SIGN=A\r\nZQ_SIGN=B\r\nMSG_FILE=X\r\nMSG_DIR=Y\r\n", "B", "X", "", "PARMS.ZQ"},
      {"other lines are ignored and do not count",
       "; host setup\r\nFOO=1\r\nZQ_SIGN=A\r\n\r\nBAR\r\nMSG_FILE=B\r\nMSG_DIR=C\r\n", "A", "B",
       "C", "PARMS.ZQ"},
      {"a line that starts with a key is that key",
       "ZQ_SIGNAL=W1AW\r\nMSG_FILES=X.DAT\r\nMSG_DIRS=Y\r\n", "W1AW", "X.DAT", "Y", "PARMS.ZQ"},
      {"a shorter word is no key", "ZQ_SIG=A\r\nMSG_FIL=B\r\nMSG_DI=C\r\n", "", "", "", no_sign},
      {"the value starts after the first =", "MSG_FILE=A=B\r\nZQ_SIGN = \r\n", "", "A=B", "",
       no_sign},
      {"an empty file leaves every value empty", "", "", "", "", no_sign},
      {"Ctrl-Z ends the file", "ZQ_SIGN=A\r\n\x1AMSG_FILE=B\r\n", "A", "", "", no_index},
      {"the last line needs no line break", "ZQ_SIGN=A\r\nMSG_FILE=b.dat", "A", "B.DAT", "",
       "PARMS.ZQ"},
      {"a line feed alone ends a line, as an editor on Linux writes them",
       "ZQ_SIGN=A\nMSG_FILE=B\nMSG_DIR=C\n", "A", "B", "C", "PARMS.ZQ"},
      {"CR LF, LF and CR mixed", "ZQ_SIGN=A\r\nMSG_FILE=B\nMSG_DIR=C\r", "A", "B", "C", "PARMS.ZQ"},
      // What an editor on Windows adds: a byte order mark at the start, tabs around a value.
      {"a byte order mark at the start of the file is skipped",
       "\xEF\xBB\xBFZQ_SIGN=W9XYZ\r\nMSG_FILE=MAIL.DAT\r\n", "W9XYZ", "MAIL.DAT", "", "PARMS.ZQ"},
      {"a byte order mark on a later line is no part of the file's start",
       "ZQ_SIGN=W9XYZ\r\n\xEF\xBB\xBFMSG_FILE=MAIL.DAT\r\n", "W9XYZ", "", "", no_index},
      {"tabs around a value go as spaces do",
       "ZQ_SIGN=W9XYZ\t\r\nMSG_FILE=\t C:\\BBS\\MAIL.DAT\t \r\nMSG_DIR= \tMAIL\t\r\n", "W9XYZ",
       "C:\\BBS\\MAIL.DAT", "MAIL", "PARMS.ZQ"},
      {"a tab inside a value stays", "ZQ_SIGN=W9\tXYZ\r\nMSG_FILE=M\r\n", "W9\tXYZ", "M", "",
       "PARMS.ZQ"},
  };
  // One directory serves all rows, each writing its own PARMS.ZQ; the machine and the Parameters
  // are made anew inside the loop, so no value is carried from one row to the next.
  testing::ScratchDir dir;
  for (const ParameterCase& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("PARMS.ZQ", c.file);
    testing::Machine m;
    Parameters read;
    // The error is turned into its number so that the row can go on to check what had been read by
    // then; 0 stands for a read that raised nothing.
    const int number = testing::raised([&] { read_parameters(m.io, read); });
    // A missing value raises the same number as a missing file. Only the name checked at the end
    // of the row tells the two apart.
    EXPECT_EQ(number, c.last_file == "PARMS.ZQ" ? 0 : err::kFileNotFound);
    EXPECT_EQ(read.sign.str(), c.sign);
    EXPECT_EQ(read.index_path.str(), c.index_path);
    EXPECT_EQ(read.message_directory.str(), c.message_directory);
    EXPECT_EQ(m.io.file_in_use.name().str(), c.last_file);
  }
}

TEST(ParameterFile, MissingFileFailsNamingIt) {
  testing::ScratchDir dir;
  testing::Machine m;
  Parameters read;
  // Starts from another file's name, so that the last check can pass only if read_parameters set
  // PARMS.ZQ itself before it failed.
  m.io.file_in_use.set(Text("LAST.DUP"));
  try {
    read_parameters(m.io, read);
    // Reached only when nothing was thrown; without it a read that quietly accepts a missing file
    // would pass the number check by skipping it.
    FAIL() << "a missing PARMS.ZQ must fail";
  } catch (const RunError& e) {
    EXPECT_EQ(e.number(), err::kFileNotFound);
  }
  EXPECT_EQ(m.io.file_in_use.name().str(), "PARMS.ZQ");
}

// A run without a call sign or an index stops while it starts, naming the key, and writes nothing.
TEST(ParameterFile, MissingSignOrIndexStopsTheRunNamingTheKey) {
  // The first row has an index line, but the three sign lines before it end the read. In the last
  // one the value is nothing but spaces, which are trimmed away, so it counts as missing.
  const struct {
    const char* parameters;
    const char* shown;
  } cases[] = {
      {"ZQ_SIGN=A\r\nZQ_SIGN=B\r\nZQ_SIGN=N0CALL\r\nMSG_FILE=MAIL.DAT\r\n", "MSG_FILE in PARMS.ZQ"},
      {"MSG_FILE=MAIL.DAT\r\n", "ZQ_SIGN in PARMS.ZQ"},
      {"ZQ_SIGN=\r\nMSG_FILE=\r\n", "ZQ_SIGN in PARMS.ZQ"},
      {"ZQ_SIGN=N0CALL\r\nMSG_FILE=   \r\n", "MSG_FILE in PARMS.ZQ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameters);
    testing::ScratchDir dir;
    dir.build_host("msg 10 B ALL W1AW : WEATHER NET\n");
    // Written after build_host, so that the row's text is the parameter file the run finds,
    // whatever the host was built with.
    dir.write("PARMS.ZQ", c.parameters);
    dir.write("LAST.DUP", " 5\r\n");
    testing::Machine m;
    EXPECT_EQ(m.run(), 1);
    EXPECT_EQ(testing::couldnt_find_name(m.screen), c.shown);
    // The checkpoint must keep its exact bytes, and neither the history nor the report may have
    // been created: the run has to stop before its first write.
    EXPECT_EQ(dir.read("LAST.DUP"), " 5\r\n");
    EXPECT_FALSE(dir.has("TWINEX.D5"));
    EXPECT_FALSE(dir.has("TWINEX.OUT"));
  }
}

// ---- Type exclusion text ------------------------------------------------------------------------

TEST(TypeExclusion, TakesTheFirstLineThatIsNotEmptyUpperCased) {
  struct Case {
    const char* what;
    std::string file;
    std::string expected;
  };
  // Only a line with no characters counts as empty, so a single space ends the search and is the
  // result. A byte order mark is taken off before that test: a first line holding just the mark is
  // empty, and the next line is used.
  const std::vector<Case> cases = {
      {"two empty lines, then pt", "\r\n\r\npt\r\n", "PT"},
      {"only the first non-empty line is read", "tp\r\nb\r\n", "TP"},
      {"an empty file excludes nothing", "", ""},
      {"only empty lines give the last one, empty", "\r\n\r\n", ""},
      {"a line of one space is not empty", " \r\nB\r\n", " "},
      {"spaces are kept", " p \r\n", " P "},
      {"without a line break", "b", "B"},
      {"lines ended by LF alone, as echo writes them", "\npt\n", "PT"},
      {"a byte order mark at the start is skipped", "\xEF\xBB\xBFpt\r\n", "PT"},
      {"a byte order mark alone on the first line is an empty line", "\xEF\xBB\xBF\r\npt\r\n",
       "PT"},
  };
  testing::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("NOTYPE.DUP", c.file);
    testing::Machine m;
    // Unlike the entries of the other two lists, this text is upper-cased; its spaces stay in
    // both.
    EXPECT_EQ(read_type_exclusion(m.io).value().str(), c.expected);
    EXPECT_EQ(m.io.file_in_use.name().str(), "NOTYPE.DUP");
  }
}

// ---- Subject exemption and no-hold lists --------------------------------------------------------

TEST(ExemptionList, KeepsLinesAboveOneSpaceExactlyAsRead) {
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> expected;
  };
  // A line is kept when it sorts after a single space. " " is equal and goes, "  " is longer and
  // stays, a tab (0x09) sorts below and goes, "!" (0x21) sorts above and stays. The mark on a
  // later line starts with 0xEF, which counts as above a space, so that line is kept with the mark
  // in it.
  const std::vector<Case> cases = {
      {"an empty file", "", {}},
      {"blank lines are skipped", "\r\n\r\nFOR SALE\r\n\r\n", {"FOR SALE"}},
      {"one space is skipped, two spaces are kept", " \r\n  \r\nX\r\n", {"  ", "X"}},
      {"lines starting below a space are skipped", "\tTAB\r\n\x01X\r\n!\r\n", {"!"}},
      {"entries keep their spaces and case",
       " for sale \r\n  WANTED\r\nQST  \r\n",
       {" for sale ", "  WANTED", "QST  "}},
      {"the last line needs no line break", "A\r\nB", {"A", "B"}},
      {"lines ended by LF alone, as echo writes them", "KEPS\n\nFOR SALE\n", {"KEPS", "FOR SALE"}},
      {"a byte order mark at the start of the file is skipped",
       "\xEF\xBB\xBFKEPS\r\nSALE\r\n",
       {"KEPS", "SALE"}},
      {"a byte order mark on its own first line leaves nothing",
       "\xEF\xBB\xBF\r\nKEPS\r\n",
       {"KEPS"}},
      {"a byte order mark on a later line is kept",
       "KEPS\r\n\xEF\xBB\xBFSALE\r\n",
       {"KEPS", "\xEF\xBB\xBFSALE"}},
  };
  testing::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("NOTA.DUP", c.file);
    testing::Machine m;
    EXPECT_EQ(as_strings(read_list(m.io, Text("NOTA.DUP"))), c.expected);
    EXPECT_EQ(m.io.file_in_use.name().str(), "NOTA.DUP");
  }
}

// A list saved by an editor that puts a byte order mark in front: its first entry still matches,
// so the bulletin it keeps from holding is not held.
TEST(ExemptionList, AByteOrderMarkKeepsNoEntryFromMatching) {
  // The two lists work at different points, so the same file is tried as each: NOTA.DUP takes the
  // subject out of the duplicate check, NOHOLD.DUP only keeps a reported duplicate from being
  // held.
  for (const char* list : {"NOHOLD.DUP", "NOTA.DUP"}) {
    SCOPED_TRACE(list);
    testing::ScratchDir dir;
    // Two bulletins with the same sender and subject, so that a /V run has a duplicate to hold
    // unless the entry SWAP is found in SWAP MEET.
    dir.build_host("msg 10 B ALL W1AW : SWAP MEET\nmsg 11 B ALL W1AW : SWAP MEET\n");
    dir.write(list, "\xEF\xBB\xBFSWAP\r\n");
    // Taken before the run; a hold changes a message's status in this index, so equal bytes
    // afterwards mean nothing was held.
    const std::string index = dir.read("MAIL.DAT");
    testing::Machine m;
    ASSERT_EQ(m.run("/V"), 0);
    EXPECT_EQ(dir.read("MAIL.DAT"), index) << "held";
    // An exempt subject leaves nothing to report, so there is no report file; a no-hold subject is
    // still reported, with the entry that matched. A mark left on the entry would fail both.
    if (std::string(list) == "NOTA.DUP") {
      EXPECT_FALSE(dir.has("TWINEX.OUT"));
    } else {
      EXPECT_NE(dir.read("TWINEX.OUT").find("** NOT HELD **, Found { SWAP } in Nohold.dup"),
                std::string::npos);
    }
  }
}

TEST(ExemptionList, HoldsAtMost49Entries) {
  testing::ScratchDir dir;
  // If these two lines took places, the list would end at SUBJECT 47 instead of SUBJECT 49.
  std::string file = "\r\n \r\n";  // skipped lines do not use up places
  std::vector<std::string> first49;
  for (int i = 1; i <= 60; ++i) {
    const std::string line = "SUBJECT " + std::to_string(i);
    file += line + "\r\n";
    // Sixty entries are written but only the first kMaxListEntries expected: the surplus is
    // dropped without an error, and the earliest lines win.
    if (i <= kMaxListEntries) first49.push_back(line);
  }
  dir.write("NOHOLD.DUP", file);
  testing::Machine m;
  EXPECT_EQ(as_strings(read_list(m.io, Text("NOHOLD.DUP"))), first49);
}

TEST(ExemptionList, LoadListsFillsEachListFromItsFile) {
  testing::ScratchDir dir;
  dir.write("NOTYPE.DUP", "pt\r\n");
  dir.write("NOTA.DUP", "QST\r\n");
  dir.write("NOHOLD.DUP", "WX\r\nNET \r\n");
  testing::Machine m;
  RunState st;
  // Fills all three fields of the run state in one call. The different texts show that no list
  // lands in another's place, and "NET " that an entry's trailing space survives.
  take_lists(st, m.io);
  EXPECT_EQ(st.type_exclusion.str(), "PT");
  EXPECT_EQ(as_strings(st.subject_exemptions), std::vector<std::string>{"QST"});
  EXPECT_EQ(as_strings(st.no_hold), (std::vector<std::string>{"WX", "NET "}));
  // NOHOLD.DUP is the last of the three to be read, so its name is the one left behind.
  EXPECT_EQ(m.io.file_in_use.name().str(), "NOHOLD.DUP");
}

// A list that is not there gives its default, whatever the others hold: NOTYPE.DUP one space,
// which no message type matches; NOTA.DUP and NOHOLD.DUP no entries.
TEST(ExemptionList, MissingListGivesItsDefault) {
  struct Case {
    std::vector<std::string> missing;
    std::string type_exclusion;
    std::vector<std::string> exemptions;
    std::vector<std::string> no_hold;
  };
  const std::vector<Case> cases = {
      {{"NOTYPE.DUP"}, " ", {"QST"}, {"WX"}},
      {{"NOTA.DUP"}, "PT", {}, {"WX"}},
      {{"NOHOLD.DUP"}, "PT", {"QST"}, {}},
      {{"NOTYPE.DUP", "NOTA.DUP", "NOHOLD.DUP"}, " ", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing.front() + (c.missing.size() > 1 ? " and the others" : ""));
    testing::ScratchDir dir;
    dir.write("NOTYPE.DUP", "pt\r\n");
    dir.write("NOTA.DUP", "QST\r\n");
    dir.write("NOHOLD.DUP", "WX\r\n");
    // All three lists are written first and the row's own then removed, so the lists that remain
    // must still be read as usual.
    for (const std::string& name : c.missing) std::filesystem::remove(dir / name);
    testing::Machine m;
    RunState st;
    // A value that is neither the default nor in a file: the expected " " has to be put there by
    // take_lists and cannot be left over.
    st.type_exclusion = "X";
    take_lists(st, m.io);
    EXPECT_EQ(st.type_exclusion.str(), c.type_exclusion);
    EXPECT_EQ(as_strings(st.subject_exemptions), c.exemptions);
    EXPECT_EQ(as_strings(st.no_hold), c.no_hold);
    // The name is set even when NOHOLD.DUP does not exist, so an absent list still counts as the
    // file last in use.
    EXPECT_EQ(m.io.file_in_use.name().str(), "NOHOLD.DUP");
  }
}

// A list file that cannot be read stops the run naming that file.
TEST(ExemptionList, ReadFailureNamesTheListFile) {
  for (const char* name : {"NOTYPE.DUP", "NOTA.DUP", "NOHOLD.DUP"}) {
    SCOPED_TRACE(name);
    testing::ScratchDir dir;
    dir.build_host("msg 10 B ALL W1AW : WEATHER NET\n");
    dir.write("LAST.DUP", " 5\r\n");
    // All three lists exist, so the failure is one of reading. An absent list would give its
    // default and raise nothing.
    for (const char* list : {"NOTYPE.DUP", "NOTA.DUP", "NOHOLD.DUP"}) dir.write(list, "X\r\n");
    testing::FaultInjectingFileSystem fs;
    // Only reads of the one named file fail, with EIO; the lists before it are read normally, and
    // the name checked below must be this one.
    fs.fail_path(name, testing::FsOp::kPread, EIO);
    testing::Machine m(&fs);
    RunState st;
    EXPECT_THROW(take_lists(st, m.io), RunError);
    EXPECT_EQ(m.io.file_in_use.name().str(), name);

    // A second machine on the same file system, so the fault meets a whole run too: the error has
    // to reach the screen with the list's name, and the run has to end with 1 before it moves the
    // checkpoint or starts a report.
    testing::Machine whole(&fs);
    EXPECT_EQ(whole.run(), 1);
    EXPECT_EQ(testing::couldnt_find_name(whole.screen), name) << testing::screen_text(whole.screen);
    EXPECT_EQ(dir.read("LAST.DUP"), " 5\r\n");
    EXPECT_FALSE(dir.has("TWINEX.OUT"));
  }
}

// ---- Command tail and run mode ------------------------------------------------------------------

TEST(RunMode, SlashWithHOrVAnywhere) {
  // The tail is searched as a whole, not word by word: a slash anywhere together with an H or V
  // anywhere chooses the mode.
  struct Case {
    const char* tail;
    RunMode mode;
  };
  // V wins over H in either order. "/X HELLO" holds because of the H in HELLO, and "h/" although
  // its slash comes last; "HV", "-h -v" and a backslash have no slash and only report.
  const std::vector<Case> cases = {
      {"", RunMode::kReportOnly},         {"/h", RunMode::kHoldByStatusA},
      {"/H", RunMode::kHoldByStatusA},    {"/X HELLO", RunMode::kHoldByStatusA},
      {"h/", RunMode::kHoldByStatusA},    {"/v", RunMode::kHoldByStatusB},
      {"/HV", RunMode::kHoldByStatusB},   {"/VH", RunMode::kHoldByStatusB},
      {"/H /V", RunMode::kHoldByStatusB}, {"/X", RunMode::kReportOnly},
      {"HV", RunMode::kReportOnly},       {"-h -v", RunMode::kReportOnly},
      {"\\H", RunMode::kReportOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    RunState st;
    // Called directly, without parse_command_line, which refuses words such as "/X"; the mode must
    // be right for such tails too.
    take_command_tail(st, Text(c.tail));
    EXPECT_EQ(st.run_mode, c.mode);
  }
}

TEST(RunMode, CommandTailIsKeptUpperCased) {
  RunState st;
  // The byte 0xE4 is no ASCII letter and stays as it is. The mode comes from the slash and the H
  // of "hello", so lower-case input counts as well.
  take_command_tail(st, Text("/x hello \xE4"));
  EXPECT_EQ(st.command_tail.str(), "/X HELLO \xE4");
  EXPECT_EQ(st.run_mode, RunMode::kHoldByStatusA);
}

}  // namespace
}  // namespace twinex
