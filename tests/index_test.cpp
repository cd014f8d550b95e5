// The message index: its record, the backward scan over small hosts, and the checkpoint LAST.DUP.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "config/lists.hpp"
#include "config/parameters.hpp"
#include "index/checkpoint.hpp"
#include "index/index_record.hpp"
#include "prim/error.hpp"
#include "run/check.hpp"
#include "run/examine.hpp"
#include "run/run.hpp"
#include "run/run_state.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

using testing::screen_text;

// The record length as a size_t, so that it can be multiplied, compared and passed to substr along
// with string sizes without mixing signed and unsigned values.
constexpr std::size_t kRecord = static_cast<std::size_t>(kRecordLength);

// Cuts at CR LF pairs only, so a lone CR or LF stays inside its line and shows up in a comparison.
// A CR LF at the very end adds no empty line: "a\r\nb\r\n" gives two lines. Text after the last
// pair is kept as a line of its own.
std::vector<std::string> split_lines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(bytes.substr(at));
      break;
    }
    lines.push_back(bytes.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// The message numbers a good run examined, newest first, as its history file records them.
std::vector<std::string> examined(const testing::ScratchDir& dir) {
  std::vector<std::string> numbers;
  // A missing history file gives an empty list, the same as a run that examined nothing, so a case
  // that expects {} does not ask whether the file exists.
  if (!dir.has("TWINEX.D5")) return numbers;
  for (const std::string& line : split_lines(dir.read("TWINEX.D5"))) {
    // The number stands right-aligned in the first five columns and the key follows with no
    // separator, so the cut has to go by column. In "  103ALL < K1ABC" the first digit is at 2 and
    // 5 - 2 = 3 characters are taken: "103". Each line must have a digit within those five
    // columns.
    const std::size_t first = line.find_first_not_of(' ');
    numbers.push_back(line.substr(first, 5 - first));
  }
  return numbers;
}

// "(none)" can never equal a checkpoint line, so a LAST.DUP that was not written fails the
// comparison with a readable text.
std::string checkpoint_of(const testing::ScratchDir& dir) {
  return dir.has("LAST.DUP") ? dir.read("LAST.DUP") : "(none)";
}

// One host and what a run over it must leave. The two results are independent: a record may set
// the checkpoint without being examined, so the checkpoint need not be the first number of the
// examined list.
struct ScanCase {
  const char* what;
  std::string host;
  std::vector<std::string> examined;  // newest first
  std::string checkpoint;             // LAST.DUP after the run
};

// Each case gets its own directory and machine, so no checkpoint or history carries over from the
// case before. With the default tail the run only reports and holds nothing. A failed ASSERT
// leaves this function alone: the remaining cases of the table are skipped, but the calling test
// goes on.
void run_cases(const std::vector<ScanCase>& cases, std::string_view tail = "") {
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScratchDir dir;
    dir.build_host(c.host);
    testing::Machine m;
    ASSERT_EQ(m.run(tail), 0) << screen_text(m.screen);
    EXPECT_EQ(examined(dir), c.examined);
    EXPECT_EQ(checkpoint_of(dir), c.checkpoint);
  }
}

// ---- The record ---------------------------------------------------------------------------------

TEST(IndexRecord, MessageNumberIsUnsigned16Bit) {
  // The low byte is byte 0 of the record and the high byte is byte 1.
  struct Case {
    int low, high;
    float number;
  };
  // 0x12 * 256 + 0x67 = 4608 + 103 = 4711. The rows with a high byte of 0x80 or 0xFF would come
  // out negative if the pair were read as a signed 16-bit number; 32767 and 32768 stand on either
  // side of that border.
  const std::vector<Case> cases = {
      {0x67, 0x12, 4711},  {0xFF, 0xFF, 65535}, {0x00, 0x80, 32768},
      {0xFF, 0x7F, 32767}, {0x00, 0x00, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    std::string bytes(kRecord, '\0');
    // Where char is signed, 0xFF is stored as -1, so the record has to widen its bytes as unsigned
    // to get 255 back.
    bytes[0] = static_cast<char>(c.low);
    bytes[1] = static_cast<char>(c.high);
    EXPECT_EQ(IndexRecord(bytes).message_number(), c.number);
  }
}

// The text of a field is as long as its length byte says, but no longer than the field: 6 bytes
// for each call and 128 for the subject. A length of 7 on "ABCDEF" therefore still gives 6 bytes,
// and nothing is read from the field behind it.
TEST(IndexRecord, CountedFieldsTakeTheLengthByteUpToTheWidth) {
  const std::string subject128(128, 'S');
  struct Case {
    const char* what;
    fixture::Message message;
    std::string to, from, subject;
  };
  // Fills in the three texts only. The length bytes keep the fixture's default, which matches the
  // text, unless a case overrides them below.
  auto msg = [](std::string to, std::string from, std::string subject) {
    fixture::Message m;
    m.to = std::move(to);
    m.from = std::move(from);
    m.subject = std::move(subject);
    return m;
  };
  std::vector<Case> cases = {
      {"lengths as written", msg("ALL", "W1AW", "WEATHER NET"), "ALL", "W1AW", "WEATHER NET"},
      {"a short length cuts the text", msg("ALLxyz", "W1AWAB", "NET 2"), "ALL", "W1", "NET"},
      {"length 0 gives empty text", msg("ALL", "W1AW", "NET"), "", "", ""},
      {"a length over the width gives the whole field", msg("ABCDEF", "W1AWXY", subject128),
       "ABCDEF", "W1AWXY", subject128},
      {"255 takes the zero bytes behind a short text", msg("AB", "CD", "S"),
       std::string("AB\0\0\0\0", 6), std::string("CD\0\0\0\0", 6), "S" + std::string(127, '\0')},
  };
  // The overrides pick their cases by position in the table, so a row added or moved there must be
  // matched here. Row 0 has none, since it checks the default lengths. Here 2 cuts "W1AWAB" to
  // "W1" and 3 cuts "NET 2" to "NET".
  cases[1].message.to_length = 3;
  cases[1].message.from_length = 2;
  cases[1].message.subject_length = 3;
  cases[2].message.to_length = cases[2].message.from_length = cases[2].message.subject_length = 0;
  cases[3].message.to_length = 7;
  cases[3].message.from_length = 255;
  cases[3].message.subject_length = 129;
  cases[4].message.to_length = cases[4].message.from_length = cases[4].message.subject_length = 255;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const IndexRecord r = fixture::make_record(c.message);
    EXPECT_EQ(r.addressee().str(), c.to);
    EXPECT_EQ(r.sender().str(), c.from);
    EXPECT_EQ(r.subject().str(), c.subject);
    // The comparison is between std::strings, so zero bytes inside a field count towards the key
    // and its length. That is why the expected texts with zeros are built with an explicit size.
    EXPECT_EQ(bulletin_key(r).str(), c.to + " < " + c.from + " = " + c.subject);
  }
}

// The key in the history comes from the counted fields, with no trimming.
TEST(IndexScan, KeyIsBuiltFromTheCountedFields) {
  // Follows the key through a whole run into the history file. Message 11 keeps the space after
  // ALL, giving two spaces before "<", and the blanks around its subject. In message 10 the sender
  // has length 0, which leaves two spaces between "<" and "=", and the 127 zero bytes behind S are
  // written out too.
  testing::ScratchDir dir;
  dir.build_host(
      "msg 10 B ALLxyz W1AW tolen=3 fromlen=0 subjlen=255 : S\n"
      "msg 11 B ALL\\x20 W1AW : \\x20 lower case \n");
  testing::Machine m;
  ASSERT_EQ(m.run(), 0);
  EXPECT_EQ(dir.read("TWINEX.D5"),
            "   11ALL  < W1AW =   lower case \r\n"
            "   10ALL <  = S" +
                std::string(127, '\0') + "\r\n");
}

// ---- Which records are examined ----------------------------------------------------------------

TEST(IndexScan, EligibilityRules) {
  // In the first host the single letter p in NOTYPE.DUP excludes both 102 and 103, so types match
  // in either case, while calls do not: n0call is not the operator N0CALL. The list also replaces
  // the default, which lets the space type of 113 through. In the second, a mode /H hold adds one
  // to status byte A and sets the marker, so 33, the highest eligible value, becomes 34; only that
  // pair is taken back in.
  run_cases({
      {"status byte A above 33, operator to operator and excluded types are passed over",
       "file NOTYPE.DUP p\n"
       "msg 101 B ALL W1AW : ROUTINE\n"
       "msg 102 p ALL W1AW : LOWER-CASE TYPE\n"
       "msg 103 P ALL W1AW : UPPER-CASE TYPE\n"
       "msg 104 B N0CALL n0call : LOWER-CASE SENDER\n"
       "msg 105 B n0call N0CALL : LOWER-CASE ADDRESSEE\n"
       "msg 106 B N0CALL N0CALL : OPERATOR TO OPERATOR\n"
       "msg 107 B N0CALL W1AW : TO THE OPERATOR\n"
       "msg 108 B ALL N0CALL : FROM THE OPERATOR\n"
       "msg 109 B ALL W1AW a=33 : STATUS 33\n"
       "msg 110 B ALL W1AW a=34 : STATUS 34\n"
       "msg 111 B ALL W1AW a=255 : STATUS 255\n"
       "msg 112 B ALL W1AW b=255 hold=199 : STATUS B\n"
       "msg 113 \\x20 ALL W1AW : TYPE SPACE\n"
       "msg 114 B N0CALL N0CALL fromlen=5 : SENDER N0CAL\n",
       {"114", "113", "112", "109", "108", "107", "105", "104", "101"},
       " 114\r\n"},
      {"status byte A of 34 with the hold marker is a hold by status byte A: examined again",
       "msg 201 B ALL W1AW a=34 hold=199 : HELD FROM 33\n"
       "msg 202 B ALL W1AW a=34 hold=198 : 34 WITHOUT THE MARKER\n"
       "msg 203 B ALL W1AW a=35 hold=199 : 35 WITH THE MARKER\n"
       "msg 204 B ALL W1AW a=34 b=1 hold=199 : HELD FROM 33, STATUS B SET\n",
       {"204", "201"},
       " 204\r\n"},
      {"the sign is compared with the stored fields byte for byte",
       "sign W1AW\n"
       "msg 5 B W1AW W1AW : OPERATOR TO OPERATOR\n"
       "msg 6 B W1AW\\x20 W1AW tolen=5 : ADDRESSEE WITH A SPACE\n"
       "msg 7 B W1AW w1aw : LOWER-CASE SENDER\n",
       {"7", "6"},
       " 7\r\n"},
  });
}

TEST(IndexScan, TypeExclusionText) {
  // One record for each type of interest, shared by the three rows so that only NOTYPE.DUP
  // differs. An empty file is not the same as no file: it removes the default exclusion of the
  // space type, and message 10 is examined. In the last row lower-case t excludes T, yet message
  // 13 still sets the checkpoint.
  const std::string records =
      "msg 10 \\x20 ALL W1AW : SPACE\n"
      "msg 11 B ALL W1AW : B\n"
      "msg 12 p ALL W1AW : LOWER P\n"
      "msg 13 T ALL W1AW : T\n";
  run_cases({
      {"no NOTYPE.DUP excludes only a type of space", records, {"13", "12", "11"}, " 13\r\n"},
      {"an empty NOTYPE.DUP excludes nothing",
       "file NOTYPE.DUP\n" + records,
       {"13", "12", "11", "10"},
       " 13\r\n"},
      {"every character of the line counts",
       "file NOTYPE.DUP tp\n" + records,
       {"11", "10"},
       " 13\r\n"},
  });
}

// ---- Where the scan stops and what the checkpoint becomes ---------------------------------------

TEST(IndexScan, StopsAtTheFirstPassingRecordNotAboveTheCheckpoint) {
  // The walk goes by position from the end of the file, not by number, so 4720 in front of the
  // stop is never reached. The cases also fix the order of the tests on each record: status byte A
  // first, then the stop, then operator and type. Message 40 with a=34 drops out before it can
  // stop the walk, while operator-to-operator message 50 stops it although it would not be
  // examined.
  run_cases({
      {"older records behind the stop are not read",
       "checkpoint  4711\n"
       "msg 4720 B ALL W1AW : OLDER BUT HIGHER\n"
       "msg 4711 B ALL W1AW : AT THE CHECKPOINT\n"
       "msg 4712 B ALL W1AW : NEW 1\n"
       "msg 4713 B ALL W1AW : NEW 2\n",
       {"4713", "4712"},
       " 4713\r\n"},
      {"status byte A above 33 is passed over even below the checkpoint",
       "checkpoint  50\n"
       "msg 60 B ALL W1AW : BEHIND\n"
       "msg 40 B ALL W1AW a=34 : HELD BELOW\n"
       "msg 70 B ALL W1AW : NEW\n",
       {"70", "60"},
       " 70\r\n"},
      {"a record held by status byte A counts for the stop",
       "checkpoint  50\n"
       "msg 60 B ALL W1AW : BEHIND\n"
       "msg 40 B ALL W1AW a=34 hold=199 : HELD BELOW\n"
       "msg 70 B ALL W1AW : NEW\n",
       {"70"},
       " 70\r\n"},
      {"an operator-to-operator or excluded record at the checkpoint stops too",
       "checkpoint  50\n"
       "msg 60 B ALL W1AW : BEHIND\n"
       "msg 50 B N0CALL N0CALL : OPERATOR\n"
       "msg 70 B ALL W1AW : NEW\n",
       {"70"},
       " 70\r\n"},
  });
}

TEST(IndexScan, FirstPassingRecordSetsTheNewCheckpoint) {
  // The new checkpoint is taken before the record is compared with the old one. In the first host,
  // 50 is not above 100 and ends the walk, yet it is what LAST.DUP holds afterwards. Operator and
  // type are tested later still, so messages 20 and 30 set the checkpoint without being examined.
  run_cases({
      {"even below the old checkpoint, and the scan stops at once",
       "checkpoint  100\n"
       "msg 200 B ALL W1AW : OLDER BUT HIGHER\n"
       "msg 50 B ALL W1AW : LOW\n",
       {},
       " 50\r\n"},
      {"a record with status byte A above 33 does not set it",
       "msg 5 B ALL W1AW : A\n"
       "msg 6 B ALL W1AW : B\n"
       "msg 8 B ALL W1AW a=40 : HELD\n",
       {"6", "5"},
       " 6\r\n"},
      {"an operator-to-operator record sets it",
       "msg 19 B ALL W1AW : A\n"
       "msg 20 B N0CALL N0CALL : OPERATOR\n",
       {"19"},
       " 20\r\n"},
      {"an excluded type sets it",
       "msg 29 B ALL W1AW : A\n"
       "msg 30 \\x20 ALL W1AW : SPACE TYPE\n",
       {"29"},
       " 30\r\n"},
  });
}

TEST(IndexScan, NumbersAbove32767) {
  // The checkpoint is the number of the newest record, not the highest one seen: 40000 is written
  // although 65534 was examined. From 32767, message 65534 is exactly 32767 steps ahead and just
  // counts as above. On a first run 65535 is compared with 2 as a plain number; counted in steps
  // it would be 65533 ahead and end the walk.
  run_cases({
      {"high numbers are above a checkpoint of 32767",
       "checkpoint  32767\n"
       "msg 32767 B ALL W1AW : AT THE CHECKPOINT\n"
       "msg 32768 B ALL W1AW : A\n"
       "msg 65534 B ALL W1AW : B\n"
       "msg 40000 B ALL W1AW : C\n",
       {"40000", "65534", "32768"},
       " 40000\r\n"},
      {"high numbers are above 2 on a first run",
       "msg 32768 B ALL W1AW : A\n"
       "msg 65535 B ALL W1AW : B\n"
       "msg 40000 B ALL W1AW : C\n",
       {"40000", "65535", "32768"},
       " 40000\r\n"},
      {"65535 is the new checkpoint, not -1",
       "msg 10 B ALL W1AW : A\n"
       "msg 65535 B ALL W1AW : B\n",
       {"65535", "10"},
       " 65535\r\n"},
  });
}

// The host numbers its messages in 16 bits and starts again after 65535. A checkpoint that is a
// message number counts a number as above it when it lies 1 to 32767 steps after it.
TEST(IndexScan, MessageNumbersWrapAfter65535) {
  // The steps are number minus checkpoint, plus 65536 if that is negative. From 65533, message 3
  // is 6 steps ahead; from 40000, message 7231 is 32767 ahead and 7232 is 32768, one too many.
  // This also decides the renumbered hosts: 3 is 60827 steps after 4712 and ends the walk, but
  // 25539 after 40000 and is examined.
  run_cases({
      {"the numbers start again after 65535",
       "checkpoint  65533\n"
       "msg 65532 B ALL W1AW : OLD\n"
       "msg 65533 B ALL W1AW : AT THE CHECKPOINT\n"
       "msg 65534 B ALL W1AW : A\n"
       "msg 65535 B ALL W1AW : B\n"
       "msg 1 B ALL W1AW : C\n"
       "msg 2 B ALL W1AW : D\n"
       "msg 3 B ALL W1AW : E\n",
       {"3", "2", "1", "65535", "65534"},
       " 3\r\n"},
      {"from 0 as well",
       "checkpoint  65535\nmsg 65535 B ALL W1AW : AT\nmsg 0 B ALL W1AW : A\n",
       {"0"},
       " 0\r\n"},
      {"the newest just ahead of the checkpoint",
       "checkpoint  4711\nmsg 4711 B ALL W1AW : AT\nmsg 4712 B ALL W1AW : A\n",
       {"4712"},
       " 4712\r\n"},
      {"the newest at the checkpoint",
       "checkpoint  4712\nmsg 4712 B ALL W1AW : AT\n",
       {},
       " 4712\r\n"},
      {"the newest just behind it: nothing examined, the checkpoint goes back to it",
       "checkpoint  4713\nmsg 4711 B ALL W1AW : A\nmsg 4712 B ALL W1AW : B\n",
       {},
       " 4712\r\n"},
      {"32767 steps ahead is above",
       "checkpoint  100\nmsg 32867 B ALL W1AW : A\n",
       {"32867"},
       " 32867\r\n"},
      {"32768 steps ahead is not", "checkpoint  100\nmsg 32868 B ALL W1AW : A\n", {}, " 32868\r\n"},
      {"32767 steps ahead across the wrap",
       "checkpoint  40000\nmsg 7231 B ALL W1AW : A\n",
       {"7231"},
       " 7231\r\n"},
      {"32768 steps ahead across the wrap",
       "checkpoint  40000\nmsg 7232 B ALL W1AW : A\n",
       {},
       " 7232\r\n"},
      // After a purge the host numbers its messages from 1 again. Close behind the checkpoint,
      // the newest is taken as the checkpoint and the next run sees what comes after it;
      // far behind, the new numbers are ahead of it after the wrap and every one is examined.
      {"renumbered from 1, close behind the checkpoint",
       "checkpoint  4712\nmsg 1 B ALL W1AW : A\nmsg 2 B ALL W1AW : B\nmsg 3 B ALL W1AW : C\n",
       {},
       " 3\r\n"},
      {"renumbered from 1, far behind the checkpoint",
       "checkpoint  40000\nmsg 1 B ALL W1AW : A\nmsg 2 B ALL W1AW : B\nmsg 3 B ALL W1AW : C\n",
       {"3", "2", "1"},
       " 3\r\n"},
      {"a first run compares plainly",
       "msg 65535 B ALL W1AW : A\nmsg 1 B ALL W1AW : B\nmsg 3 B ALL W1AW : C\n",
       {"3"},
       " 3\r\n"},
      {"a checkpoint no message can have compares plainly",
       "checkpoint  65533.5\nmsg 65534 B ALL W1AW : A\nmsg 3 B ALL W1AW : B\n",
       {},
       " 3\r\n"},
  });
  // The purged host's next run: the messages after the new checkpoint are examined.
  testing::ScratchDir dir;
  // Starts from the checkpoint of 3 that the "close behind" case left. Message 4 is one step after
  // it and is examined; message 3 ends the walk.
  dir.build_host(
      "checkpoint  3\nmsg 1 B ALL W1AW : A\nmsg 3 B ALL W1AW : C\nmsg 4 B ALL W1AW : D\n");
  testing::Machine m;
  ASSERT_EQ(m.run(), 0) << screen_text(m.screen);
  EXPECT_EQ(examined(dir), std::vector<std::string>{"4"});
}

TEST(IndexScan, CheckpointFileForms) {
  // Messages 0 and 3 are the oldest, so the examined list shows which starting value was read:
  // from 2 the walk takes 3 and stops at 0, and from -5 it takes 0 as well. Message 4712 is the
  // newest in every row, so LAST.DUP ends the same whatever it held before, even with 70000, where
  // nothing is examined.
  const std::string records =
      "msg 0 B ALL W1AW : ZERO\n"
      "msg 3 B ALL W1AW : THREE\n"
      "msg 4711 B ALL W1AW : A\n"
      "msg 4712 B ALL W1AW : B\n";
  run_cases({
      {"no LAST.DUP starts from 2 and creates it", records, {"4712", "4711", "3"}, " 4712\r\n"},
      {"the number form with its leading space",
       "checkpoint  4711\n" + records,
       {"4712"},
       " 4712\r\n"},
      {"without the leading space", "checkpoint 4711\n" + records, {"4712"}, " 4712\r\n"},
      {"only the first line is read, the rest goes",
       "file LAST.DUP  3 and more\nfile LAST.DUP 1\n" + records,
       {"4712", "4711"},
       " 4712\r\n"},
      {"a line feed alone ends the line",
       "file LAST.DUP  4711\\x0a99\n" + records,
       {"4712"},
       " 4712\r\n"},
      {"&HFFFF is 65535: the numbers after it start again from 0",
       "checkpoint &HFFFF\n" + records,
       {"4712", "4711", "3", "0"},
       " 4712\r\n"},
      {"a number no message has is compared plainly",
       "checkpoint  70000\n" + records,
       {},
       " 4712\r\n"},
      {"a negative checkpoint lets message 0 through",
       "checkpoint -5\n" + records,
       {"4712", "4711", "3", "0"},
       " 4712\r\n"},
  });
}

TEST(IndexScan, UnreadableCheckpointStopsTheRunNamingLastDup) {
  struct Case {
    const char* what;
    std::string last_dup;
  };
  // Three ways to yield no number: no line at all, a Ctrl-Z that ends the file before the digits,
  // and a value beyond the range of single precision. None may fall back to the starting value of
  // 2, which is kept for a missing file.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"starting with Ctrl-Z", "\x1A 4711\r\n"},
      {"a number too large for single precision", " 1E+39\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScratchDir dir;
    dir.build_host("msg 10 B ALL W1AW : WEATHER NET\n");
    dir.write("LAST.DUP", c.last_dup);
    const std::string index = dir.read("MAIL.DAT");

    // The reader is called by itself first, to show that it throws and leaves LAST.DUP as the file
    // in use. The whole run below must then print that same name in its "Couldn't find" stop.
    testing::Machine direct;
    EXPECT_THROW(read_checkpoint(direct.io, nullptr), RunError);
    EXPECT_EQ(direct.io.file_in_use.name().str(), "LAST.DUP");
    // Closes what the throw may have left open before a second machine works on the same
    // directory.
    direct.files.close_all();

    testing::Machine m;
    // Status 1 is a stop during the configuration, before the index is walked or the report begun.
    // Hence LAST.DUP and the index must be byte for byte as before, with no history and no report.
    EXPECT_EQ(m.run(), 1);
    const std::string screen = screen_text(m.screen);
    EXPECT_EQ(testing::couldnt_find_name(m.screen), "LAST.DUP") << screen;
    EXPECT_NE(screen.find("SRV>:Twinex processing ended.\n"), std::string::npos) << screen;
    EXPECT_EQ(dir.read("LAST.DUP"), c.last_dup);
    EXPECT_EQ(dir.read("MAIL.DAT"), index);
    EXPECT_FALSE(dir.has("TWINEX.D5"));
    EXPECT_FALSE(dir.has("TWINEX.OUT"));
  }
}

TEST(IndexScan, CheckpointIsReplacedWithNoOtherFileLeft) {
  testing::ScratchDir dir;
  // The old LAST.DUP is much longer than the new " 9\r\n", so writing over it without cutting it
  // off would leave some of the old text behind.
  dir.build_host(
      "file LAST.DUP  7 with a long tail that the new checkpoint must not keep\n"
      "file LAST.DUP second line\n"
      "msg 8 B ALL W1AW : WEATHER NET\n"
      "msg 9 B ALL W1AW : WEATHER NET\n");
  testing::Machine m;
  ASSERT_EQ(m.run(), 0);
  EXPECT_EQ(dir.read("LAST.DUP"), " 9\r\n");
  // The whole directory is compared, not just LAST.DUP, so a helper file left over from replacing
  // the checkpoint would fail the test as well.
  const std::set<std::string> expected = {"PARMS.ZQ", "MAIL.DAT", "LAST.DUP", "TWINEX.D5",
                                          "TWINEX.OUT"};
  std::set<std::string> present;
  for (const auto& [name, bytes] : testing::snapshot(dir.path())) present.insert(name);
  EXPECT_EQ(present, expected);
}

// ---- Index files of unusual length --------------------------------------------------------------

// A partial last record is never read, held or written back, whatever its size.
TEST(IndexScan, PartialLastRecordIsLeftAlone) {
  fixture::Message tail;  // would be examined, and held as a duplicate, if it were read
  tail.number = 50;
  tail.to = "ALL";
  tail.from = "W1AW";
  tail.subject = "NET";
  // The bytes are copied into a string of their own, because the record is a temporary that ends
  // with this statement.
  const std::string tail_record(fixture::make_record(tail).bytes());
  for (const std::size_t partial :
       {std::size_t{1}, std::size_t{135}, std::size_t{136}, std::size_t{137}, kRecord - 1}) {
    SCOPED_TRACE(partial);
    testing::ScratchDir dir;
    dir.build_host(
        "msg 10 B ALL W1AW : NET\n"
        "msg 11 B ALL W1AW : NET\n"
        "msg 12 B ALL W1AW : NET\n");
    const std::string whole = dir.read("MAIL.DAT");
    const std::string index = whole + tail_record.substr(0, partial);
    dir.write("MAIL.DAT", index);
    testing::Machine m;
    // Mode /V, so that the run really writes to the index: a duplicate is held while the partial
    // record lies behind the whole ones.
    ASSERT_EQ(m.run("/V"), 0);
    EXPECT_EQ(examined(dir), (std::vector<std::string>{"12", "11", "10"}));
    EXPECT_EQ(checkpoint_of(dir), " 12\r\n");
    const std::string after = dir.read("MAIL.DAT");
    // The length must be right before the tail is compared: substr throws if it starts beyond the
    // end of a shortened file.
    ASSERT_EQ(after.size(), index.size());
    EXPECT_EQ(after.substr(whole.size()), index.substr(whole.size()));
    // Records 2 and 3 were held; record 4, the newest whole one, was not.
    EXPECT_EQ(after.substr(3 * kRecord, kRecord), whole.substr(3 * kRecord, kRecord));
    // Record n starts at (n - 1) * kRecord, so this is record 3, message 11, held as a duplicate
    // of 12.
    EXPECT_NE(after.substr(2 * kRecord, kRecord), whole.substr(2 * kRecord, kRecord));
  }
}

TEST(IndexScan, IndexOfNoOrOneRecordIsNotScanned) {
  fixture::Message first;  // record 1 is never examined, even when it holds a bulletin
  first.number = 99;
  first.to = "ALL";
  first.from = "W1AW";
  first.subject = "FIRST";
  const std::string record1(fixture::make_record(first).bytes());
  struct Case {
    const char* what;
    std::string index;
    std::string last_dup;  // empty: no LAST.DUP
    std::string expected;
  };
  // With no record to set a new checkpoint, the old value is written back, or 2 if there was no
  // file. It is always written in the number form, which is why "4711" gains its leading space.
  const std::vector<Case> cases = {
      {"empty, no checkpoint", "", "", " 2\r\n"},
      {"empty, checkpoint kept", "", " 4711\r\n", " 4711\r\n"},
      {"one record, no checkpoint", record1, "", " 2\r\n"},
      {"one record, checkpoint rewritten in number form", record1, "4711\r\n", " 4711\r\n"},
      {"one record and a partial one", record1 + std::string(200, 'x'), " 5\r\n", " 5\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScratchDir dir;
    dir.build_host("");
    dir.write("MAIL.DAT", c.index);
    // An empty text here means that the file is left out. It cannot stand for an empty LAST.DUP,
    // which would stop the run.
    if (!c.last_dup.empty()) dir.write("LAST.DUP", c.last_dup);
    testing::Machine m;
    ASSERT_EQ(m.run("/V"), 0);
    EXPECT_EQ(checkpoint_of(dir), c.expected);
    EXPECT_FALSE(dir.has("TWINEX.D5"));
    EXPECT_EQ(dir.read("MAIL.DAT"), c.index);
  }
}

// A typo in MSG_FILE used to create an empty index beside the host's own, and every later run
// reported success having checked nothing.
TEST(IndexScan, MissingIndexIsAnErrorAndIsNeverCreated) {
  testing::ScratchDir dir;
  dir.build_host("checkpoint  7\n");
  // build_host makes an index, so it is taken away afterwards; PARMS.ZQ still names it.
  std::filesystem::remove(dir / "MAIL.DAT");
  testing::Machine m;
  // Status 2 is a failure during the run, not a stop in the configuration, so it is logged in
  // ERROR.LOG. The checkpoint stays at 7, since only a good end replaces it.
  ASSERT_EQ(m.run(), 2);
  EXPECT_FALSE(dir.has("MAIL.DAT"));
  EXPECT_EQ(m.screen.row_text(12), testing::error_row(53, "File NOT found"));
  EXPECT_EQ(dir.read("ERROR.LOG"), testing::log_entry(53, "MAIL.DAT"));
  EXPECT_EQ(dir.read("LAST.DUP"), " 7\r\n");
  EXPECT_FALSE(dir.has("TWINEX.D5"));
  EXPECT_FALSE(dir.has("TWINEX.OUT"));  // the header alone is not left for the host
}

// ---- Progress on the status line ----------------------------------------------------------------

// Each examined number overwrites columns 74 on of row 24, without its sign space and without
// clearing what a longer number left; passed-over records and the stop record show nothing.
TEST(IndexScan, ProgressDigitsAtRow24Column74) {
  testing::ScratchDir dir;
  // Walked from the bottom up: 888 is operator to operator and only sets the checkpoint, 12345 is
  // shown, 99 is written over its first two digits, 7777 is passed over and 3 ends the walk.
  dir.build_host(
      "checkpoint  5\n"
      "msg 3 B ALL W1AW : STOP HERE\n"
      "msg 7777 B ALL W1AW a=34 : PASSED OVER\n"
      "msg 99 B ALL W1AW : SECOND\n"
      "msg 12345 B ALL W1AW : FIRST\n"
      "msg 888 B N0CALL N0CALL : OPERATOR\n");
  testing::Machine m;
  RunState st;
  // The steps of a run are called one by one so that the screen can be read right after the scan.
  // Their order matters: the scan relies on the parameters, checkpoint and lists that the earlier
  // steps put into the shared state.
  show_start(st, m.io);
  const std::string before = m.screen.row_text(24);
  ASSERT_EQ(before.substr(kProgressColumn - 1), std::string(7, ' '));
  take_parameters(st, m.io);
  take_checkpoint(st, m.io);
  take_lists(st, m.io);
  scan_index(st, m.io);
  // 99 over 12345 leaves "99345", and the last two of the seven columns were never written. The
  // cursor then stands two columns on, behind the digits of 99.
  EXPECT_EQ(m.screen.row_text(24), before.substr(0, kProgressColumn - 1) + "99345  ");
  EXPECT_EQ(m.screen.cursor_row(), 24);
  EXPECT_EQ(m.screen.cursor_column(), kProgressColumn + 2);
  EXPECT_EQ(st.walk.new_checkpoint, 888.0F);
}

// ---- The index's size limit ---------------------------------------------------------------------

// An index of kMaxIndexBytes is walked; one byte more fails the run with error 6 before any record
// is read, and --check says why. The files are sparse: no disk space is used for them.
TEST(IndexScan, SizeLimitIsKeptAndCheckSaysSo) {
#ifdef _WIN32
  GTEST_SKIP() << "a file grown on Windows takes its whole size on the disk";
#else
  const std::string limit = std::to_string(kMaxIndexBytes);
  struct Case {
    int64_t size;
    int run_status;
    int check_status;
    std::string check_line;
  };
  // The limit itself is allowed, and one byte more is not, even though it adds no whole record.
  // The grown part of the file reads as zeros, so the newest message is 0.
  const std::vector<Case> cases = {
      {kMaxIndexBytes, 0, 0, "index: 7895160 whole records, newest message 0"},
      {kMaxIndexBytes + 1, 2, 1,
       "index: " + std::to_string(kMaxIndexBytes + 1) + " bytes, above the " + limit +
           " an index may have (a run fails with error 6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    testing::ScratchDir dir;
    dir.build_host("checkpoint  5\n");
    // With a checkpoint of 5, the newest record's number 0 is not above it, so the walk over the
    // largest index ends at its first record and the test stays quick.
    std::filesystem::resize_file(dir / "MAIL.DAT", static_cast<std::uintmax_t>(c.size));
    testing::Machine check;
    // The check comes before the run, because a good run would replace the checkpoint. It has its
    // own machine, so its output is not mixed with the run's.
    EXPECT_EQ(check_configuration(check.io), c.check_status);
    EXPECT_NE(check.screen.emitted().find(c.check_line + "\n"), std::string::npos)
        << check.screen.emitted();
    testing::Machine m;
    EXPECT_EQ(m.run(), c.run_status) << screen_text(m.screen);
    if (c.run_status != 0) {
      EXPECT_EQ(m.screen.row_text(12), testing::error_row(err::kOverflow, "Overflow"));
      EXPECT_EQ(dir.read("LAST.DUP"), " 5\r\n");
    }
  }
#endif
}

}  // namespace
}  // namespace twinex
