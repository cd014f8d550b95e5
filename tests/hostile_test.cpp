// Hostile and broken input: every case ends with a clear error (its exit status, and the file
// named on the screen or in ERROR.LOG) or with a sound result, and loses nothing: the host's
// files stay as they were unless a hold was due, and a hold changes only what a hold changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fail/trap.hpp"
#include "index/index_record.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

namespace stdfs = std::filesystem;
using namespace std::string_literals;
using testing::couldnt_find_name;
using testing::file_in;
using testing::Files;
using testing::kDirectory;
using testing::Machine;
using testing::ScratchDir;

const auto kWidth = static_cast<std::size_t>(kRecordLength);

// Two bulletins alike and one other: in hold mode 101 is held as a duplicate of 102.
const char* const kPlainHost =
    "checkpoint  100\n"
    "msg 101 B ALL W1AW : WEATHER NET\n"
    "msg 102 B ALL W1AW : WEATHER NET\n"
    "msg 103 B ALL K1ABC : SWAP MEET\n";

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(byte(gen));
  return s;
}

// Random bytes with the bytes that end lines and files scattered through them.
std::string binary_junk(std::size_t n, unsigned seed, bool with_ctrl_z) {
  std::string s = random_bytes(n, seed);
  const std::string controls =
      with_ctrl_z ? std::string("\0\r\n\x1a", 4) : std::string("\0\r\n", 3);
  for (std::size_t i = 0; i < s.size(); i += 7) s[i] = controls[(i / 7) % controls.size()];
  if (!with_ctrl_z) {
    for (char& c : s) {
      if (c == '\x1a') c = '#';
    }
  }
  return s;
}

std::string lines_of(std::size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += "   77ALL < FILL = LINE " + std::to_string(i) + "\r\n";
  s.resize(size - 2);
  return s + "\r\n";
}

long number_of(std::string_view record) {
  return static_cast<unsigned char>(record[0]) + 256L * static_cast<unsigned char>(record[1]);
}

std::string index_name(const Files& files) {
  for (const char* name : {"MAIL.DAT", "mail.dat"}) {
    if (files.count(name) != 0) return name;
  }
  return "MAIL.DAT";
}

// Changed records of the index: each wholly a hold in the run's mode, nothing else touched.
std::set<long> held_records(const std::string& before, const std::string& after, int mode) {
  std::set<long> held;
  EXPECT_EQ(after.size(), before.size()) << "the index changed its length";
  if (after.size() != before.size()) return held;
  for (std::size_t at = 0; at + kWidth <= before.size(); at += kWidth) {
    const std::string old_record = before.substr(at, kWidth);
    const std::string record = after.substr(at, kWidth);
    if (record == old_record) continue;
    held.insert(number_of(record));
    for (std::size_t i = 0; i < kWidth; ++i) {
      if (i == field::kStatusA || i == field::kStatusB || i == field::kHoldMarker) continue;
      EXPECT_EQ(record[i], old_record[i]) << "byte " << i << " of record " << at / kWidth + 1;
    }
    const auto old_a = static_cast<unsigned char>(old_record[field::kStatusA]);
    const auto a = static_cast<unsigned char>(record[field::kStatusA]);
    const auto b = static_cast<unsigned char>(record[field::kStatusB]);
    EXPECT_EQ(static_cast<unsigned char>(record[field::kHoldMarker]), kHeldMarker);
    EXPECT_NE(static_cast<unsigned char>(old_record[field::kHoldMarker]), kHeldMarker)
        << "a record held twice";
    EXPECT_EQ(a, mode == 1 ? old_a + 1 : old_a);
    EXPECT_EQ(b, mode == 1 ? 0 : 1);
  }
  // The partial record at the end, if any, is never written.
  const std::size_t whole = before.size() / kWidth * kWidth;
  EXPECT_EQ(after.substr(whole), before.substr(whole));
  return held;
}

// Every line of the report ends in CR LF, and no line holds CR, LF, NUL or Ctrl-Z of its own.
void expect_clean_report(const std::string& report) {
  ASSERT_GE(report.size(), 2u);
  EXPECT_EQ(report.substr(report.size() - 2), "\r\n");
  std::size_t at = 0;
  while (at < report.size()) {
    const std::size_t end = report.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = report.substr(at, end - at);
    EXPECT_EQ(line.find_first_of(std::string("\r\n\0\x1a", 4)), std::string::npos) << line;
    at = end + 2;
  }
}

std::set<long> reported_numbers(const std::string& report) {
  std::set<long> numbers;
  const std::string lead = "\r\n\r\nMsg. #";
  for (std::size_t at = report.find(lead); at != std::string::npos;
       at = report.find(lead, at + 1)) {
    numbers.insert(std::atol(report.c_str() + at + lead.size()));
  }
  return numbers;
}

int mode_of(const std::string& tail) {
  if (tail.find('/') == std::string::npos) return 0;
  if (tail.find('V') != std::string::npos) return 2;
  return tail.find('H') != std::string::npos ? 1 : 0;
}

using Build = std::function<void(const ScratchDir&)>;

// One run over a directory a case has built: the directory before and after, the screen, and the
// records the run held. Whatever the outcome, the run lost nothing: every changed record of the
// index is wholly a hold in the run's mode, and nothing else that was there is changed, except
// what a run writes (the report, the error log, and on a good end the checkpoint and history).
struct HostileRun {
  HostileRun(const Build& build, const std::string& tail) {
    build(dir);
    before = testing::snapshot(dir.path());
    status = m.run(tail);
    after = testing::snapshot(dir.path());
    const std::string index = index_name(before);
    const std::string index_before = file_in(before, index).value_or("");
    if (index_before != kDirectory) {
      held = held_records(index_before, file_in(after, index).value_or(""), mode_of(tail));
    }
    expect_nothing_else_changed(index);
  }

  // What the screen and the error output say, for a check that fails.
  std::string shown() const { return testing::screen_text(m.screen) + m.screen.error_lines(); }

  ScratchDir dir;
  Machine m;
  Files before;
  Files after;
  int status = -1;
  std::set<long> held;

 private:
  void expect_nothing_else_changed(const std::string& index) const {
    auto written_by_any_run = [](const std::string& u) {
      return u == "TWINEX.OUT" || u == "ERROR.LOG";
    };
    auto written_by_a_good_run = [this](const std::string& u) {
      return status == kExitOk && (u == "LAST.DUP" || u.rfind("TWINEX.D", 0) == 0);
    };
    for (const auto& [name, content] : before) {
      const std::string u = upper(Text(name)).str();
      if (name == index || written_by_any_run(u) || written_by_a_good_run(u)) continue;
      ASSERT_EQ(after.count(name), 1u) << name << " was removed";
      EXPECT_TRUE(after.at(name) == content) << name << " was changed";
    }
    for (const auto& [name, content] : after) {
      const std::string u = upper(Text(name)).str();
      if (before.count(name) != 0 || written_by_any_run(u)) continue;
      EXPECT_TRUE(written_by_a_good_run(u) && before.count(u) == 0)
          << "a new file " << name << " appeared";
    }
  }
};

std::string camel_case(const std::string& words) {
  std::string name;
  bool capital = true;
  for (const char c : words) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) {
      capital = true;
      continue;
    }
    name.push_back(capital && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    capital = false;
  }
  return name;
}

// Each case's test is named for the case.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return camel_case(info.param.name);
}

// ---- Stopped while starting -------------------------------------------------------------------

// The "Couldn't find" stop names the file (or the key) the run could not read, and no file at all
// is changed.
struct StartupCase {
  std::string name;
  Build build;
  std::string named;
};

void PrintTo(const StartupCase& c, std::ostream* out) {
  *out << c.name;
}

// A line longer than the longest text, in a file read during the configuration.
StartupCase overlong_line(const std::string& file) {
  auto build = [file](const ScratchDir& dir) {
    dir.build_host(kPlainHost);
    const std::string line(40000, 'A');
    if (file == "PARMS.ZQ") {
      dir.write(file, "ZQ_SIGN=N0CALL\r\n" + line + "\r\nMSG_FILE=MAIL.DAT\r\n");
    } else {
      dir.write(file, line + "\r\n");
    }
  };
  return {"one line of 40,000 bytes in " + file, build, file};
}

StartupCase checkpoint_holding(const std::string& name, const std::string& content) {
  auto build = [content](const ScratchDir& dir) {
    dir.build_host(kPlainHost);
    dir.write("LAST.DUP", content);
  };
  return {"LAST.DUP holding " + name, build, "LAST.DUP"};
}

// A directory where the run expects a file.
Build directory_for(const std::string& file) {
  return [file](const ScratchDir& dir) {
    dir.build_host(kPlainHost);
    stdfs::remove(dir / file);
    stdfs::create_directory(dir / file);
  };
}

std::vector<StartupCase> startup_cases() {
  std::vector<StartupCase> cases;
  // No key line is read before the first Ctrl-Z: no call sign, no index path; the run stops while
  // it starts, naming the first key it lacks.
  cases.push_back({"binary PARMS.ZQ",
                   [](const ScratchDir& dir) {
                     dir.build_host(kPlainHost);
                     dir.write("PARMS.ZQ", binary_junk(4096, 7, true));
                   },
                   "ZQ_SIGN in PARMS.ZQ"});
  for (const char* file : {"NOTYPE.DUP", "NOTA.DUP", "NOHOLD.DUP", "PARMS.ZQ", "LAST.DUP"}) {
    cases.push_back(overlong_line(file));
  }
  cases.push_back(checkpoint_holding("1E+39", "1E+39\r\n"));
  cases.push_back(checkpoint_holding("nothing", ""));
  cases.push_back(checkpoint_holding("a Ctrl-Z", "\x1a 105\r\n"));
  // Not a file: never taken for no file, whether the run only reads it or also writes it.
  for (const char* file : {"PARMS.ZQ", "LAST.DUP", "NOTA.DUP", "TWINEX.JNL"}) {
    cases.push_back({std::string(file) + " a directory", directory_for(file), file});
  }
  return cases;
}

class HostileStartup : public ::testing::TestWithParam<StartupCase> {};

TEST_P(HostileStartup, StopsNamingTheFileAndChangesNothing) {
  const StartupCase& c = GetParam();
  const HostileRun r(c.build, "/V");
  ASSERT_EQ(r.status, kExitConfiguration) << r.shown();
  EXPECT_EQ(couldnt_find_name(r.m.screen), c.named);
  EXPECT_TRUE(r.after == r.before) << "a stop during the configuration changed a file";
}

INSTANTIATE_TEST_SUITE_P(Table, HostileStartup, ::testing::ValuesIn(startup_cases()),
                         case_name<StartupCase>);

// ---- Failed under the run trap ----------------------------------------------------------------

// The error on the screen and in ERROR.LOG, naming the file in use; the records held before the
// failure stay held; what there is of the report is whole lines.
struct TrappedCase {
  std::string name;
  Build build;
  std::string tail;
  int number;
  std::string message;
  std::string named;
  std::set<long> held;
};

void PrintTo(const TrappedCase& c, std::ostream* out) {
  *out << c.name;
}

// Hold modes cannot write the held records back to an index the run may only read.
TrappedCase read_only_index(const std::string& tail) {
  auto build = [](const ScratchDir& dir) {
    dir.build_host(kPlainHost);
    stdfs::permissions(dir / "MAIL.DAT", stdfs::perms(0444));
  };
  return {"read-only index, mode " + tail, build,      tail, 75,
          "Path/File access error",        "MAIL.DAT", {}};
}

std::vector<TrappedCase> trapped_cases() {
  return {
      {"index path is a directory",
       directory_for("MAIL.DAT"),
       "/V",
       75,
       "Path/File access error",
       "MAIL.DAT",
       {}},
      // One a line or so too long is mended (history_test.cpp); one of 70,000 bytes was never a
      // history file.
      {"history file of 70,000 bytes",
       [](const ScratchDir& dir) {
         dir.build_host(kPlainHost);
         dir.write("TWINEX.D3", lines_of(70000));
       },
       "/V",
       5,
       "Illegal function call",
       "TWINEX.D3",
       {}},
      read_only_index("/H"),
      read_only_index("/V"),
  };
}

class HostileTrapped : public ::testing::TestWithParam<TrappedCase> {};

TEST_P(HostileTrapped, ShowsAndLogsTheErrorNamingTheFile) {
  const TrappedCase& c = GetParam();
  const HostileRun r(c.build, c.tail);
  ASSERT_EQ(r.status, kExitRunFailure) << r.shown();
  EXPECT_EQ(r.held, c.held);
  EXPECT_EQ(r.m.screen.row_text(12), testing::error_row(c.number, c.message));
  EXPECT_EQ(file_in(r.after, "ERROR.LOG"), testing::log_entry(c.number, c.named));
  if (const auto report = file_in(r.after, "TWINEX.OUT")) expect_clean_report(*report);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileTrapped, ::testing::ValuesIn(trapped_cases()),
                         case_name<TrappedCase>);

// ---- Ended well ---------------------------------------------------------------------------------

// No error; the report is whole lines, and only reported bulletins are held.
void expect_sound(const HostileRun& r) {
  EXPECT_EQ(r.after.count("ERROR.LOG"), 0u) << r.shown();
  const auto report = file_in(r.after, "TWINEX.OUT");
  if (report) expect_clean_report(*report);
  const std::set<long> reported = report ? reported_numbers(*report) : std::set<long>{};
  for (const long n : r.held) EXPECT_EQ(reported.count(n), 1u) << "held unreported: " << n;
}

using Check = std::function<void(const ScratchDir&, const Files&)>;

struct SoundCase {
  std::string name;
  Build build;
  std::string tail;
  std::set<long> held;
  Check check;  // what the case's own result must show
};

void PrintTo(const SoundCase& c, std::ostream* out) {
  *out << c.name;
}

SoundCase checkpoint_read_as(const std::string& name, const std::string& content,
                             std::set<long> held) {
  auto build = [content](const ScratchDir& dir) {
    dir.build_host(kPlainHost);
    dir.write("LAST.DUP", content);
  };
  auto check = [](const ScratchDir& dir, const Files&) {
    EXPECT_EQ(dir.read("LAST.DUP"), " 103\r\n");
  };
  return {"LAST.DUP holding " + name, build, "/V", std::move(held), check};
}

std::vector<SoundCase> sound_cases() {
  std::vector<SoundCase> cases;
  cases.push_back({"length bytes of 255",
                   [](const ScratchDir& dir) {
                     const std::string msg =
                         " B ALLALL W1AWXY tolen=255 fromlen=255 subjlen=255 : ";
                     const std::string subject(130, 'S');
                     dir.build_host("checkpoint  100\nmsg 101" + msg + subject + "\nmsg 102" + msg +
                                    subject + "\n");
                   },
                   "/V",
                   {101},
                   [](const ScratchDir& dir, const Files&) {
                     // The whole fields: 6 + 6 bytes of the calls and 128 of the subject.
                     const std::string key = "ALLALL < W1AWXY = " + std::string(128, 'S');
                     EXPECT_EQ(dir.read("TWINEX.D5"), "  102" + key + "\r\n  101" + key + "\r\n");
                   }});
  cases.push_back({"binary junk around the lines of PARMS.ZQ",
                   [](const ScratchDir& dir) {
                     dir.build_host(kPlainHost);
                     // A NUL inside a line is dropped; the Ctrl-Z ends the file.
                     dir.write("PARMS.ZQ", binary_junk(2048, 11, false) +
                                               "\r\nzq_sign=n0call\r\nMSG_\0FILE=mail.dat\r\n"s +
                                               "MSG_DIR=MAIL\r\n\x1a" + binary_junk(512, 13, true));
                   },
                   "/V",
                   {101},
                   [](const ScratchDir& dir, const Files&) {
                     // The call sign and the index were read in spite of the junk.
                     EXPECT_EQ(dir.read("LAST.DUP"), " 103\r\n");
                     EXPECT_EQ(dir.read("TWINEX.D5"),
                               "  103ALL < K1ABC = SWAP MEET\r\n  102ALL < W1AW = WEATHER NET\r\n"
                               "  101ALL < W1AW = WEATHER NET\r\n");
                   }});
  cases.push_back(checkpoint_read_as("-5", "-5\r\n", {101}));
  // 65535, the highest message number: the numbers start again after it, so 101 is new.
  cases.push_back(checkpoint_read_as("&HFFFF", "&HFFFF\r\n", {101}));
  // Far above every message number: compared plainly, nothing is above it, and the first record
  // sets the checkpoint.
  cases.push_back(checkpoint_read_as("70000", " 70000\r\n", {}));
  cases.push_back({"names in odd letter case",
                   [](const ScratchDir& dir) {
                     dir.build_host(kPlainHost);  // PARMS.ZQ names MAIL.DAT
                     dir.respell("PARMS.ZQ", "parms.zq");
                     dir.respell("LAST.DUP", "Last.Dup");
                     dir.respell("MAIL.DAT", "mail.dat");
                     dir.write("twinex.d5", "   90ALL < K1ABC = SWAP MEET\r\n");
                   },
                   "/V",
                   {101, 103},
                   [](const ScratchDir& dir, const Files& after) {
                     // The files kept their own names, and no second copy appeared.
                     for (const char* name : {"PARMS.ZQ", "LAST.DUP", "MAIL.DAT", "TWINEX.D5"}) {
                       EXPECT_EQ(after.count(name), 0u) << name;
                     }
                     EXPECT_EQ(dir.read("Last.Dup"), " 103\r\n");
                     EXPECT_EQ(
                         dir.read("twinex.d5"),
                         "   90ALL < K1ABC = SWAP MEET\r\n  103ALL < K1ABC = SWAP MEET\r\n"
                         "  102ALL < W1AW = WEATHER NET\r\n  101ALL < W1AW = WEATHER NET\r\n");
                   }});
  // Report only: the index is read and nothing is written to it.
  cases.push_back({"read-only index, report only",
                   [](const ScratchDir& dir) {
                     dir.build_host(kPlainHost);
                     stdfs::permissions(dir / "MAIL.DAT", stdfs::perms(0444));
                   },
                   "",
                   {},
                   [](const ScratchDir& dir, const Files& after) {
                     EXPECT_NE(after.at("TWINEX.OUT").find("Msg. #101 Possible 1 dupe(s)"),
                               std::string::npos);
                     EXPECT_EQ(stdfs::status(dir / "MAIL.DAT").permissions() & stdfs::perms::all,
                               stdfs::perms(0444));
                   }});
  return cases;
}

class HostileSound : public ::testing::TestWithParam<SoundCase> {};

TEST_P(HostileSound, EndsWellHoldingWhatIsDue) {
  const SoundCase& c = GetParam();
  const HostileRun r(c.build, c.tail);
  ASSERT_EQ(r.status, kExitOk) << r.shown();
  expect_sound(r);
  EXPECT_EQ(r.held, c.held);
  c.check(r.dir, r.after);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileSound, ::testing::ValuesIn(sound_cases()),
                         case_name<SoundCase>);

// Random records, two thirds of them eligible by status, the newer half repeating the
// addressee, sender and subject of the older half: holds are due, and every byte is odd.
std::string random_index(unsigned seed) {
  std::string bytes = std::string(kWidth, '\0') + random_bytes(40 * kWidth + 100, seed);
  for (std::size_t r = 1; r <= 40; ++r) {
    char* record = bytes.data() + r * kWidth;
    if (r % 3 != 0) record[field::kStatusA] = static_cast<char>(record[field::kStatusA] % 34);
    if (r > 20) {
      const char* older = bytes.data() + (r - 20) * kWidth;
      std::copy(older + field::kToLength, older + field::kHoldMarker, record + field::kToLength);
      std::copy(older + field::kSubjectLength, older + kWidth, record + field::kSubjectLength);
    }
  }
  return bytes;
}

TEST(HostileIndex, RandomBytesEndWellAndHoldOnlyWhatIsReported) {
  for (const char* tail : {"/H", "/V"}) {
    SCOPED_TRACE(tail);
    const HostileRun r(
        [](const ScratchDir& dir) {
          // No message number: compared plainly, every random number is above it.
          dir.build_host("checkpoint -1\n");
          dir.write("MAIL.DAT", random_index(20260101));
        },
        tail);
    ASSERT_EQ(r.status, kExitOk) << r.shown();
    expect_sound(r);
    EXPECT_GE(r.held.size(), 5u);
    EXPECT_TRUE(r.dir.has("LAST.DUP"));
    EXPECT_TRUE(r.dir.has("TWINEX.D5"));
  }
}

}  // namespace
}  // namespace twinex
