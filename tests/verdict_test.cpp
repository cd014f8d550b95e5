// The verdict over whole runs: subject exemption, the no-hold list, the hold in the index and the
// count on the end line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace twinex {
namespace {

using testing::expect_end_count;
using testing::history_line;
using testing::Machine;
using testing::ScratchDir;

constexpr std::size_t kRecord = 272;

std::size_t record_offset(int record) {
  return static_cast<std::size_t>(record - 1) * kRecord;
}

// Fills the bytes of every record that the run does not interpret (and the unused ends of the
// text areas) with a pattern, so that a rewrite which does not carry them through shows.
void scatter_unread_bytes(const ScratchDir& dir) {
  std::string index = dir.read("MAIL.DAT");
  for (std::size_t at = kRecord; at + kRecord <= index.size(); at += kRecord) {
    const std::size_t subject_length = static_cast<unsigned char>(index[at + 143]);
    for (std::size_t i = 0; i < kRecord; ++i) {
      const bool unread = (i >= 5 && i < 9) || (i >= 16 && i < 60) || (i >= 67 && i < 142) ||
                          i >= 144 + subject_length;
      if (unread) index[at + i] = static_cast<char>((i * 37 + at / kRecord) % 251 + 1);
    }
  }
  dir.write("MAIL.DAT", index);
}

const std::string kNet = "ALL < W1AW = NET";

// One bulletin with one earlier copy in the history; record 3 is the duplicate.
void write_duplicate_host(const ScratchDir& dir) {
  dir.build_host(
      "msg 4700 B ALL K1ABC : SALE\n"
      "msg 4711 B ALL W1AW a=0 b=5 : NET\n"
      "msg 4712 B ALL W1AW : WX\n");
  scatter_unread_bytes(dir);
  dir.write("TWINEX.D5", history_line("100", kNet));
}

std::string hold_line(const std::string& tail, const std::string& entry) {
  const bool holding = tail.find('/') != std::string::npos;
  return (holding ? "** NOT HELD **, Found { " : "** NOTICE ** Found { ") + entry +
         " } in Nohold.dup\r\n";
}

TEST(Verdict, ExemptionAndNoHoldInEveryMode) {
  struct Lists {
    const char* name;
    bool exempt;
    bool no_hold;
  };
  const Lists lists[] = {{"neither list", false, false},
                         {"exemption list", true, false},
                         {"no-hold list", false, true},
                         {"both lists", true, true}};
  for (const std::string tail : {"", "/H", "/V"}) {
    for (const Lists& l : lists) {
      SCOPED_TRACE("tail '" + tail + "', " + l.name);
      ScratchDir dir;
      write_duplicate_host(dir);
      if (l.exempt) dir.write("NOTA.DUP", "SALE\r\nNET\r\n");
      if (l.no_hold) dir.write("NOHOLD.DUP", "WX\r\n NET \r\n");
      const std::string index = dir.read("MAIL.DAT");
      Machine m;
      ASSERT_EQ(m.run(tail), 0);

      // The key line is stored whatever the verdict.
      EXPECT_EQ(dir.read("TWINEX.D5"),
                history_line("100", kNet) + history_line("4712", "ALL < W1AW = WX") +
                    history_line("4711", kNet) + history_line("4700", "ALL < K1ABC = SALE"));
      if (l.exempt) {
        expect_end_count(m, 0);
        EXPECT_FALSE(dir.has("TWINEX.OUT"));
        EXPECT_EQ(dir.read("MAIL.DAT"), index);
        continue;
      }
      expect_end_count(m, 1);
      ASSERT_TRUE(dir.has("TWINEX.OUT"));
      const std::string report = dir.read("TWINEX.OUT");
      EXPECT_NE(report.find("Msg. #100 " + kNet + "\r\n"), std::string::npos);
      const std::string note = hold_line(tail, " NET ");
      const bool held = !l.no_hold && !tail.empty();
      EXPECT_EQ(report.find(note) != std::string::npos, l.no_hold) << report;
      EXPECT_EQ(report.find("Nohold.dup") != std::string::npos, l.no_hold) << report;
      EXPECT_EQ(dir.read("MAIL.DAT") == index, !held);
    }
  }
}

TEST(Verdict, ListEntriesMatchThePaddedSubject) {
  struct Case {
    const char* entry;
    const char* subject;
    bool exempt;
  };
  for (const Case& c :
       {Case{"TEST", "TESTING 1 2 3", true}, Case{" TEST ", "TESTING 1 2 3", false},
        Case{" TEST ", "TEST", true}, Case{" 2 3 ", "TESTING 1 2 3", true},
        Case{"test", "TEST", false}, Case{"  ", "TEST", false}, Case{"  ", "A  B", true}}) {
    SCOPED_TRACE(std::string("entry '") + c.entry + "', subject '" + c.subject + "'");
    ScratchDir dir;
    dir.build_host(std::string("msg 4711 B ALL W1AW : ") + c.subject + "\n");
    dir.write("TWINEX.D5", history_line("100", std::string("ALL < W1AW = ") + c.subject));
    dir.write("NOTA.DUP", std::string(c.entry) + "\r\n");
    Machine m;
    ASSERT_EQ(m.run(), 0);
    expect_end_count(m, c.exempt ? 0 : 1);
    EXPECT_EQ(dir.has("TWINEX.OUT"), !c.exempt);
  }
}

TEST(Verdict, HoldRewritesStatusBytesAndMarkerOnly) {
  struct Case {
    const char* tail;
    int a;
    int b;
    int held_a;
    int held_b;
  };
  for (const Case& c :
       {Case{"/H", 0, 5, 1, 0}, Case{"/V", 0, 5, 0, 1}, Case{"/H /V", 0, 5, 0, 1},
        Case{"/V/H", 0, 5, 0, 1}, Case{"/H", 33, 5, 34, 0}, Case{"/V", 33, 0, 33, 1}}) {
    SCOPED_TRACE(std::string(c.tail) + " a=" + std::to_string(c.a) + " b=" + std::to_string(c.b));
    ScratchDir dir;
    dir.build_host("msg 4700 B ALL K1ABC : SALE\nmsg 4711 B ALL W1AW a=" + std::to_string(c.a) +
                   " b=" + std::to_string(c.b) + " : NET\nmsg 4712 B ALL W1AW : WX\n");
    scatter_unread_bytes(dir);
    dir.write("TWINEX.D5", history_line("100", kNet));
    const std::string before = dir.read("MAIL.DAT");
    Machine m;
    ASSERT_EQ(m.run(c.tail), 0);
    expect_end_count(m, 1);

    std::string expected = before;
    const std::size_t at = record_offset(3);
    expected[at + 3] = static_cast<char>(c.held_a);
    expected[at + 4] = static_cast<char>(c.held_b);
    expected[at + 142] = static_cast<char>(199);
    const std::string after = dir.read("MAIL.DAT");
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(at, kRecord), expected.substr(at, kRecord));
    EXPECT_EQ(after, expected);
  }
}

TEST(Verdict, RecordHeldBeforeIsReportedButNotRewritten) {
  for (const char* tail : {"/H", "/V"}) {
    SCOPED_TRACE(tail);
    ScratchDir dir;
    dir.build_host("msg 4711 B ALL W1AW a=1 b=5 hold=199 : NET\n");
    scatter_unread_bytes(dir);
    dir.write("TWINEX.D5", history_line("100", kNet));
    const std::string before = dir.read("MAIL.DAT");
    Machine m;
    ASSERT_EQ(m.run(tail), 0);
    EXPECT_EQ(dir.read("MAIL.DAT"), before);
    expect_end_count(m, 1);
    ASSERT_TRUE(dir.has("TWINEX.OUT"));
    EXPECT_NE(dir.read("TWINEX.OUT").find("Msg. #4711 Possible 1 dupe(s)"), std::string::npos);
  }
}

TEST(Verdict, EndLineCountsReportedBulletinsOnly) {
  ScratchDir dir;
  dir.build_host(
      "msg 4711 B ALL W1AW : NET\n"
      "msg 4712 B ALL W1AW : SALE\n"
      "msg 4713 B ALL W1AW : WX\n"
      "msg 4714 B ALL W1AW : NEW\n"
      "msg 4715 B ALL W1AW : SALE\n"
      "msg 4716 B ALL W1AW : NET\n");
  dir.write("TWINEX.D5", history_line("100", kNet) + history_line("101", "ALL < W1AW = SALE") +
                             history_line("102", "ALL < W1AW = WX"));
  dir.write("NOTA.DUP", "SALE\r\n");
  dir.write("NOHOLD.DUP", "WX\r\n");
  Machine m;
  ASSERT_EQ(m.run("/V"), 0);
  // 4716 and 4711 (NET) and 4713 (WX, not held) are reported; both SALE bulletins are exempt.
  expect_end_count(m, 3);
  const std::string report = dir.read("TWINEX.OUT");
  std::vector<std::string> heads;
  for (std::size_t at = report.find("\r\nMsg. #"); at != std::string::npos;
       at = report.find("\r\nMsg. #", at + 1)) {
    const std::size_t end = report.find("\r\n", at + 2);
    const std::string text = report.substr(at + 2, end - at - 2);
    if (text.find(" Possible ") != std::string::npos) heads.push_back(text.substr(0, 10));
  }
  EXPECT_EQ(heads, (std::vector<std::string>{"Msg. #4716", "Msg. #4713", "Msg. #4711"}));
}

}  // namespace
}  // namespace twinex
