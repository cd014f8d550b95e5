// The verdict over whole runs: subject exemption, the no-hold list, the hold in the index and the
// count on the end line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fault_injection.hpp"
#include "index/index_record.hpp"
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

// The key lines of write_duplicate_host's run, stored whatever the verdict.
const std::string kStoredLines =
    history_line("100", kNet) + history_line("4712", "ALL < W1AW = WX") +
    history_line("4711", kNet) + history_line("4700", "ALL < K1ABC = SALE");

TEST(Verdict, ExemptDuplicateIsNeitherCountedReportedNorHeld) {
  for (const std::string tail : {"", "/H", "/V"}) {
    for (const bool no_hold_too : {false, true}) {
      SCOPED_TRACE("tail '" + tail + (no_hold_too ? "', on both lists" : "', exempt only"));
      ScratchDir dir;
      write_duplicate_host(dir);
      dir.write("NOTA.DUP", "SALE\r\nNET\r\n");
      if (no_hold_too) dir.write("NOHOLD.DUP", "WX\r\n NET \r\n");
      const std::string index = dir.read("MAIL.DAT");
      Machine m;
      ASSERT_EQ(m.run(tail), 0);
      EXPECT_EQ(dir.read("TWINEX.D5"), kStoredLines);
      expect_end_count(m, 0);
      EXPECT_FALSE(dir.has("TWINEX.OUT"));
      EXPECT_EQ(dir.read("MAIL.DAT"), index);
    }
  }
}

TEST(Verdict, DuplicateIsReportedWithItsNoHoldNoteAndHeldByTheMode) {
  const std::string notice = "** NOTICE ** Found {  NET  } in Nohold.dup\r\n";
  const std::string not_held = "** NOT HELD **, Found {  NET  } in Nohold.dup\r\n";
  struct Case {
    std::string tail;
    bool no_hold;      // NOHOLD.DUP holds " NET "
    std::string note;  // the line under the block's hits
    bool held;
  };
  const Case cases[] = {
      {"", false, "", false},    {"/H", false, "", true},       {"/V", false, "", true},
      {"", true, notice, false}, {"/H", true, not_held, false}, {"/V", true, not_held, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("tail '" + c.tail + (c.no_hold ? "', no-hold list" : "'"));
    ScratchDir dir;
    write_duplicate_host(dir);
    if (c.no_hold) dir.write("NOHOLD.DUP", "WX\r\n NET \r\n");
    const std::string index = dir.read("MAIL.DAT");
    Machine m;
    ASSERT_EQ(m.run(c.tail), 0);
    EXPECT_EQ(dir.read("TWINEX.D5"), kStoredLines);
    expect_end_count(m, 1);
    EXPECT_EQ(dir.read("TWINEX.OUT"),
              testing::kReportHeader +
                  "\r\nMsg. #4711 Possible 1 dupe(s) found by Twinex on 03-01-1994 at 08:05:09 "
                  "with\r\nMsg. #100 " +
                  kNet + "\r\n" + c.note + "\r\n");
    EXPECT_EQ(dir.read("MAIL.DAT") != index, c.held);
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

// A run whose checkpoint went back walks over bulletins an earlier run judged. Their own lines
// (number and key) are in the history: they keep that verdict, and nothing more is counted,
// reported or held, though every copy of them is in the history as well.
std::string sample_host() {
  return fixture::read_file(std::filesystem::path(TWINEX_SOURCE_DIR) / "sample" / "host.txt");
}

TEST(Verdict, BulletinJudgedBeforeGetsNoSecondVerdict) {
  ScratchDir dir;
  dir.build_host(sample_host());
  Machine first;
  ASSERT_EQ(first.run("/V"), 0);
  expect_end_count(first, 10);
  const testing::Files judged = testing::without(testing::snapshot(dir.path()), {"TWINEX.OUT"});

  // LAST.DUP removed, as the troubleshooting of an unreadable one says: the whole index again.
  std::filesystem::remove(dir / "LAST.DUP");
  Machine again;
  ASSERT_EQ(again.run("/V"), 0);
  expect_end_count(again, 0);
  EXPECT_EQ(testing::snapshot(dir.path()), judged);

  // A host crash leaves a record of zero bytes at the index's end: the checkpoint becomes 0.
  const std::string index = dir.read("MAIL.DAT");
  dir.write("MAIL.DAT", index + std::string(kRecord, '\0'));
  Machine zero;
  ASSERT_EQ(zero.run("/V"), 0);
  expect_end_count(zero, 0);
  EXPECT_EQ(dir.read("LAST.DUP"), " 0\r\n");
  // The host then puts its next message in that record: a new copy, judged; the old ones not.
  fixture::Message next;
  next.number = 4713;
  next.to = "ALL";
  next.from = "W1AW";
  next.subject = "WEATHER NET";
  dir.write("MAIL.DAT", index + std::string(fixture::make_record(next).bytes()));
  Machine after;
  ASSERT_EQ(after.run("/V"), 0);
  expect_end_count(after, 1);
  const std::optional<std::vector<std::string>> blocks =
      testing::report_blocks(dir.read("TWINEX.OUT"));
  ASSERT_TRUE(blocks.has_value());
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ(blocks->front().rfind("\r\nMsg. #4713 Possible ", 0), 0u) << blocks->front();
  IndexRecord held = fixture::make_record(next);
  held.set_status_word(256);
  held.set_hold_marker(kHeldMarker);
  EXPECT_EQ(dir.read("MAIL.DAT"), index + std::string(held.bytes()));
  EXPECT_EQ(dir.read("TWINEX.D5"),
            judged.at("TWINEX.D5") + history_line("4713", "ALL < W1AW = WEATHER NET"));
  EXPECT_EQ(dir.read("LAST.DUP"), " 4713\r\n");
}

// ---- The host changes the duplicate's record while the run goes on ------------------------------

// What becomes of the duplicate, record 3, after the host's change.
enum class Outcome { kHeldAt3, kHeldAt2, kToldNotHeld, kLeftAlone };

// The host's change, and what the run must do when it comes before the hold is planned (right
// after the walk read the record) or before it is written (once the journal is in place).
struct HostChange {
  const char* what;
  std::function<void(std::string& index)> change;
  Outcome before_plan;
  Outcome before_write;
};

void set_byte(std::string& index, int record, std::size_t offset, int value) {
  index[record_offset(record) + offset] = static_cast<char>(value);
}

const std::vector<HostChange>& host_changes() {
  using enum Outcome;
  static const std::vector<HostChange> changes = {
      {"nothing", [](std::string&) {}, kHeldAt3, kHeldAt3},
      {"another message at its place",
       [](std::string& index) { set_byte(index, 3, 0, 0x80); },  // Msg. #4736
       kToldNotHeld, kToldNotHeld},
      {"its subject edited", [](std::string& index) { set_byte(index, 3, 143, 1); }, kToldNotHeld,
       kToldNotHeld},
      {"its sender edited", [](std::string& index) { set_byte(index, 3, 61, 'K'); }, kToldNotHeld,
       kToldNotHeld},
      {"killed", [](std::string& index) { set_byte(index, 3, 3, 0x60); }, kToldNotHeld,
       kToldNotHeld},
      // Before the write a marker alone is what a torn hold leaves: the hold is made whole.
      {"marked held", [](std::string& index) { set_byte(index, 3, 142, 199); }, kLeftAlone,
       kHeldAt3},
      {"its status byte B set", [](std::string& index) { set_byte(index, 3, 4, 7); }, kHeldAt3,
       kToldNotHeld},
      // A byte of the host's between the status word and the marker, which a hold writes over.
      {"a byte of its own rewritten", [](std::string& index) { set_byte(index, 3, 100, '#'); },
       kHeldAt3, kToldNotHeld},
      {"removed, the file cut inside its record",
       [](std::string& index) { index.resize(record_offset(3) + 100); }, kToldNotHeld,
       kToldNotHeld},
      {"moved down by a pack", [](std::string& index) { index.erase(record_offset(2), kRecord); },
       kHeldAt2, kHeldAt2},
  };
  return changes;
}

// The index as the host left it, with the hold's bytes where the run is to hold.
std::string expected_index(Outcome outcome, std::string index) {
  const int record = outcome == Outcome::kHeldAt3 ? 3 : 2;
  if (outcome == Outcome::kHeldAt3 || outcome == Outcome::kHeldAt2) {
    set_byte(index, record, 4, 1);  // /V: status byte B
    set_byte(index, record, 142, 199);
  }
  return index;
}

// A hold is made only on the message the walk examined, as the file holds it when the hold is
// planned (right after its verdict) and again when it is written (after the commit): the same
// message number, the same key, still examined, not marked, inside the file; a message the host
// packed further down is held where it is. A duplicate not held for a change of the host's is told
// in its block, and on standard error.
// A change found when the hold is planned is told in the block; one found when it is written,
// after the report is in place, on standard error, naming the message. Either way the count.
void expect_told(bool told, bool at_write, const ScratchDir& dir, const Machine& m) {
  const std::string report = dir.read("TWINEX.OUT");
  const std::string& errors = m.screen.error_lines();
  EXPECT_NE(report.find("Msg. #4711 Possible 1 dupe(s)"), std::string::npos) << report;
  EXPECT_EQ(
      report.find("** NOT HELD **, the message changed during the run\r\n") != std::string::npos,
      told && !at_write)
      << report;
  EXPECT_EQ(errors.find("twinex: Msg. #4711 not held: the message changed during the run\n") !=
                std::string::npos,
            told && at_write)
      << errors;
  EXPECT_EQ(errors.find("twinex: 1 duplicate reported and not held: the message changed during "
                        "the run\n") != std::string::npos,
            told)
      << errors;
}

class HostChangesTheDuplicate : public ::testing::TestWithParam<bool> {};

// Before the plan (after the walk read the index), or before the write (once the journal is in
// place).
TEST_P(HostChangesTheDuplicate, IsHeldOnlyWhereItStillIs) {
  const bool at_write = GetParam();
  for (const HostChange& c : host_changes()) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.build_host(
        "msg 4700 B ALL K1ABC : SALE\n"
        "msg 4711 B ALL W1AW : \n"
        "msg 4712 B ALL K1ABC : WX\n");
    scatter_unread_bytes(dir);
    dir.write("TWINEX.D5", history_line("100", "ALL < W1AW = "));
    std::string changed;
    testing::FaultInjectingFileSystem fs;
    fs.flush_to_disk(false);
    bool done = false;
    fs.on_call([&](const testing::FsCall& call, long) {
      const bool now = at_write ? call.op == testing::FsOp::kRename && call.path == "TWINEX.JN$"
                                : call.op == testing::FsOp::kPread && call.path == "MAIL.DAT" &&
                                      call.bytes >= 2 * kRecord;  // the walk's block
      if (done || !now) return;
      done = true;
      changed = dir.read("MAIL.DAT");
      c.change(changed);
      dir.write("MAIL.DAT", changed);
    });
    Machine m(&fs);
    ASSERT_EQ(m.run("/V"), 0) << m.screen.error_lines();
    ASSERT_TRUE(done);
    const Outcome outcome = at_write ? c.before_write : c.before_plan;
    EXPECT_EQ(dir.read("MAIL.DAT"), expected_index(outcome, changed));
    expect_told(outcome == Outcome::kToldNotHeld, at_write, dir, m);
  }
}

INSTANTIATE_TEST_SUITE_P(PlannedOrWritten, HostChangesTheDuplicate, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& at_write) {
                           return at_write.param ? "BeforeTheWrite" : "BeforeThePlan";
                         });
}  // namespace
}  // namespace twinex

namespace twinex {
namespace {

// The host packs its index while a run holds a record: the file is cut short just as the hold
// reads the record again, part of it gone. Its key and status bytes may all still be there; the
// record is still not written, so the file stays as the pack left it, to the byte.
class PackedAtTheHold final : public testing::OverRealFileSystem {
 public:
  PackedAtTheHold(std::filesystem::path index, int64_t record_at, int64_t cut)
      : index_(std::move(index)), record_at_(record_at), cut_(cut) {}
  int64_t pread(int fd, void* buf, std::size_t n, int64_t offset) override {
    // The walk reads the record first; the hold reads it again, just before it writes.
    if (!packed_ && n == kRecord && offset == record_at_ && ++reads_ == 2) {
      packed_ = true;
      std::filesystem::resize_file(index_, static_cast<std::uintmax_t>(record_at_ + cut_));
    }
    return OverRealFileSystem::pread(fd, buf, n, offset);
  }
  bool packed() const { return packed_; }

 private:
  std::filesystem::path index_;
  int64_t record_at_;
  int64_t cut_;
  bool packed_ = false;
  int reads_ = 0;
};

TEST(Verdict, RecordCutOffByAPackIsNotHeld) {
  // Where the pack cuts the held record: just past its key, past the hold's bytes, one byte short.
  for (const int64_t cut : {148, 200, 271}) {
    for (const char* tail : {"/H", "/V"}) {
      SCOPED_TRACE(std::string(tail) + " cut at " + std::to_string(cut));
      ScratchDir dir;
      dir.build_host("msg 4700 B ALL K1ABC : SALE\nmsg 4711 B ALL W1AW : NET\n");
      dir.write("TWINEX.D5", history_line("100", kNet));
      const std::size_t at = record_offset(3);
      const std::string packed = dir.read("MAIL.DAT").substr(0, at + static_cast<std::size_t>(cut));
      PackedAtTheHold fs(dir / "MAIL.DAT", static_cast<int64_t>(at), cut);
      Machine m(&fs);
      ASSERT_EQ(m.run(tail), 0);
      ASSERT_TRUE(fs.packed());
      EXPECT_EQ(dir.read("MAIL.DAT"), packed);
      // Reported all the same: the verdict was made before the pack.
      expect_end_count(m, 1);
      EXPECT_NE(dir.read("TWINEX.OUT").find("Msg. #4711 Possible 1 dupe(s)"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace twinex

namespace twinex {
namespace {

// The message numbers of a report's blocks, in its order.
std::vector<long> block_numbers(const std::string& report) {
  const auto blocks = testing::report_blocks(report);
  EXPECT_TRUE(blocks.has_value()) << report;
  std::vector<long> numbers;
  for (const std::string& block : blocks.value_or(std::vector<std::string>{})) {
    numbers.push_back(std::stol(block.substr(std::string("\r\nMsg. #").size())));
  }
  return numbers;
}

// A run that holds plans its holds a stretch of the walk at a time, and writes the report blocks
// of that stretch after them: its blocks are those of a run that only reports, in the same order,
// however the held ones and those NOHOLD.DUP keeps from holding are mixed over many stretches.
TEST(Verdict, HeldAndKeptBlocksKeepTheWalksOrderOverManyStretches) {
  ScratchDir dir;
  std::string host;
  constexpr int kBulletins = 1500;
  for (int i = 0; i < kBulletins; ++i) {
    const std::string subject = (i % 7 == 3 ? "WX " : "NET ") + std::to_string(i % 61);
    host += "msg " + std::to_string(1000 + i) + " B ALL W1AW : " + subject + "\n";
  }
  dir.build_host(host);
  dir.write("NOHOLD.DUP", "WX\r\n");
  const testing::Files pristine = testing::snapshot(dir.path());

  Machine reporting;
  ASSERT_EQ(reporting.run(""), 0) << reporting.screen.error_lines();
  const std::vector<long> reported = block_numbers(dir.read("TWINEX.OUT"));
  ASSERT_GT(reported.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(reported.rbegin(), reported.rend()));

  testing::restore_directory(dir.path(), pristine);
  Machine holding;
  ASSERT_EQ(holding.run("/V"), 0) << holding.screen.error_lines();
  const std::string report = dir.read("TWINEX.OUT");
  EXPECT_EQ(block_numbers(report), reported);
  // Every duplicate is held but those NOHOLD.DUP keeps, and each block says which it is.
  long kept = 0;
  for (std::size_t at = report.find("** NOT HELD **, Found { WX }"); at != std::string::npos;
       at = report.find("** NOT HELD **, Found { WX }", at + 1)) {
    ++kept;
  }
  EXPECT_GT(kept, 0);
  const std::string index = dir.read("MAIL.DAT");
  long held = 0;
  for (std::size_t at = kRecord; at + kRecord <= index.size(); at += kRecord) {
    held += static_cast<unsigned char>(index[at + 142]) == 199 ? 1 : 0;
  }
  EXPECT_EQ(held + kept, static_cast<long>(reported.size()));
}

}  // namespace
}  // namespace twinex
