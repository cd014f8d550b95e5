// The key history over whole runs: what is found in TWINEX.D1..D5, what is appended, the
// rotation, the size limit, and what a run that ends early leaves behind.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dupe/journal.hpp"
#include "fault_injection.hpp"
#include "run/run.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

using testing::expect_end_count;
using testing::FaultInjectingFileSystem;
using testing::Files;
using testing::FsOp;
using testing::history_line;
using testing::kHistoryNames;
using testing::Machine;
using testing::ScratchDir;

const std::string kNet = "ALL < W1AW = NET";
const std::string kSale = "ALL < K1ABC = SALE";

std::string shown(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n' || c == '\x1a' || c == '\0') c = '?';
  }
  return text;
}

// The entries of the report's hit lines for key ("Msg. #" + entry + " " + key), in file order.
std::vector<std::string> hits_in_report(const ScratchDir& dir, const std::string& key) {
  std::vector<std::string> hits;
  if (!dir.has("TWINEX.OUT")) return hits;
  const std::string report = dir.read("TWINEX.OUT");
  const std::string tail = " " + shown(key);
  for (std::size_t at = 0; at < report.size();) {
    std::size_t end = report.find("\r\n", at);
    if (end == std::string::npos) end = report.size();
    const std::string text = report.substr(at, end - at);
    if (text.rfind("Msg. #", 0) == 0 && text.size() > 6 + tail.size() &&
        text.compare(text.size() - tail.size(), tail.size(), tail) == 0) {
      hits.push_back(text.substr(6, text.size() - 6 - tail.size()));
    }
    at = end + 2;
  }
  return hits;
}

// Filler that holds no key: dots ended by CR LF, exactly n bytes.
std::string filler(std::size_t n) {
  return std::string(n - 2, '.') + "\r\n";
}

TEST(History, FirstLineCreatesNewestFileWithRightAlignedNumber) {
  struct Case {
    const char* number;
    const char* stored;
  };
  for (const Case& c :
       {Case{"3", "    3"}, Case{"123", "  123"}, Case{"4711", " 4711"}, Case{"65535", "65535"}}) {
    SCOPED_TRACE(c.number);
    ScratchDir dir;
    dir.build_host(std::string("msg ") + c.number + " B ALL W1AW : NET\n");
    Machine m;
    ASSERT_EQ(m.run(), 0);
    EXPECT_EQ(dir.read("TWINEX.D5"), std::string(c.stored) + kNet + "\r\n");
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(dir.has(kHistoryNames[static_cast<std::size_t>(i)]));
    EXPECT_FALSE(dir.has("TWINEX.OUT"));
    expect_end_count(m, 0);
  }
}

TEST(History, EmptyHistoryFilesGiveNoHits) {
  ScratchDir dir;
  dir.build_host("msg 4711 B ALL W1AW : NET\n");
  dir.write("TWINEX.D5", "");
  dir.write("TWINEX.D2", "");
  Machine m;
  ASSERT_EQ(m.run(), 0);
  EXPECT_EQ(dir.read("TWINEX.D5"), history_line("4711", kNet));
  EXPECT_EQ(dir.read("TWINEX.D2"), "");
  EXPECT_FALSE(dir.has("TWINEX.OUT"));
  expect_end_count(m, 0);
}

TEST(History, HitsListNewestFileFirstAndFileOrderWithin) {
  ScratchDir dir;
  dir.build_host("msg 4711 B ALL W1AW : NET\n");
  const std::string d5 =
      history_line("4690", kNet) + history_line("4695", kSale) + history_line("4702", kNet);
  const std::string d4 = history_line("300", kSale);
  const std::string d2 = history_line("100", kNet) + history_line("150", kNet);
  const std::string d1 = history_line("50", kNet);
  dir.write("TWINEX.D5", d5);
  dir.write("TWINEX.D4", d4);
  dir.write("TWINEX.D2", d2);
  dir.write("TWINEX.D1", d1);
  Machine m;
  ASSERT_EQ(m.run(), 0);
  EXPECT_EQ(hits_in_report(dir, kNet),
            (std::vector<std::string>{"4690", "4702", "100", "150", "50"}));
  EXPECT_EQ(dir.read("TWINEX.D5"), d5 + history_line("4711", kNet));
  EXPECT_EQ(dir.read("TWINEX.D4"), d4);
  EXPECT_FALSE(dir.has("TWINEX.D3"));
  EXPECT_EQ(dir.read("TWINEX.D2"), d2);
  EXPECT_EQ(dir.read("TWINEX.D1"), d1);
  expect_end_count(m, 1);
}

TEST(History, KeyMatchesInsideLongerStoredKey) {
  const std::string stored = "  123ALL < N0CALL = TEST\r\n 4700ALL < N0CALL = TEST 2\r\n";
  struct Case {
    const char* subject;
    std::vector<std::string> hits;
  };
  for (const Case& c :
       {Case{"TEST", {"123", "4700"}}, Case{"TEST 2", {"4700"}}, Case{"TES", {"123", "4700"}}}) {
    SCOPED_TRACE(c.subject);
    ScratchDir dir;
    dir.build_host(std::string("msg 4711 B ALL N0CALL : ") + c.subject + "\n");
    dir.write("TWINEX.D5", stored);
    Machine m;
    ASSERT_EQ(m.run(), 0);
    const std::string key = std::string("ALL < N0CALL = ") + c.subject;
    EXPECT_EQ(hits_in_report(dir, key), c.hits);
    EXPECT_EQ(dir.read("TWINEX.D5"), stored + history_line("4711", key));
  }
}

// An occurrence counts only where it starts a key line: right after the number field, at byte 6
// of a file or 5 bytes after a CR LF. Anywhere else the five bytes in front are not a number.
TEST(History, MatchesStartAKeyLine) {
  const std::string storm = "ALL < W1AW = STORM WARNING";
  struct Case {
    const char* name;
    std::string to;
    std::string subject;
    std::string file;  // the history file that holds stored
    std::string stored;
    std::vector<std::string> hits;
  };
  const std::vector<Case> cases = {
      // The stored addressee ends with the searched one: the old search took "10SW" for a hit.
      {"key at the end of a longer addressee",
       "ALL",
       "STORM WARNING",
       "TWINEX.D5",
       "   10SW" + storm + "\r\n" + history_line("4708", "WX < W1AW = STORM WARNING"),
       {}},
      {"match at the start of a file", "ALL", "NET", "TWINEX.D3", history_line("12", kNet), {"12"}},
      {"match after the last CR LF, on a line without its end",
       "ALL",
       "NET",
       "TWINEX.D5",
       history_line("100", kSale) + "  200" + kNet,
       {"200"}},
      // The five bytes in front of the key run across the end of the line before.
      {"occurrence right after a line break",
       "ALL",
       "NET",
       "TWINEX.D5",
       "   12\r\n" + kNet + "\r\n",
       {}},
      // A key holding CR LF matches from a key line across the next one.
      {"key line spanning a line break",
       "ALL",
       "NET\r\n  101X",
       "TWINEX.D5",
       history_line("100", kNet) + "  101X" + kSale + "\r\n",
       {"100"}},
      {"key inside a stored subject",
       "ALL",
       "NET",
       "TWINEX.D4",
       history_line("300", "ALL < K1ABC = FWD " + kNet) + history_line("301", kNet),
       {"301"}},
      // Only CR LF ends a line: a line feed alone or a carriage return alone does not.
      {"line feed alone",
       "ALL",
       "NET",
       "TWINEX.D5",
       history_line("100", kSale) + "\n  200" + kNet,
       {}},
      {"carriage return alone", "ALL", "NET", "TWINEX.D5", "X\r  200" + kNet + "\r\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write(c.file, c.stored);
    fixture::HostDescription host;
    fixture::Message message;
    message.number = 4711;
    message.to = c.to;
    message.from = "W1AW";
    message.subject = c.subject;
    host.messages.push_back(message);
    fixture::write_host(dir.path(), host);
    Machine m;
    ASSERT_EQ(m.run(), 0);
    const std::string key = c.to + " < W1AW = " + c.subject;
    EXPECT_EQ(hits_in_report(dir, key), c.hits);
    expect_end_count(m, c.hits.empty() ? 0 : 1);
    EXPECT_EQ(dir.read(c.file),
              c.stored + (c.file == "TWINEX.D5" ? history_line("4711", key) : ""));
  }
}

TEST(History, OccurrenceMustStartAfterTheFifthByte) {
  struct Case {
    std::string lead;  // what stands in front of the key at the start of the file
    std::vector<std::string> hits;
  };
  for (const Case& c : {Case{"", {"200"}}, Case{"1234", {"200"}}, Case{"12345", {"12345", "200"}},
                        Case{"  345", {"345", "200"}}}) {
    SCOPED_TRACE("lead '" + c.lead + "'");
    ScratchDir dir;
    dir.build_host("msg 4711 B ALL W1AW : NET\n");
    const std::string stored = c.lead + kNet + "\r\n" + history_line("200", kNet);
    dir.write("TWINEX.D3", stored);
    Machine m;
    ASSERT_EQ(m.run(), 0);
    EXPECT_EQ(hits_in_report(dir, kNet), c.hits);
    EXPECT_EQ(dir.read("TWINEX.D3"), stored);
  }
}

TEST(History, AtMostTwentyHitsTakenInSearchOrder) {
  ScratchDir dir;
  dir.build_host("msg 4711 B ALL W1AW : NET\n");
  std::string d5;
  std::string d3;
  std::vector<std::string> expected;
  for (int n = 101; n <= 115; ++n) {
    d5 += history_line(std::to_string(n), kNet);
    expected.push_back(std::to_string(n));
  }
  for (int n = 201; n <= 210; ++n) {
    d3 += history_line(std::to_string(n), kNet);
    if (n <= 205) expected.push_back(std::to_string(n));
  }
  dir.write("TWINEX.D5", d5);
  dir.write("TWINEX.D3", d3);
  Machine m;
  ASSERT_EQ(m.run(), 0);
  EXPECT_EQ(hits_in_report(dir, kNet), expected);
  EXPECT_NE(dir.read("TWINEX.OUT").find("\r\nMsg. #4711 Possible 20 dupe(s) found by Twinex on "),
            std::string::npos);
  EXPECT_EQ(dir.read("TWINEX.D5"), d5 + history_line("4711", kNet));
}

TEST(History, RotatesOnlyPastThirtyTwoThousandBytes) {
  const std::string added = history_line("4711", kNet);
  for (const std::size_t after : {std::size_t{32000}, std::size_t{32001}}) {
    SCOPED_TRACE(after);
    ScratchDir dir;
    dir.build_host("msg 4711 B ALL W1AW : NET\n");
    const std::string old5 = filler(after - added.size());
    for (std::size_t i = 0; i < 4; ++i)
      dir.write(kHistoryNames[i], "file " + std::to_string(i + 1) + "\r\n");
    dir.write("TWINEX.D5", old5);
    Machine m;
    ASSERT_EQ(m.run(), 0);
    if (after == 32000) {
      EXPECT_EQ(dir.read("TWINEX.D5"), old5 + added);
      for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(dir.read(kHistoryNames[i]), "file " + std::to_string(i + 1) + "\r\n");
      }
      continue;
    }
    // The oldest file is gone and every other one moved down by one.
    EXPECT_EQ(dir.read("TWINEX.D1"), "file 2\r\n");
    EXPECT_EQ(dir.read("TWINEX.D2"), "file 3\r\n");
    EXPECT_EQ(dir.read("TWINEX.D3"), "file 4\r\n");
    EXPECT_EQ(dir.read("TWINEX.D4"), old5 + added);
    EXPECT_EQ(dir.read("TWINEX.D4").size(), 32001u);
    EXPECT_FALSE(dir.has("TWINEX.D5"));

    // The next run's line starts a new newest file; nothing moves again.
    dir.build_host("msg 4711 B ALL W1AW : NET\nmsg 4712 B ALL W1AW : WX\n");
    Machine next;
    ASSERT_EQ(next.run(), 0);
    EXPECT_EQ(dir.read("TWINEX.D5"), history_line("4712", "ALL < W1AW = WX"));
    EXPECT_EQ(dir.read("TWINEX.D4"), old5 + added);
    EXPECT_EQ(dir.read("TWINEX.D1"), "file 2\r\n");
  }
}

TEST(History, RotationDuringRunIsSeenByLaterRecords) {
  ScratchDir dir;
  // 11 is examined first; its line takes the newest file past the limit.
  dir.build_host("msg 10 B ALL W1AW : NET\nmsg 11 B ALL W1AW : NET\n");
  const std::string old5 = filler(32001 - history_line("11", kNet).size());
  dir.write("TWINEX.D5", old5);
  dir.write("TWINEX.D1", "oldest\r\n");
  Machine m;
  ASSERT_EQ(m.run(), 0);
  EXPECT_EQ(hits_in_report(dir, kNet), std::vector<std::string>{"11"});
  EXPECT_EQ(dir.read("TWINEX.D4"), old5 + history_line("11", kNet));
  EXPECT_EQ(dir.read("TWINEX.D5"), history_line("10", kNet));
  EXPECT_FALSE(dir.has("TWINEX.D1"));  // the old oldest was deleted, nothing moved into it
  expect_end_count(m, 1);
}

const std::string kErrorFiveIn = "*** Twinex *** Execution error # 5\r\n\r\n\r\nLast file opened ";

// No history file a run writes is longer than a run reads, whatever it found: a newest file a
// line would take past that is rotated first, and a file found longer (an older rotation or
// journal left it a line over) keeps its newest whole lines that fit, the operator told. The
// next run then reads every file.
TEST(History, NoFileIsWrittenLongerThanARunReads) {
  // A key line of 69 bytes, as on the host where the rotation left a TWINEX.D4 of 32802 bytes.
  const std::string key = "ALL < W1AW = " + std::string(49, 'S');
  const std::string line = history_line("4712", key);
  ASSERT_EQ(line.size(), 69u);
  const std::string under = testing::filler_history(32733, "");
  const std::string at_limit = testing::filler_history(32767, "");
  const std::string wedged = testing::filler_history(32802, "");
  const std::string far = testing::filler_history(65535, "");
  const std::string big_section = testing::filler_history(40000, "");
  const struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    const char* mended;  // the file the run tells of, when one is cut
  } cases[] = {
      {"a newest file a line would take past the limit", {{"TWINEX.D5", under}}, nullptr},
      {"a newest file at the limit", {{"TWINEX.D5", at_limit}}, nullptr},
      {"a file an older rotation left a line over", {{"TWINEX.D4", wedged}}, "TWINEX.D4"},
      {"a file at the most that is mended", {{"TWINEX.D3", far}}, "TWINEX.D3"},
      {"a journal's section over the limit",
       {{"TWINEX.JNL",
         "TWINEX JOURNAL\r\nLAST.DUP 5\r\n 10\r\nTWINEX.D5 40000\r\n" + big_section + "END\r\n"}},
       "TWINEX.D5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.build_host("msg 4711 B ALL W1AW : " + std::string(49, 'S') +
                   "\nmsg 4712 B ALL W1AW : " + std::string(49, 'S') + "\n");
    for (const auto& [name, bytes] : c.files) dir.write(name, bytes);
    Machine m;
    ASSERT_EQ(m.run(), 0) << m.screen.error_lines();
    EXPECT_EQ(hits_in_report(dir, key), std::vector<std::string>{"4712"});
    for (const std::string& name : kHistoryNames) {
      if (dir.has(name)) {
        EXPECT_LE(dir.read(name).size(), kMaxTextLength) << name;
      }
    }
    if (c.mended != nullptr) {
      EXPECT_NE(m.screen.error_lines().find(std::string(c.mended)), std::string::npos);
      EXPECT_NE(m.screen.error_lines().find("oldest"), std::string::npos);
    } else {
      EXPECT_EQ(m.screen.error_lines(), "");
      // Rotated before the line: the file as it was is TWINEX.D4, the line alone TWINEX.D5.
      EXPECT_EQ(dir.read("TWINEX.D4"), c.files.front().second);
    }
    // The next run reads every file it left.
    dir.build_host(
        "msg 4711 B ALL W1AW : NET\nmsg 4712 B ALL W1AW : NET\nmsg 4713 B ALL W1AW : "
        "NET\n");
    Machine next;
    EXPECT_EQ(next.run(), 0) << next.screen.error_lines();
    EXPECT_FALSE(dir.has("ERROR.LOG"));
  }
}

// A file cut to what a run reads keeps its newest whole lines: the oldest go, as at a rotation.
TEST(History, AFileTooLongToReadKeepsItsNewestWholeLines) {
  const struct {
    const char* what;
    std::string bytes;
    std::string kept;
    std::size_t lines;
  } cases[] = {
      {"within the limit", "   70ALL < A = B\r\n", "   70ALL < A = B\r\n", 0},
      {"one line over", history_line("1", "ALL < A = OLD") + testing::filler_history(32767, ""),
       testing::filler_history(32767, ""), 1},
      {"a line break just at the cut",
       std::string(40, 'x') + "\r\n" + std::string(32765, 'y') + "\r\n",
       std::string(32765, 'y') + "\r\n", 1},
      {"no line break to cut at", std::string(40000, 'x'), "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = c.bytes;
    const Mended mended = fit_to_text_limit(bytes);
    EXPECT_EQ(bytes, c.kept);
    EXPECT_EQ(mended.lines, c.lines);
    EXPECT_EQ(mended.bytes, c.bytes.size() - c.kept.size());
  }
}

// A file longer than any history file could be was put there by someone else: it is refused from
// its length, unread and untouched, with what to do.
TEST(History, AFileFarLongerThanAHistoryIsRefusedUnread) {
  for (const std::uintmax_t size : {std::uintmax_t{65536}, std::uintmax_t{1} << 30}) {
    SCOPED_TRACE(size);
    ScratchDir dir;
    dir.build_host("checkpoint  9\nmsg 4711 B ALL W1AW : NET\n");
    dir.write("TWINEX.D3", "");
    std::filesystem::resize_file(dir / "TWINEX.D3", size);  // sparse: nothing to read in it
    dir.write("TWINEX.D5", history_line("100", kNet));
    Machine m;
    EXPECT_EQ(m.run(), 2);
    EXPECT_EQ(std::filesystem::file_size(dir / "TWINEX.D3"), size);
    EXPECT_EQ(dir.read("ERROR.LOG"),
              kErrorFiveIn + "TWINEX.D3\r\n" + std::string(66, '-') + "\r\n");
    EXPECT_NE(m.screen.error_lines().find("move it away"), std::string::npos);
    EXPECT_EQ(dir.read("TWINEX.D5"), history_line("100", kNet));
    EXPECT_EQ(dir.read("LAST.DUP"), " 9\r\n");
  }
}

// How many of the newest key lines an empty history holds, recorded oldest first, before a fifth
// rotation would drop the oldest: four files just past 32000 bytes and a newest one up to it.
TEST(History, LinesKeptFromEmpty) {
  const struct {
    const char* what;
    std::vector<std::size_t> lengths;  // newest first
    std::size_t kept;
  } cases[] = {
      {"none", {}, 0},
      {"a few", std::vector<std::size_t>(3, 100), 3},
      // 321 lines of 100 bytes pass 32000: four such files, then 320 lines of exactly 32000.
      {"exactly what fits", std::vector<std::size_t>(1604, 100), 1604},
      {"one more", std::vector<std::size_t>(1605, 100), 1604},
      {"many more", std::vector<std::size_t>(5000, 100), 1604},
      {"one line longer than a file", {40000, 40000, 40000, 40000, 40000, 40000}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lines_kept_from_empty(c.lengths), c.kept);
  }
}

// The bulletin's own line (its number and key) was stored by an earlier run: it is no hit, the
// bulletin is marked as judged before, and its line is not stored again. A run then gives it no
// verdict at all: nothing reported, nothing held, nothing counted.
TEST(History, OwnLineFromAnEarlierRunIsNoHitAndNotStoredAgain) {
  struct Case {
    const char* name;
    std::string stored;
    std::vector<std::string> hits;
  };
  std::string twenty_one;
  std::vector<std::string> first_twenty;
  for (int n = 101; n <= 121; ++n) {
    twenty_one += history_line(std::to_string(n), kNet);
    if (n <= 120) first_twenty.push_back(std::to_string(n));
  }
  const std::vector<Case> cases = {
      {"own line alone", history_line("4711", kNet), {}},
      {"own line after an earlier one",
       history_line("100", kNet) + history_line("4711", kNet),
       {"100"}},
      {"own line does not use up one of the twenty", history_line("4711", kNet) + twenty_one,
       first_twenty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.build_host("msg 4711 B ALL W1AW : NET\n");
    dir.write("TWINEX.D5", c.stored);
    {
      Machine m;
      RunState st;
      const HitList hits =
          st.history.search_and_record(m.io, history_reading(st), Text("4711"), Text(kNet));
      std::vector<std::string> entries;
      for (const Text& e : hits.entries) entries.push_back(e.str());
      EXPECT_EQ(entries, c.hits);
      EXPECT_TRUE(hits.judged_before);
      EXPECT_FALSE(st.history.changed());
    }
    Machine m;
    ASSERT_EQ(m.run("/V"), 0);
    EXPECT_FALSE(dir.has("TWINEX.OUT"));
    EXPECT_EQ(dir.read("TWINEX.D5"), c.stored);
    EXPECT_EQ(dir.read("LAST.DUP"), " 4711\r\n");
    expect_end_count(m, 0);
  }
}

// The five files as a plain substring search sees them, newest last, an occurrence counting
// where it starts a key line: the model the view's index must agree with.
struct PlainHistory {
  std::array<std::optional<std::string>, 5> files;

  std::vector<std::string> search(const std::string& msg, const std::string& key,
                                  bool& own_line_seen) const {
    std::vector<std::string> hits;
    for (std::size_t i = files.size(); i-- > 0;) {
      if (!files[i]) continue;
      const std::string& bytes = *files[i];
      for (std::size_t at = bytes.find(key); at != std::string::npos;
           at = bytes.find(key, at + 1)) {
        const bool line_start = at == 5 || (at >= 7 && bytes.compare(at - 7, 2, "\r\n") == 0);
        if (!line_start) continue;
        std::string entry = bytes.substr(at - 5, 5);
        entry.erase(0, std::min(entry.find_first_not_of(' '), entry.size()));
        if (entry == msg) {
          own_line_seen = true;
        } else if (hits.size() < 20) {
          hits.push_back(entry);
        }
      }
    }
    return hits;
  }
  void record(const std::string& line) {
    std::optional<std::string>& newest = files.back();
    newest = newest.value_or("") + line;
    if (newest->size() <= 32000) return;
    for (std::size_t i = 0; i + 1 < files.size(); ++i) files[i] = std::move(files[i + 1]);
    files.back().reset();
  }
};

// Through eight rotations every search must give what reading the files through gives, and the
// files left must be the model's. The files start as full history files of the same keys.
void expect_search_agrees_with_model(const std::function<std::string(std::mt19937&)>& key,
                                     long records = 8000, const std::string& newest_ends = "") {
  ScratchDir dir;
  PlainHistory model;
  std::mt19937 rng(7);
  for (std::size_t i = 1; i < model.files.size(); ++i) {
    std::string bytes;
    while (bytes.size() < 31000) bytes += history_line(static_cast<long>(rng() % 70000), key(rng));
    if (i + 1 == model.files.size()) bytes += newest_ends;
    model.files[i] = bytes;
    dir.write(kHistoryNames[i], bytes);
  }
  Machine m;
  RunState st;
  for (long record = 0; record < records; ++record) {
    const std::string msg = std::to_string(rng() % 70000);
    const std::string k = key(rng);
    bool own_line_seen = false;
    const std::vector<std::string> expected = model.search(msg, k, own_line_seen);
    const HitList hits =
        st.history.search_and_record(m.io, history_reading(st), Text(msg), Text(k));
    std::vector<std::string> got;
    for (const Text& entry : hits.entries) got.emplace_back(entry.view());
    ASSERT_EQ(got, expected) << "record " << record << ", key '" << k << "'";
    if (!own_line_seen) model.record(history_line(msg, k));
  }
  commit(st, m.io);
  for (std::size_t i = 0; i < model.files.size(); ++i) {
    ASSERT_EQ(dir.has(kHistoryNames[i]), model.files[i].has_value()) << kHistoryNames[i];
    if (model.files[i]) {
      EXPECT_EQ(dir.read(kHistoryNames[i]), *model.files[i]) << kHistoryNames[i];
    }
  }
}

std::string pick(std::mt19937& rng, const std::vector<std::string>& from) {
  return from[rng() % from.size()];
}

// Keys from few words, so that keys repeat, one key starts another, lines share long stretches,
// some keys are shorter than the index's strings and some hold a CR LF, a key inside another's
// subject included.
TEST(History, SearchAgreesWithReadingTheFilesThroughOnVariedKeys) {
  const std::vector<std::string> words = {
      "NET", "WX", "KEPS", "SALE", "NET 2", "A", "\r\n", "", "ALL < W1AW = NET"};
  expect_search_agrees_with_model([&](std::mt19937& rng) {
    std::string subject = pick(rng, words);
    for (unsigned extra = rng() % 4; extra > 0; --extra) subject += " " + pick(rng, words);
    return pick(rng, {"ALL", "WW", ""}) + " < " + pick(rng, {"W1AW", "K1ABC", "G4X", ""}) + " = " +
           subject;
  });
}

// Keys all alike, ADDR < SENDER = BULLETIN n, some with a longer variant: every line start shares
// most of its bytes with many others, and one number is the start of another (1 of 12).
TEST(History, SearchAgreesWithReadingTheFilesThroughOnAlikeKeys) {
  expect_search_agrees_with_model([&](std::mt19937& rng) {
    std::string subject = "BULLETIN " + std::to_string(rng() % 400);
    if (rng() % 10 == 0) subject += pick(rng, {" UPDATE", " 2", "2"});
    return pick(rng, {"ALL", "WW", "SWALL"}) + " < " + pick(rng, {"W1AW", "K1ABC", "DL1XYZ"}) +
           " = " + subject;
  });
}

// Keys that differ from their first bytes on, as a host's many callsigns make them: the index
// then enters its lines only as far as they are alike, and every key longer than that is told
// apart by the bytes after it. Among them are copies of earlier keys, earlier keys with more
// added, and the first bytes of earlier keys (a key of 9 to 40 bytes that longer lines begin
// with), all found as reading the files through finds them.
TEST(History, SearchAgreesWithReadingTheFilesThroughOnKeysThatDifferEarly) {
  const std::vector<std::string> words = {"NET", "WX", "KEPS", "SALE", "DX", "CLUB", "AURORA"};
  std::vector<std::string> earlier;
  expect_search_agrees_with_model(
      [&](std::mt19937& rng) {
        auto call = [&] {
          std::string c = "K";
          for (int i = 0; i < 3; ++i) c += static_cast<char>('A' + rng() % 26);
          return c;
        };
        std::string key;
        const auto kind = rng() % 20;
        if (!earlier.empty() && kind < 3) {
          key = earlier[rng() % earlier.size()];
        } else if (!earlier.empty() && kind < 5) {
          key = earlier[rng() % earlier.size()] + pick(rng, {" 2", "2", " UPDATE"});
        } else if (!earlier.empty() && kind < 7) {
          const std::string& from = earlier[rng() % earlier.size()];
          key = from.substr(0, std::min<std::size_t>(from.size(), 9 + rng() % 32));
        } else {
          key = call() + " < " + call() + " = " + pick(rng, words);
          for (auto extra = rng() % 5; extra > 0; --extra) key += " " + pick(rng, words);
        }
        earlier.push_back(key);
        return key;
      },
      6000);
}

// How far the index enters a line follows how alike the files' lines are: lines that differ
// within their first 8 bytes are entered no further, lines alike up to their last digits under
// every length they have, a whole number of steps from the shortest; lines too few to tell,
// under every length too. A key is looked up under the longest length entered that it has.
TEST(History, IndexEntersLinesAsFarAsTheyAreAlike) {
  std::mt19937 rng(11);
  auto call = [&] {
    std::string c = "K";
    for (int i = 0; i < 3; ++i) c += static_cast<char>('A' + rng() % 26);
    return c;
  };
  std::string differ;
  std::string alike;
  for (int line = 0; line < 700; ++line) {
    differ += history_line(line, call() + " < " + call() + " = WEATHER NET AND MORE");
    alike += history_line(line, "ALL < W1AW = BULLETIN " + std::to_string(1000 + line));
  }
  struct Case {
    const char* name;
    const std::string& file;
    std::size_t shortest;   // the shortest length entered, where the lengths entered start
    std::size_t key_of_25;  // the length a key of 25 bytes is looked up under
    std::size_t key_of_26;
    std::size_t key_of_40;
  };
  const std::string few = differ.substr(0, differ.size() / 10);
  const Case cases[] = {
      {"differ", differ, 8, 8, 8, 8},
      {"too few lines to tell", few, 8, 24, 24, 40},
      {"alike", alike, 8, 24, 24, 40},
      // From 22 on: the lines of 26 bytes are entered under 22 and 26, and differ at 26.
      {"alike, from 22", alike, 22, 22, 26, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineIndex index;
    index.reset(c.shortest);
    LineIndex::Progress progress;
    index.add(c.file, progress);
    index.settle();
    EXPECT_EQ(index.lookup_length(25), c.key_of_25);
    EXPECT_EQ(index.lookup_length(26), c.key_of_26);
    EXPECT_EQ(index.lookup_length(40), c.key_of_40);
  }
}

// A newest file that an editor left without its last CR LF, or with a CR alone: the first key
// recorded joins that line, where no key line starts, and the lines after it must be found all
// the same. The keys are of one length, so that no shorter key has the files entered again.
TEST(History, SearchAgreesWithReadingTheFilesThroughAfterAnUnfinishedLastLine) {
  for (const std::string ends :
       {"   77WW < W1AW = BULLETIN 12", "   78WW < K1ABC = BULLETIN 3\r"}) {
    SCOPED_TRACE(ends);
    expect_search_agrees_with_model(
        [&](std::mt19937& rng) {
          return pick(rng, {"ALL < W1AW", "WW < K1ABC"}) + " = BULLETIN " +
                 std::to_string(10 + rng() % 40);
        },
        400, ends);
  }
}

// Subjects that hold CR LFs make line starts inside a stored line, each entered as far as the
// line goes: far more entries than lines of plain keys make, so many that the index must grow
// while it holds them. Keys without a CR LF then find those inner line starts.
TEST(History, SearchAgreesWithReadingTheFilesThroughOnLinesInsideSubjects) {
  const std::vector<std::string> texts = {"WEATHER NET 2 ", "KEPS 2026-051 ", "ALL < W1AW = "};
  expect_search_agrees_with_model(
      [&](std::mt19937& rng) {
        std::string text;
        const std::string& piece = texts[rng() % texts.size()];
        while (text.size() < 100) text += piece;
        if (rng() % 2 == 0) return "ALL < W1AW = \r\n\r\n\r\n12345" + text;
        return text.substr(0, 8 + rng() % 90);
      },
      2000);
}

// Five full files of long keys hold more line starts than a view's index first has room for, so
// it grows while it takes them in. Nothing it held may be lost then: the first line of each file
// (a key shorter than all the others), the very first of the oldest file included, and a long
// key of the oldest file are all found.
TEST(History, AGrownIndexStillFindsTheOldestLines) {
  ScratchDir dir;
  const auto long_subject = [](long n) {
    std::string subject = "BULLETIN " + std::to_string(n) + " ";
    while (subject.size() < 100) {
      subject += static_cast<char>('A' + (static_cast<std::size_t>(n) + subject.size()) % 26);
    }
    return subject;
  };
  const auto oldest = [](std::size_t file) {
    return "ALL < W1AW = OLDEST " + std::to_string(file);
  };
  std::string host;
  std::vector<long> first_numbers;
  long number = 1;
  for (std::size_t file = 0; file < 5; ++file) {
    first_numbers.push_back(number);
    std::string bytes = history_line(number, oldest(file));
    host += "msg " + std::to_string(5001 + file) + " B ALL W1AW : OLDEST " + std::to_string(file) +
            "\n";
    for (++number; bytes.size() < 31000; ++number) {
      bytes += history_line(number, "WW < K1ABC = " + long_subject(number));
    }
    dir.write(kHistoryNames[file], bytes);
  }
  host += "msg 5006 B WW K1ABC : " + long_subject(2) + "\n";
  dir.build_host(host);
  Machine m;
  ASSERT_EQ(m.run(), 0);
  expect_end_count(m, 6);
  for (std::size_t file = 0; file < 5; ++file) {
    EXPECT_EQ(hits_in_report(dir, oldest(file)),
              std::vector<std::string>{std::to_string(first_numbers[file])})
        << "the first line of " << kHistoryNames[file];
  }
  EXPECT_EQ(hits_in_report(dir, "WW < K1ABC = " + long_subject(2)), std::vector<std::string>{"2"});
}

// Five bulletins that all have earlier copies: 14 and 13 are examined first.
const char* const kRepeatHost =
    "checkpoint  9\n"
    "msg 10 B ALL W1AW : NET\n"
    "msg 11 B ALL W1AW : NET\n"
    "msg 12 B ALL K1ABC : SALE\n"
    "msg 13 B ALL W1AW : NET\n"
    "msg 14 B ALL K1ABC : SALE\n";

void write_repeat_host(const ScratchDir& dir) {
  dir.build_host(kRepeatHost);
  dir.write("TWINEX.D5", history_line("5", kNet));
  dir.write("TWINEX.D4", history_line("6", kSale));
}

TEST(History, RunRepeatedAfterEarlyEndEqualsOneCleanRun) {
  Files clean;
  {
    ScratchDir dir;
    write_repeat_host(dir);
    Machine m;
    ASSERT_EQ(m.run("/H"), 0);
    expect_end_count(m, 5);
    clean = testing::snapshot(dir.path());
  }
  struct Case {
    const char* name;
    const char* file;
    int nth;
    bool committed;  // the failure came after the run's journal was in place
  };
  // The report's draft is written its header first, then a block at a time.
  for (const Case& c : {Case{"second report block", "TWINEX.$$$", 3, false},
                        // The holds are written once the journal commits them.
                        Case{"second hold", "MAIL.DAT", 2, true},
                        Case{"journal written at the end", "TWINEX.JN$", 1, false},
                        Case{"history file replaced from the journal", "TWINEX.$$H", 1, true}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_repeat_host(dir);
    const Files history_before = testing::history_of(testing::snapshot(dir.path()));
    FaultInjectingFileSystem failing;
    failing.fail_path(c.file, FsOp::kPwrite, EIO, c.nth);
    Machine first(&failing);
    ASSERT_EQ(first.run("/H"), 2);
    ASSERT_EQ(failing.failures(), 1);
    EXPECT_TRUE(dir.has("ERROR.LOG"));
    EXPECT_EQ(testing::history_of(testing::snapshot(dir.path())), history_before);
    EXPECT_EQ(dir.read("LAST.DUP"), " 9\r\n");
    EXPECT_EQ(dir.has("TWINEX.JNL"), c.committed);

    // A run after an early end does the work again; one after a committed run finishes it and
    // keeps its report, so that together the two runs leave what one clean run leaves.
    Machine second;
    ASSERT_EQ(second.run("/H"), 0);
    expect_end_count(second, c.committed ? 0 : 5);
    EXPECT_EQ(testing::without(testing::snapshot(dir.path()), {"ERROR.LOG"}), clean);
  }
}

}  // namespace
}  // namespace twinex
