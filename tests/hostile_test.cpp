// Hostile and broken input: every case ends with a clear error (its exit status, and the file
// named on the screen or in ERROR.LOG) or with a sound result, and loses nothing: the host's
// files stay as they were unless a hold was due, and a hold changes only what a hold changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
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
using testing::Machine;
using testing::ScratchDir;

using Files = std::map<std::string, std::string>;  // regular files; a directory maps to "<dir>"

const std::string kDirectory = "<dir>";
const auto kWidth = static_cast<std::size_t>(kRecordLength);

// Two bulletins alike and one other: in hold mode 101 is held as a duplicate of 102.
const char* const kPlainHost =
    "checkpoint  100\n"
    "msg 101 B ALL W1AW : WEATHER NET\n"
    "msg 102 B ALL W1AW : WEATHER NET\n"
    "msg 103 B ALL K1ABC : SWAP MEET\n";

Files snapshot(const stdfs::path& dir) {
  Files files;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    files[name] = entry.is_directory() ? kDirectory : fixture::read_file(entry.path());
  }
  return files;
}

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

struct Case {
  std::string name;
  std::function<void(const ScratchDir&)> build;
  std::string tail = "/V";
  int status = kExitOk;
  std::string named;                   // the file the screen or ERROR.LOG names (status 1 and 2)
  int number = 0;                      // the error number in ERROR.LOG (status 2)
  std::optional<std::set<long>> held;  // the message numbers held, when known
  std::size_t at_least_held = 0;
  std::function<void(const ScratchDir&, const Files&)> check;  // a sound result's own checks
};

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

void run_case(const Case& c) {
  SCOPED_TRACE(c.name);
  ScratchDir dir;
  c.build(dir);
  const Files before = snapshot(dir.path());
  Machine m;
  const int status = m.run(c.tail);
  const Files after = snapshot(dir.path());
  ASSERT_EQ(status, c.status) << m.screen.row_text(12) << m.screen.error_lines();

  const std::string index = index_name(before);
  const std::string index_before = before.count(index) != 0 ? before.at(index) : "";
  const std::string index_after = after.count(index) != 0 ? after.at(index) : "";
  std::set<long> held;
  if (index_before != kDirectory) held = held_records(index_before, index_after, mode_of(c.tail));
  if (c.held) {
    EXPECT_EQ(held, *c.held);
  }
  EXPECT_GE(held.size(), c.at_least_held);

  // Nothing else of what was there is changed, except what a run writes: the report, the error
  // log, and on a good end the checkpoint and the history.
  auto owned = [&](const std::string& name) {
    const std::string u = upper(Text(name)).str();
    if (name == index || u == "TWINEX.OUT" || u == "ERROR.LOG") return true;
    return status == kExitOk && (u == "LAST.DUP" || u.rfind("TWINEX.D", 0) == 0);
  };
  for (const auto& [name, content] : before) {
    if (owned(name)) continue;
    ASSERT_EQ(after.count(name), 1u) << name << " was removed";
    EXPECT_TRUE(after.at(name) == content) << name << " was changed";
  }
  for (const auto& [name, content] : after) {
    const std::string u = upper(Text(name)).str();
    if (before.count(name) != 0 || u == "TWINEX.OUT" || u == "ERROR.LOG") continue;
    EXPECT_TRUE(status == kExitOk && (u == "LAST.DUP" || u.rfind("TWINEX.D", 0) == 0) &&
                before.count(u) == 0)
        << "a new file " << name << " appeared";
  }

  switch (c.status) {
    case kExitConfiguration: {
      EXPECT_EQ(couldnt_find_name(m.screen), c.named);
      EXPECT_TRUE(after == before) << "a stop during the configuration changed a file";
      break;
    }
    case kExitRunFailure: {
      const std::string shown = std::string(11, ' ') + "Execution Error # " +
                                std::to_string(c.number) + "  " + error_message(c.number).str();
      EXPECT_EQ(m.screen.row_text(12).rfind(shown, 0), 0u) << m.screen.row_text(12);
      ASSERT_EQ(after.count("ERROR.LOG"), 1u);
      EXPECT_EQ(after.at("ERROR.LOG"), error_log_entry(c.number, Text(c.named)).str());
      if (after.count("TWINEX.OUT") != 0) expect_clean_report(after.at("TWINEX.OUT"));
      break;
    }
    default: {
      EXPECT_EQ(after.count("ERROR.LOG"), 0u) << m.screen.error_lines();
      const auto report = after.find("TWINEX.OUT");
      if (report != after.end()) {
        expect_clean_report(report->second);
        // Only reported bulletins are held.
        const std::set<long> reported = reported_numbers(report->second);
        for (const long n : held) {
          EXPECT_EQ(reported.count(n), 1u) << "held unreported: " << n;
        }
      } else {
        EXPECT_TRUE(held.empty());
      }
      if (c.check) c.check(dir, after);
      break;
    }
  }
}

Case read_only_index(const std::string& tail, int status) {
  Case c;
  c.name = "read-only index, mode " + std::string(tail.empty() ? "report only" : tail);
  c.build = [](const ScratchDir& dir) {
    dir.build_host(kPlainHost);
    stdfs::permissions(dir / "MAIL.DAT", stdfs::perms(0444));
  };
  c.tail = tail;
  c.status = status;
  if (status == kExitRunFailure) {
    c.named = "MAIL.DAT";
    c.number = 75;
  }
  c.held = std::set<long>{};
  c.check = [](const ScratchDir& dir, const Files& after) {
    EXPECT_NE(after.at("TWINEX.OUT").find("Msg. #101 Possible 1 dupe(s)"), std::string::npos);
    EXPECT_EQ(stdfs::status(dir / "MAIL.DAT").permissions() & stdfs::perms::all,
              stdfs::perms(0444));
  };
  return c;
}

// A line far longer than the longest text, in a file read during the configuration.
Case one_mebibyte_line(const std::string& file) {
  Case c;
  c.name = "one line of 1 MiB in " + file;
  c.build = [file](const ScratchDir& dir) {
    dir.build_host(kPlainHost);
    const std::string line(std::size_t{1} << 20, 'A');
    if (file == "PARMS.ZQ") {
      dir.write(file, "ZQ_SIGN=N0CALL\r\n" + line + "\r\nMSG_FILE=MAIL.DAT\r\n");
    } else {
      dir.write(file, line + "\r\n");
    }
  };
  c.status = kExitConfiguration;
  c.named = file;
  return c;
}

Case checkpoint_holding(const std::string& name, const std::string& content, int status,
                        std::set<long> held, const std::string& new_content) {
  Case c;
  c.name = "LAST.DUP holding " + name;
  c.build = [content](const ScratchDir& dir) {
    dir.build_host(kPlainHost);
    dir.write("LAST.DUP", content);
  };
  c.tail = "/V";
  c.status = status;
  c.named = "LAST.DUP";
  if (status == kExitOk) c.held = std::move(held);
  c.check = [new_content](const ScratchDir& dir, const Files&) {
    EXPECT_EQ(dir.read("LAST.DUP"), new_content);
  };
  return c;
}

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

using Build = std::function<void(const ScratchDir&)>;
using Check = std::function<void(const ScratchDir&, const Files&)>;

// A case that must end with a clear error: its status, the file named, the error number.
Case stops(std::string name, Build build, int status, std::string named, int number = 0,
           std::optional<std::set<long>> held = std::set<long>{}) {
  Case c;
  c.name = std::move(name);
  c.build = std::move(build);
  c.status = status;
  c.named = std::move(named);
  c.number = number;
  c.held = std::move(held);
  return c;
}

// A case that must end well, holding these records (or at least so many) in this mode.
Case sound(std::string name, Build build, std::string tail, std::optional<std::set<long>> held,
           std::size_t at_least_held, Check check = nullptr) {
  Case c;
  c.name = std::move(name);
  c.build = std::move(build);
  c.tail = std::move(tail);
  c.held = std::move(held);
  c.at_least_held = at_least_held;
  c.check = std::move(check);
  return c;
}

std::vector<Case> hostile_cases() {
  std::vector<Case> cases;

  cases.push_back(stops(
      "index path is a directory",
      [](const ScratchDir& dir) {
        dir.build_host(kPlainHost);
        stdfs::remove(dir / "MAIL.DAT");
        stdfs::create_directory(dir / "MAIL.DAT");
      },
      kExitRunFailure, "MAIL.DAT", 75, std::nullopt));

  for (const char* tail : {"/H", "/V"}) {
    cases.push_back(sound(
        std::string("index of random bytes, mode ") + tail,
        [](const ScratchDir& dir) {
          dir.build_host("checkpoint  0\n");
          dir.write("MAIL.DAT", random_index(20260101));
        },
        tail, std::nullopt, 5,
        [](const ScratchDir& dir, const Files&) {
          EXPECT_TRUE(dir.has("LAST.DUP"));
          EXPECT_TRUE(dir.has("TWINEX.D5"));
        }));
  }

  cases.push_back(sound(
      "length bytes of 255",
      [](const ScratchDir& dir) {
        const std::string msg = " B ALLALL W1AWXY tolen=255 fromlen=255 subjlen=255 : ";
        const std::string subject(130, 'S');
        dir.build_host("checkpoint  100\nmsg 101" + msg + subject + "\nmsg 102" + msg + subject +
                       "\n");
      },
      "/V", std::set<long>{101}, 1,
      [](const ScratchDir& dir, const Files&) {
        // The whole fields: 6 + 6 bytes of the calls and 128 of the subject.
        const std::string key = "ALLALL < W1AWXY = " + std::string(128, 'S');
        EXPECT_EQ(dir.read("TWINEX.D5"), "  102" + key + "\r\n  101" + key + "\r\n");
      }));

  cases.push_back(stops(
      "history file of 40,000 bytes",
      [](const ScratchDir& dir) {
        dir.build_host(kPlainHost);
        dir.write("TWINEX.D3", lines_of(40000));
      },
      kExitRunFailure, "TWINEX.D3", 5));

  // No key line is read before the first Ctrl-Z: no call sign, no index path; the run stops while
  // it starts, naming the first key it lacks.
  cases.push_back(stops(
      "binary PARMS.ZQ",
      [](const ScratchDir& dir) {
        dir.build_host(kPlainHost);
        dir.write("PARMS.ZQ", binary_junk(4096, 7, true));
      },
      kExitConfiguration, "ZQ_SIGN in PARMS.ZQ"));

  cases.push_back(sound(
      "binary junk around the lines of PARMS.ZQ",
      [](const ScratchDir& dir) {
        dir.build_host(kPlainHost);
        // A NUL inside a line is dropped; the Ctrl-Z ends the file.
        dir.write("PARMS.ZQ", binary_junk(2048, 11, false) +
                                  "\r\nzq_sign=n0call\r\nMSG_\0FILE=mail.dat\r\n"s +
                                  "MSG_DIR=MAIL\r\n\x1a" + binary_junk(512, 13, true));
      },
      "/V", std::set<long>{101}, 1));

  for (const char* file : {"NOTYPE.DUP", "NOTA.DUP", "NOHOLD.DUP", "PARMS.ZQ", "LAST.DUP"}) {
    cases.push_back(one_mebibyte_line(file));
  }

  cases.push_back(checkpoint_holding("1E+39", "1E+39\r\n", kExitConfiguration, {}, "1E+39\r\n"));
  cases.push_back(checkpoint_holding("-5", "-5\r\n", kExitOk, {101}, " 103\r\n"));
  // Far above every message: nothing is examined, and the first record sets the checkpoint.
  cases.push_back(checkpoint_holding("&HFFFF", "&HFFFF\r\n", kExitOk, {}, " 103\r\n"));
  cases.push_back(checkpoint_holding("nothing", "", kExitConfiguration, {}, ""));
  cases.push_back(
      checkpoint_holding("a Ctrl-Z", "\x1a 105\r\n", kExitConfiguration, {}, "\x1a 105\r\n"));

  // Not a file, so no checkpoint: every record is examined, and the new one cannot be written.
  cases.push_back(stops(
      "LAST.DUP a directory",
      [](const ScratchDir& dir) {
        dir.build_host(kPlainHost);
        stdfs::remove(dir / "LAST.DUP");
        stdfs::create_directory(dir / "LAST.DUP");
      },
      kExitRunFailure, "LAST.DUP", 75, std::set<long>{101}));

  cases.push_back(stops(
      "PARMS.ZQ a directory",
      [](const ScratchDir& dir) {
        dir.build_host(kPlainHost);
        stdfs::remove(dir / "PARMS.ZQ");
        stdfs::create_directory(dir / "PARMS.ZQ");
      },
      kExitConfiguration, "PARMS.ZQ"));

  cases.push_back(sound(
      "names in odd letter case",
      [](const ScratchDir& dir) {
        dir.build_host(kPlainHost);  // PARMS.ZQ names MAIL.DAT
        dir.respell("PARMS.ZQ", "parms.zq");
        dir.respell("LAST.DUP", "Last.Dup");
        dir.respell("MAIL.DAT", "mail.dat");
        dir.write("twinex.d5", "   90ALL < K1ABC = SWAP MEET\r\n");
      },
      "/V", std::set<long>{101, 103}, 2,
      [](const ScratchDir& dir, const Files& after) {
        // The files kept their own names, and no second copy appeared.
        for (const char* name : {"PARMS.ZQ", "LAST.DUP", "MAIL.DAT", "TWINEX.D5"}) {
          EXPECT_EQ(after.count(name), 0u) << name;
        }
        EXPECT_EQ(dir.read("Last.Dup"), " 103\r\n");
        EXPECT_EQ(dir.read("twinex.d5"),
                  "   90ALL < K1ABC = SWAP MEET\r\n  103ALL < K1ABC = SWAP MEET\r\n"
                  "  102ALL < W1AW = WEATHER NET\r\n  101ALL < W1AW = WEATHER NET\r\n");
      }));

  cases.push_back(read_only_index("/H", kExitRunFailure));
  cases.push_back(read_only_index("/V", kExitRunFailure));
  cases.push_back(read_only_index("", kExitOk));
  return cases;
}

const std::vector<Case>& all_cases() {
  static const std::vector<Case> cases = hostile_cases();
  return cases;
}

class HostileInput : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HostileInput, ClearErrorOrSoundResultAndNothingLost) {
  run_case(all_cases()[GetParam()]);
}

std::string case_name(const ::testing::TestParamInfo<std::size_t>& info) {
  std::string name;
  bool capital = true;
  for (const char c : all_cases()[info.param].name) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) {
      capital = true;
      continue;
    }
    name.push_back(capital && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    capital = false;
  }
  return name + "_" + std::to_string(info.param);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileInput, ::testing::Range<std::size_t>(0, all_cases().size()),
                         case_name);

}  // namespace
}  // namespace twinex
