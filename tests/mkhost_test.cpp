// The host builder's description and twinex-mkhost: what a bad line says, the bytes good escapes
// and options give, the refusal to build over a host already there, --force, --help and usage.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host_builder.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

using testing::ScratchDir;

// ---- The description ---------------------------------------------------------------------------

TEST(HostDescription, EachBadLineIsNamedWithItsProblemInWords) {
  struct Case {
    const char* what;
    std::string description;
    int line;
    std::string problem;
  };
  // The problem texts are compared whole, so a new item or option in the parser's lists has to be
  // added here too. The numeric cases sit just past their limits: 65536 after 65535, 256 after
  // 255, 272 after 271. Backslashes are doubled for C++, so "NET\\x4G" reaches the parser as
  // NET\x4G.
  const std::vector<Case> cases = {
      {"a number that is no number, lines counted across a comment and a blank line",
       "# a host\n\nmsg x12 B ALL W1AW : NET\n", 3,
       "message number 'x12' is not a number from 0 to 65535"},
      {"a message number past two bytes", "msg 4711 B ALL W1AW : NET\nmsg 65536 B ALL W1AW : NET\n",
       2, "message number '65536' is not a number from 0 to 65535"},
      {"a negative message number", "msg -1 B ALL W1AW : NET\n", 1,
       "message number '-1' is not a number from 0 to 65535"},
      {"an unknown item", "sign N0CALL\r\nmessage 1 B ALL W1AW : NET\r\n", 2,
       "unknown item 'message' (sign, index, msgdir, parms, file, checkpoint, msg, partial)"},
      {"a msg without ' : '", "msg 1 B ALL W1AW: NET\n", 1,
       "msg has no ' : ' before its subject (msg NUMBER TYPE TO FROM [NAME=N ...] : SUBJECT)"},
      {"a msg short of its four fields", "msg 1 B ALL : NET\n", 1,
       "msg needs NUMBER TYPE TO FROM before ' : SUBJECT'"},
      {"a type of two characters", "msg 1 BP ALL W1AW : NET\n", 1,
       "message type 'BP' is not one character"},
      {"an option word without '='", "msg 1 B ALL W1AW a40 : NET\n", 1,
       "'a40' is not an option NAME=N (a, b, hold, tolen, fromlen, subjlen) before ' : '"},
      {"a status byte past 255", "msg 1 B ALL W1AW a=256 : NET\n", 1,
       "status byte A '256' is not a number from 0 to 255"},
      {"a value with something after the number", "msg 1 B ALL W1AW hold=199x : NET\n", 1,
       "hold marker '199x' is not a number from 0 to 255"},
      {"an unknown option", "msg 1 B ALL W1AW c=1 : NET\n", 1,
       "unknown option 'c' (a, b, hold, tolen, fromlen, subjlen)"},
      {"an escape without two hexadecimal digits", "msg 1 B ALL W1AW : NET\\x4G\n", 1,
       "'\\x4G' in 'NET\\x4G' is not a byte: \\xHH takes two hexadecimal digits (\\\\ is a "
       "backslash)"},
      {"an escape cut short by the end of the line", "file NOTA.DUP TEST\\x4\n", 1,
       "'\\x4' in 'TEST\\x4' is not a byte: \\xHH takes two hexadecimal digits (\\\\ is a "
       "backslash)"},
      {"a partial record as long as a whole one", "partial 272\n", 1,
       "partial record length '272' is not a number from 0 to 271"},
      {"a file line without a name", "file\n", 1, "file needs a file NAME"},
      {"an index name followed by more", "index MAIL.DAT OLD\n", 1,
       "index takes only a file name, not 'OLD'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // ADD_FAILURE records an accepted description without leaving the loop, so the later cases
    // still run. Only DescriptionError is caught; another exception type would end the whole test.
    try {
      fixture::parse_host(c.description);
      ADD_FAILURE() << "the description was accepted";
    } catch (const fixture::DescriptionError& e) {
      EXPECT_EQ(e.line(), c.line);
      EXPECT_EQ(e.problem(), c.problem);
      EXPECT_EQ(std::string(e.what()), "line " + std::to_string(c.line) + ": " + c.problem);
    }
  }
}

// One description carries the largest accepted values next to the escapes, so the upper bounds the
// bad-line cases step over are shown here to be allowed.
TEST(HostDescription, EscapesAndOptionsGiveTheBytesTheyName) {
  const fixture::HostDescription host = fixture::parse_host(
      "parms MSG_FILE=C:\\BBS\\MAIL.DAT\n"
      "partial 271\n"
      "msg 65535 \\x50 N0CALL - a=40 b=1 hold=199 subjlen=255 : A\\x5c\\\\B\\x00\\xfF\n");
  ASSERT_EQ(host.messages.size(), 1u);
  const fixture::Message& m = host.messages[0];
  EXPECT_EQ(m.number, 65535);
  // The type was written \x50, four characters, so the escape has to be decoded before the
  // one-character rule is applied.
  EXPECT_EQ(m.type, 'P');
  EXPECT_EQ(m.to, "N0CALL");
  // A lone "-" in a field stands for empty text. The fields are split on blanks, so an empty one
  // could not be written otherwise.
  EXPECT_EQ(m.from, "");
  EXPECT_EQ(m.status_a, 40);
  EXPECT_EQ(m.status_b, 1);
  EXPECT_EQ(m.hold, 199);
  // subjlen sets the stored length by itself: 255 here, although the subject has 6 bytes. Nothing
  // cuts or pads the subject to match.
  EXPECT_EQ(m.subject_length, 255);
  // The parser reads A\x5c\\B\x00\xfF: A, a backslash by number, a backslash by doubling, B, a
  // zero byte, then 255, with hexadecimal digits in either case. The explicit length 6 is needed
  // because a string built from the bare literal would stop at the zero byte.
  EXPECT_EQ(m.subject, std::string("A\\\\B\0\xff", 6));
  // A backslash before anything but x or another backslash is itself, as in a drive path.
  EXPECT_EQ(host.extra_parameters, std::vector<std::string>{"MSG_FILE=C:\\BBS\\MAIL.DAT"});
  EXPECT_EQ(host.partial_bytes, 271);
}

// ---- The command -------------------------------------------------------------------------------

constexpr const char* kHost =
    "file NOTA.DUP TEST\n"
    "msg 4711 B ALL W1AW : WEATHER NET\n"
    "msg 4712 B ALL W1AW : WEATHER NET\n";

// The commands name host.txt and h relative to the scratch directory, so the program has to run
// with that as its working directory. The arguments are one string, with words parted by spaces.
testing::ProgramResult mkhost(const ScratchDir& dir, const std::string& args) {
  return testing::run_binary(TWINEX_MKHOST, dir.path(), args);
}

TEST(MkhostCommand, HelpAndBadCommandLines) {
  ScratchDir dir;
  dir.write("host.txt", kHost);
  const auto help = mkhost(dir, "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: twinex-mkhost [--force] DESCRIPTION DIRECTORY"),
            std::string::npos);
  EXPECT_NE(help.out.find("msg NUMBER TYPE TO FROM"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");

  // No argument, one, three, an unknown long option and an unknown short one; -f is not short for
  // --force. The cases share one scratch directory, so an h left behind by one would fail the
  // later ones as well.
  for (const char* args :
       {"", "host.txt", "host.txt h extra", "--frob host.txt h", "-f host.txt h"}) {
    SCOPED_TRACE(args);
    const auto bad = mkhost(dir, args);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("usage: twinex-mkhost"), std::string::npos) << bad.err;
    EXPECT_FALSE(dir.has("h"));
  }
}

// Status 2 means the command line or the description is wrong; status 1 means the description file
// could not be read, or, in the last test, that the directory was refused.
TEST(MkhostCommand, ABadDescriptionNamesItsFileAndLineAndBuildsNothing) {
  ScratchDir dir;
  dir.write("host.txt", std::string(kHost) + "msg x12 B ALL W1AW : NET\n");
  const auto run = mkhost(dir, "host.txt h");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "host.txt:4: message number 'x12' is not a number from 0 to 65535\n");
  EXPECT_FALSE(dir.has("h"));

  const auto missing = mkhost(dir, "nothing.txt h");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("nothing.txt"), std::string::npos) << missing.err;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// h/ holding these files before the command.
void write_into_h(const ScratchDir& dir, const Entries& files) {
  // With no entries nothing is written and h does not exist, which the "no directory yet" case
  // relies on.
  for (const auto& [name, bytes] : files) dir.write("h/" + name, bytes);
}

TEST(MkhostCommand, BuildsWhereNoHostIsOrOverOneWhenForced) {
  // The names in gone must be spelled exactly as in before, or the file is expected to survive.
  // The removed text starts with a space because it is joined straight onto "operator N0CALL".
  struct Case {
    const char* what;
    Entries before;  // in h/ before the command
    bool force;
    std::vector<std::string> gone;  // besides what the builder writes
    const char* removed;            // what the line says of them
  };
  // MAIL/4711.MSG does not count as a host's file, even though MAIL is the message directory and
  // 4711 is one of the new messages: no --force is needed, and its bytes must stay. The forced
  // case lists eight files, of which seven go and notes.txt stays, hence the 7 in its text.
  const std::vector<Case> cases = {
      {"no directory yet", {}, false, {}, ""},
      {"only files no host uses", {{"notes.txt", "keep"}, {"MAIL/4711.MSG", "x"}}, false, {}, ""},
      {"forced over a used host",
       {{"last.dup", " 4712\r\n"},
        {"TWINEX.D4", "x"},
        {"twinex.d5", "x"},
        {"TWINEX.OUT", "x"},
        {"ERROR.LOG", "x"},
        {"LAST.$$$", "x"},
        {"mail.dat", "x"},
        {"notes.txt", "keep"}},
       true,
       {"last.dup", "TWINEX.D4", "twinex.d5", "TWINEX.OUT", "ERROR.LOG", "LAST.$$$", "mail.dat"},
       " (7 old files removed first)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.write("host.txt", kHost);
    write_into_h(dir, c.before);
    const auto run = mkhost(dir, std::string(c.force ? "--force " : "") + "host.txt h");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              "twinex-mkhost: built a host in h: 2 messages in MAIL.DAT, "
              "operator N0CALL" +
                  std::string(c.removed) + "\n");
    // kHost has no sign or index line, so N0CALL and MAIL.DAT are the builder's defaults.
    EXPECT_EQ(dir.read("h/PARMS.ZQ"), "ZQ_SIGN=N0CALL\r\nMSG_FILE=MAIL.DAT\r\nMSG_DIR=MAIL\r\n");
    EXPECT_EQ(dir.read("h/NOTA.DUP"), "TEST\r\n");
    // Two messages take three records of 272 bytes, 816 in total: the index holds one record more
    // than there are messages.
    EXPECT_EQ(dir.read("h/MAIL.DAT").size(), 3u * 272u);
    const testing::Files after = testing::snapshot(dir / "h");
    for (const auto& [name, bytes] : c.before) {
      const bool removed = std::find(c.gone.begin(), c.gone.end(), name) != c.gone.end();
      // An absent file reads as nullopt, so a single comparison checks both that the listed files
      // are gone and that the others keep their bytes.
      EXPECT_EQ(testing::file_in(after, name),
                removed ? std::nullopt : std::optional<std::string>(bytes))
          << name;
    }
    // The next run starts from the description alone: no old checkpoint or history.
    EXPECT_FALSE(dir.has("h/LAST.DUP"));
    EXPECT_FALSE(dir.has("h/TWINEX.D5"));
  }
}

// A directory that holds any file a host or a run uses is refused without --force: the old host
// is as it was, and nothing new is written beside it.
TEST(MkhostCommand, AHostAlreadyThereIsRefusedUnlessForced) {
  struct Case {
    const char* what;
    Entries before;  // in h/ before the command; the message names the first
  };
  // Names match whatever their case, as last.dup and Twinex.D5 show. Each case holds a single
  // file, so which name the message gives is not in doubt.
  const std::vector<Case> cases = {
      {"an old checkpoint, in lower case", {{"last.dup", " 4712\r\n"}}},
      {"an old history file", {{"Twinex.D5", " 4711ALL < W1AW = WEATHER NET\r\n"}}},
      {"an old index", {{"mail.dat", "x"}}},
      {"an old journal", {{"TWINEX.JNL", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.write("host.txt", kHost);
    write_into_h(dir, c.before);
    const auto before = testing::snapshot(dir / "h");
    const auto run = mkhost(dir, "host.txt h");
    EXPECT_EQ(run.status, 1) << run.err;
    // The message has to quote the name as it is spelled in the directory, "last.dup" and not
    // "LAST.DUP".
    EXPECT_NE(run.err.find("already holds a host's files (" + c.before[0].first + ")"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(testing::snapshot(dir / "h"), before);
  }
}

}  // namespace
}  // namespace twinex
