// The command line: which words are taken, what they ask for, and the command tail a run reads
// its hold switch from. Every other word is refused before any file is touched.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prim/cmdline.hpp"

namespace twinex {
namespace {

using Words = std::vector<std::string_view>;

// Brackets each word so that a failure's trace shows where one ends and the next begins:
// {"--wait", "-1"} gives "[--wait][-1]", a single empty word gives "[]", and an empty list gives
// no text.
std::string shown(const Words& words) {
  std::string s;
  for (const std::string_view w : words) s += "[" + std::string(w) + "]";
  return s;
}

// Checks every field of the parse for each row, so a switch that wrongly turns on another one is
// caught too. The rows also fix which request wins when several are named: help over version, and
// version over --check, whatever the order of the words.
TEST(CommandLineTest, AcceptedWords) {
  // The rows fill these fields by position, and the three flags stand side by side, so a new row
  // with two of them swapped still compiles. tail is the expected text after upper-casing, so "/h"
  // in words is "/H" here.
  const struct {
    Words words;
    Request request;
    std::string tail;
    bool dry_run, quiet, keep_report;
    std::string directory;
  } cases[] = {
      {{}, Request::kRun, "", false, false, false, ""},
      {{"/H"}, Request::kRun, "/H", false, false, false, ""},
      {{"/h"}, Request::kRun, "/H", false, false, false, ""},  // the hold switch, not help
      {{"/v"}, Request::kRun, "/V", false, false, false, ""},
      {{"/HV"}, Request::kRun, "/HV", false, false, false, ""},
      {{"/vh", "/H"}, Request::kRun, "/VH /H", false, false, false, ""},
      {{"-n", "/V"}, Request::kRun, "/V", true, false, false, ""},
      {{"--dry-run", "-q", "--keep-report"}, Request::kRun, "", true, true, true, ""},
      {{"--quiet", "-C", "/srv/bbs", "/V"}, Request::kRun, "/V", false, true, false, "/srv/bbs"},
      {{"-C", "/H"}, Request::kRun, "", false, false, false, "/H"},  // DIR is taken as it is
      {{"--check"}, Request::kCheck, "", false, false, false, ""},
      {{"--check", "-C", "x"}, Request::kCheck, "", false, false, false, "x"},
      {{"--help"}, Request::kHelp, "", false, false, false, ""},
      {{"-h"}, Request::kHelp, "", false, false, false, ""},
      {{"/?"}, Request::kHelp, "", false, false, false, ""},
      {{"/V", "-h"}, Request::kHelp, "/V", false, false, false, ""},
      {{"--version"}, Request::kVersion, "", false, false, false, ""},
      {{"--version", "--help"}, Request::kHelp, "", false, false, false, ""},
      {{"--check", "--version"}, Request::kVersion, "", false, false, false, ""},
      // As getopt reads them: bundled, a value attached, "--" ending the options.
      {{"-nq", "/V"}, Request::kRun, "/V", true, true, false, ""},
      {{"-qnC", "host"}, Request::kRun, "", true, true, false, "host"},
      {{"-nqChost", "/H"}, Request::kRun, "/H", true, true, false, "host"},
      {{"-C/srv/bbs"}, Request::kRun, "", false, false, false, "/srv/bbs"},
      {{"-C", "-n"}, Request::kRun, "", false, false, false, "-n"},  // a value, not an option
      {{"--", "/V"}, Request::kRun, "/V", false, false, false, ""},
      {{"-n", "--", "/h", "/V"}, Request::kRun, "/H /V", true, false, false, ""},
      {{"-hn"}, Request::kHelp, "", true, false, false, ""},
      // --check uses the directory and a hold switch, to say what that run would do.
      {{"--check", "-Cx", "/V"}, Request::kCheck, "/V", false, false, false, "x"},
      {{"--check", "--help", "-n"}, Request::kHelp, "", true, false, false, ""},
      {{"--init"}, Request::kInit, "", false, false, false, ""},
      {{"-C", "/srv/bbs", "--init", "--dry-run"},
       Request::kInit,
       "",
       true,
       false,
       false,
       "/srv/bbs"},
      {{"--init", "/V", "--help"}, Request::kHelp, "/V", false, false, false, ""},
      {{"--init", "-C", "/H"}, Request::kInit, "", false, false, false, "/H"},
      {{"--init", "-nC/srv/bbs", "--wait=5"}, Request::kInit, "", true, false, false, "/srv/bbs"},
  };
  for (const auto& c : cases) {
    // Names the row in each failure below; the checks are EXPECTs, so one bad row does not hide
    // the rest.
    SCOPED_TRACE(shown(c.words));
    const CommandLine line = parse_command_line(c.words);
    EXPECT_EQ(line.request, c.request);
    EXPECT_EQ(line.command_tail.str(), c.tail);
    EXPECT_EQ(line.dry_run, c.dry_run);
    EXPECT_EQ(line.quiet, c.quiet);
    EXPECT_EQ(line.keep_report, c.keep_report);
    // A parse without -C gives no directory, which is compared here as empty text; such rows leave
    // the last column "".
    EXPECT_EQ(line.directory.value_or(""), c.directory);
    // Help and version rows are held to this as well: an accepted line carries no complaint,
    // whichever request it ends in.
    EXPECT_EQ(line.complaint, "");
  }
}

// A stray word used to be read as part of the command tail: "/srv/bbs" held bulletins.
TEST(CommandLineTest, RefusedWordsAreNamed) {
  // A complaint quotes the word as typed, so "/h" stays in lower case here although the tail would
  // hold "/H". In a bundle only the offending letter is named: "-nq" with --init complains of
  // '-q', because --init does take -n. --check and --init together give the same complaint in
  // either order.
  const struct {
    Words words;
    std::string complaint;
  } cases[] = {
      {{"/srv/bbs"}, "unknown word '/srv/bbs'"},
      {{"/help"}, "unknown word '/help'"},
      {{"/version"}, "unknown word '/version'"},
      {{"/"}, "unknown word '/'"},
      {{"/X"}, "unknown word '/X'"},
      {{"H"}, "unknown word 'H'"},
      {{"-H"}, "unknown word '-H'"},
      {{"/H", "hello"}, "unknown word 'hello'"},
      {{"--help", "x"}, "unknown word 'x'"},
      {{"/H--help"}, "unknown word '/H--help'"},
      {{"--dry-run=yes"}, "option '--dry-run' takes no value"},
      {{"--check=yes"}, "unknown word '--check=yes'"},
      {{""}, "unknown word ''"},
      {{"-"}, "unknown word '-'"},
      {{"-C"}, "option '-C' needs a directory"},
      {{"-nC"}, "option '-C' needs a directory"},
      {{"-nx"}, "unknown option '-x' in '-nx'"},
      {{"-nH"}, "unknown option '-H' in '-nH'"},
      {{"--", "-n"}, "unknown word '-n'"},  // after "--" only hold switches remain
      {{"--", "/?"}, "unknown word '/?'"},
      {{"--wait"}, "option '--wait' needs a number of seconds"},
      // --check changes nothing and waits for nobody: what it does not use is refused.
      {{"--check", "-n"}, "option '--check' does not take '-n'"},
      {{"--check", "--dry-run"}, "option '--check' does not take '--dry-run'"},
      {{"-qn", "--check"}, "option '--check' does not take '-q'"},
      {{"--check", "--keep-report"}, "option '--check' does not take '--keep-report'"},
      {{"--check", "--wait=5"}, "option '--check' does not take '--wait'"},
      {{"--check", "--init"}, "option '--init' does not take '--check'"},
      {{"-nq", "--init"}, "option '--init' does not take '-q'"},
      // The set-up reports and holds nothing and prints one line: a run's switches are refused.
      {{"--init", "/V"}, "option '--init' does not take '/V'"},
      {{"/h", "--init"}, "option '--init' does not take '/h'"},
      {{"--init", "--keep-report"}, "option '--init' does not take '--keep-report'"},
      {{"-q", "--init"}, "option '--init' does not take '-q'"},
      {{"--init", "--check"}, "option '--init' does not take '--check'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.words));
    const CommandLine line = parse_command_line(c.words);
    EXPECT_EQ(line.request, Request::kUsageError);
    // The whole text is compared, so a changed wording in the parser needs its row changed here.
    EXPECT_EQ(line.complaint, c.complaint);
  }
}

// --wait SECONDS and --wait=SECONDS: a whole number of seconds from 0 to a day.
TEST(CommandLineTest, WaitTakesWholeSeconds) {
  // The limit is a day, 24 * 60 * 60 = 86400 seconds, so 86400 is the last number taken and 86401
  // the first refused. The twenty-digit number does not fit in an int64_t and must be refused, not
  // wrapped into some smaller wait. An empty {} in the second column makes an optional without a
  // value.
  const struct {
    Words words;
    std::optional<int64_t> seconds;  // nullopt: refused
  } cases[] = {
      {{"--wait", "0"}, 0},         {{"--wait=0"}, 0},
      {{"--wait", "30", "/V"}, 30}, {{"--wait=86400"}, 86400},
      {{"--wait=86401"}, {}},       {{"--wait", "-1"}, {}},
      {{"--wait", "1.5"}, {}},      {{"--wait="}, {}},
      {{"--wait", "5s"}, {}},       {{"--wait", "99999999999999999999"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.words));
    const CommandLine line = parse_command_line(c.words);
    // Asks whether the row has a number at all, not whether it is above zero: the rows with 0 hold
    // a value and take this branch, since a wait of 0 is accepted.
    if (c.seconds) {
      EXPECT_EQ(line.request, Request::kRun) << line.complaint;
      EXPECT_EQ(line.wait_seconds, c.seconds);
    } else {
      EXPECT_EQ(line.request, Request::kUsageError);
      // rfind with position 0 can match at the start of the text only, so this is a test of how
      // the complaint begins; what follows, such as the refused value, is left open and printed
      // when the check fails.
      EXPECT_EQ(line.complaint.rfind("option '--wait' needs a whole number of seconds", 0), 0u)
          << line.complaint;
    }
  }
  // Without --wait the field stays empty, which a caller can tell apart from an explicit wait of
  // 0.
  EXPECT_EQ(parse_command_line(Words{"/V"}).wait_seconds, std::nullopt);
}

// --explain MSG and --explain=MSG: a message number from 0 to 65535, with -C and a hold switch
// only, since it changes nothing and waits for nobody.
TEST(CommandLineTest, ExplainTakesAMessageNumberAndOnlyWhatItUses) {
  // Both ends of the range are taken, 0 and 65535 (the largest 16-bit number), with the value as a
  // separate word or after "=". The other words may stand before or after --explain.
  const struct {
    Words words;
    long message;
    std::string tail;
    std::string directory;
  } accepted[] = {
      {{"--explain", "4711"}, 4711, "", ""},
      {{"--explain=0"}, 0, "", ""},
      {{"/v", "--explain", "65535", "-C", "/srv/bbs"}, 65535, "/V", "/srv/bbs"},
      {{"-Chost", "--explain=12", "/H"}, 12, "/H", "host"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(shown(c.words));
    const CommandLine line = parse_command_line(c.words);
    EXPECT_EQ(line.request, Request::kExplain) << line.complaint;
    EXPECT_EQ(line.message, c.message);
    EXPECT_EQ(line.command_tail.str(), c.tail);
    EXPECT_EQ(line.directory.value_or(""), c.directory);
  }
  // A missing value and an empty one are different complaints: "--explain" alone asks for a
  // number, while "--explain=" quotes the empty value as ''. Beside --check or --init the
  // complaint names that option as the one that does not take --explain.
  const struct {
    Words words;
    std::string complaint;
  } refused[] = {
      {{"--explain"}, "option '--explain' needs a message number"},
      {{"--explain", "65536"},
       "option '--explain' needs a message number from 0 to 65535, not '65536'"},
      {{"--explain", "-1"}, "option '--explain' needs a message number from 0 to 65535, not '-1'"},
      {{"--explain", "#12"},
       "option '--explain' needs a message number from 0 to 65535, not '#12'"},
      {{"--explain="}, "option '--explain' needs a message number from 0 to 65535, not ''"},
      {{"--explain", "12", "-n"}, "option '--explain' does not take '-n'"},
      {{"-q", "--explain", "12"}, "option '--explain' does not take '-q'"},
      {{"--explain", "12", "--keep-report"}, "option '--explain' does not take '--keep-report'"},
      {{"--explain", "12", "--wait", "5"}, "option '--explain' does not take '--wait'"},
      {{"--explain", "12", "--check"}, "option '--check' does not take '--explain'"},
      {{"--init", "--explain", "12"}, "option '--init' does not take '--explain'"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(shown(c.words));
    const CommandLine line = parse_command_line(c.words);
    EXPECT_EQ(line.request, Request::kUsageError);
    EXPECT_EQ(line.complaint, c.complaint);
  }
  // Help wins over --explain too, although the number given is a good one.
  EXPECT_EQ(parse_command_line(Words{"--explain", "12", "--help"}).request, Request::kHelp);
}

TEST(CommandTailTest, JoinedWithoutLeadingSpacesInUpperCase) {
  // The words are joined with one space and only then lose their leading spaces: {"", "/h"} joins
  // to " /h" and ends as "/H". Spaces and tabs further in stay. The byte 0xE4 comes through
  // unchanged while the z after it becomes Z, so bytes above ASCII are not upper-cased.
  const struct {
    Words words;
    std::string tail;
  } cases[] = {
      {{}, ""},
      {{"/h"}, "/H"},
      {{"/v"}, "/V"},
      {{"  /v", "x"}, "/V X"},
      {{"a b", "c"}, "A B C"},
      {{"", "/h"}, "/H"},
      {{"/h  "}, "/H  "},  // trailing spaces stay
      {{"\xe4z\tq"}, "\xe4Z\tQ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    EXPECT_EQ(command_tail(c.words).str(), c.tail);
  }
}

TEST(CommandTailTest, CutAtTheTextLimit) {
  // Must be longer than kMaxTextLength, or nothing would be cut and the comparison would fail. It
  // is a named string because words holds only a view of it, which needs the characters to live
  // until the call is done.
  const std::string long_word(40000, 'x');
  const Words words = {long_word};
  // An over-long tail is cut without an error, and the part that is kept is upper-cased like a
  // short one.
  EXPECT_EQ(command_tail(words).str(), std::string(kMaxTextLength, 'X'));
}

}  // namespace
}  // namespace twinex
