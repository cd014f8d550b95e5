// TWINEX.OUT over whole runs: header, block bytes, removal of an empty report, and subjects
// holding bytes that would break the host's message.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support.hpp"

namespace twinex {
namespace {

using testing::file_in;
using testing::history_line;
using testing::Machine;
using testing::ScratchDir;
using testing::snapshot;

// With both copies of the sign this comes to 39 bytes plus twice the sign's length: N0CALL gives
// 51. The lines end in CR LF and an empty line closes the header, so a block's own leading empty
// line comes on top of that.
std::string header(const std::string& sign) {
  return "SP " + sign + " < " + sign + "\r\nTwinex Files found report >\r\n\r\n";
}

// First line of a block. The hits count must equal the number of history lines the test puts under
// it. The date and time are fixed text, so the expected bytes hold only under the clock that
// Machine gives the run.
std::string head(const std::string& number, int hits) {
  return "Msg. #" + number + " Possible " + std::to_string(hits) +
         " dupe(s) found by Twinex on 03-01-1994 at 08:05:09 with\r\n";
}

const std::string kWeather = "ALL < W1AW = WEATHER NET";
const std::string kSale = "ALL < K1ABC = SALE";

TEST(Report, HeaderAndBlocksByteForByte) {
  struct Case {
    const char* tail;
    const char* note;
  };
  // Without an option the note is a NOTICE; /H and /V both turn it into NOT HELD. The two spaces
  // before SALE come from "{ " followed by the entry's own leading space, so that space has to
  // survive the reading of NOHOLD.DUP.
  for (const Case& c : {Case{"", "** NOTICE ** Found {  SALE } in Nohold.dup\r\n"},
                        Case{"/H", "** NOT HELD **, Found {  SALE } in Nohold.dup\r\n"},
                        Case{"/V", "** NOT HELD **, Found {  SALE } in Nohold.dup\r\n"}}) {
    SCOPED_TRACE(c.tail);
    ScratchDir dir;
    dir.build_host(
        "sign DL9XYZ\n"
        "msg 4711 B ALL W1AW : WEATHER NET\n"
        "msg 4712 B ALL K1ABC : SALE\n"
        "msg 4713 B ALL W1AW : NEW\n");
    // The entry for 300 stands between the two weather entries, so 4711 must collect 4690 and 4702
    // from both sides of a key that doesn't match.
    dir.write("TWINEX.D5", history_line("4690", kWeather) + history_line("300", kSale) +
                               history_line("4702", kWeather));
    dir.write("NOHOLD.DUP", " SALE\r\n");
    Machine m;
    ASSERT_EQ(m.run(c.tail), 0);
    // Blocks run from the highest message number down, while the hits inside a block keep history
    // order. 4713 matches nothing and gets no block, and the note appears only under 4712, whose
    // key holds " SALE".
    EXPECT_EQ(dir.read("TWINEX.OUT"), header("DL9XYZ") +                                     //
                                          "\r\n" + head("4712", 1) + "Msg. #300 " + kSale +  //
                                          "\r\n" + c.note + "\r\n" +                         //
                                          "\r\n" + head("4711", 2) +                         //
                                          "Msg. #4690 " + kWeather + "\r\n" +                //
                                          "Msg. #4702 " + kWeather + "\r\n" +                //
                                          "\r\n");
  }
}

// A header of 60 bytes or more (a sign of 11 characters) is no block either: the host never gets
// a message that holds none.
TEST(Report, ReportWithoutBlocksNeverLeft) {
  // These signs give headers of 51, 59 and 61 bytes, so both sides of the 60-byte mark are
  // covered.
  for (const char* sign : {"N0CALL", "AB1CDE-123", "AB1CDEF-123"}) {
    SCOPED_TRACE(sign);
    ScratchDir dir;
    dir.build_host(std::string("sign ") + sign + "\nmsg 4711 B ALL W1AW : NET\n");
    Machine m;
    ASSERT_EQ(m.run(), 0);
    EXPECT_EQ(file_in(snapshot(dir.path()), "TWINEX.OUT"), std::nullopt);
    EXPECT_FALSE(dir.has("TWINEX.$$$"));
    // The checkpoint moves on to 4711 even though the run reported nothing.
    EXPECT_EQ(dir.read("LAST.DUP"), " 4711\r\n");
  }
}

TEST(Report, EachRunReplacesThePreviousReport) {
  std::string old_report = header("N0CALL");
  // Twenty blocks make the old report longer than the new one, so an overwrite in place would
  // leave a tail that the whole-file comparison catches.
  for (int i = 0; i < 20; ++i) old_report += "\r\n" + head("99", 1) + "Msg. #98 OLD\r\n\r\n";
  old_report += "\x1a";
  struct Case {
    const char* what;
    std::string history;                // TWINEX.D5 before the run
    std::optional<std::string> report;  // TWINEX.OUT after it
  };
  const Case cases[] = {
      {"with a duplicate", history_line("4690", kWeather),
       header("N0CALL") + "\r\n" + head("4711", 1) + "Msg. #4690 " + kWeather + "\r\n\r\n"},
      {"without one", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.build_host("msg 4711 B ALL W1AW : WEATHER NET\n");
    dir.write("TWINEX.D5", c.history);
    dir.write("TWINEX.OUT", old_report);
    Machine m;
    ASSERT_EQ(m.run(), 0);
    EXPECT_EQ(file_in(snapshot(dir.path()), "TWINEX.OUT"), c.report);
  }
}

TEST(Report, LineBreakCtrlZAndNulInKeyShownAsQuestionMarks) {
  const std::string crlf_key = std::string("ALL < W1AW = WX\r\nNET");
  const std::string ctrlz_key = std::string("ALL < W1AW = SALE\x1a NOW");
  // The length is given because a plain C string would end at the NUL: 13 characters up to and
  // including the space after "=", then A, NUL and B make 16.
  const std::string nul_key = std::string("ALL < W1AW = A\0B", 16);
  ScratchDir dir;
  // 4713 (the Ctrl-Z) is examined first, so the blocks after it must survive its append.
  dir.build_host(
      "msg 4711 B ALL W1AW : A\\x00B\n"
      "msg 4712 B ALL W1AW : WX\\x0d\\x0aNET\n"
      "msg 4713 B ALL W1AW : SALE\\x1a NOW\n");
  const std::string before =
      history_line("100", crlf_key) + history_line("101", ctrlz_key) + history_line("102", nul_key);
  dir.write("TWINEX.D5", before);
  Machine m;
  ASSERT_EQ(m.run(), 0);
  // Each offending byte becomes one question mark, so CR LF shows as two and the text keeps its
  // length.
  EXPECT_EQ(dir.read("TWINEX.OUT"), header("N0CALL") +                                //
                                        "\r\n" + head("4713", 1) +                    //
                                        "Msg. #101 ALL < W1AW = SALE? NOW\r\n\r\n" +  //
                                        "\r\n" + head("4712", 1) +                    //
                                        "Msg. #100 ALL < W1AW = WX??NET\r\n\r\n" +    //
                                        "\r\n" + head("4711", 1) +                    //
                                        "Msg. #102 ALL < W1AW = A?B\r\n\r\n");
  // The history keeps the bytes as they are.
  const std::string after_first = before + history_line("4713", ctrlz_key) +
                                  history_line("4712", crlf_key) + history_line("4711", nul_key);
  EXPECT_EQ(dir.read("TWINEX.D5"), after_first);

  // The next run appends after the whole file, not at the Ctrl-Z in its last bytes.
  dir.build_host(
      "msg 4711 B ALL W1AW : A\\x00B\n"
      "msg 4712 B ALL W1AW : WX\\x0d\\x0aNET\n"
      "msg 4713 B ALL W1AW : SALE\\x1a NOW\n"
      "msg 4714 B ALL W1AW : SALE\\x1a NOW\n");
  Machine next;
  ASSERT_EQ(next.run(), 0);
  // Only 4714 is appended; the three messages handled by the first run aren't recorded or reported
  // again.
  EXPECT_EQ(dir.read("TWINEX.D5"), after_first + history_line("4714", ctrlz_key));
  // Both hits count for 4714: entry 101 from the initial history and 4713, which the first run
  // appended. The second is found only if the Ctrl-Z bytes stored earlier don't end the reading of
  // the history.
  EXPECT_EQ(dir.read("TWINEX.OUT"), header("N0CALL") + "\r\n" + head("4714", 2) +
                                        "Msg. #101 ALL < W1AW = SALE? NOW\r\n" +
                                        "Msg. #4713 ALL < W1AW = SALE? NOW\r\n\r\n");
}

}  // namespace
}  // namespace twinex
