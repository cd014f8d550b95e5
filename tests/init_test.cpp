// twinex --init on a host that already holds messages: the newest bulletins the history keeps,
// their key lines as runs over them would have left them, the checkpoint, and nothing reported,
// held or written to the index; a host checked before is refused untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fail/trap.hpp"
#include "fault_injection.hpp"
#include "index/index_record.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

using testing::Files;
using testing::Machine;
using testing::ScratchDir;
using testing::snapshot;

constexpr long kFirstNumber = 1001;

// A subject of the longest kind, 128 bytes, so that the history holds few bulletins (about
// 1,100) and the runs the test compares with are few.
std::string long_subject(long n) {
  std::string subject = "BULLETIN " + std::to_string(n) + " ";
  subject.append(128 - subject.size(), static_cast<char>('A' + n % 26));
  return subject;
}

// Bulletins numbered from 1001, oldest first. Every 9th repeats the key of the one 100 before
// it; every 25th is passed over by its status byte, every 40th by its type (NOTYPE.DUP), and
// one goes from the operator to the operator.
fixture::HostDescription long_host(long count) {
  fixture::HostDescription host;
  host.add_file_line("NOTYPE.DUP", "P");
  for (long i = 0; i < count; ++i) {
    const long n = kFirstNumber + i;
    fixture::Message m;
    m.number = n;
    const long like = i % 9 == 0 && i >= 100 ? n - 100 : n;
    m.to = "ALL";
    m.from = "W" + std::to_string(like % 10) + "AWXY";
    m.subject = long_subject(like);
    if (i % 25 == 24) m.status_a = 40;
    if (i % 40 == 39) m.type = 'P';
    if (i == count / 2) m.to = m.from = host.sign;
    host.messages.push_back(m);
  }
  return host;
}

bool eligible(const fixture::HostDescription& host, const fixture::Message& m) {
  return m.status_a <= kHighestStatusA && m.type != 'P' &&
         !(m.to == host.sign && m.from == host.sign);
}

std::string key_of(const fixture::Message& m) {
  return m.to + " < " + m.from + " = " + m.subject;
}

const fixture::Message& message_numbered(const fixture::HostDescription& host, long number) {
  for (const fixture::Message& m : host.messages) {
    if (m.number == number) return m;
  }
  throw std::invalid_argument("no message " + std::to_string(number));
}

struct SetUpRun {
  int status = -1;
  std::string out;
  std::string err;
};

SetUpRun set_up(FileSystem* fs = nullptr, bool dry_run = false) {
  Machine m(fs);
  SetUpRun r;
  r.status = init_twinex(m.io, dry_run);
  r.out = m.screen.emitted();
  r.err = m.screen.error_lines();
  return r;
}

// The oldest message number the summary line names: "messages FROM to ...".
long oldest_taken(const std::string& summary) {
  const std::size_t at = summary.find("messages ");
  return at == std::string::npos ? -1 : std::stol(summary.substr(at + 9));
}

// The host's history after a run for each new record from the oldest taken bulletin on, as a
// host checked every few minutes would have it: the index gains one record at a time.
Files runs_one_record_at_a_time(const ScratchDir& dir, const fixture::HostDescription& host,
                                long oldest) {
  fixture::HostDescription start = host;
  start.messages.clear();
  start.checkpoint = " " + std::to_string(oldest - 1);
  fixture::write_host(dir.path(), start);
  testing::FaultInjectingFileSystem fs;
  fs.flush_to_disk(false);  // thousands of runs: what is durable is not what is compared here
  for (const fixture::Message& message : host.messages) {
    if (message.number < oldest) continue;
    std::ofstream(dir / "MAIL.DAT", std::ios::binary | std::ios::app)
        << fixture::make_record(message).bytes();
    Machine m(&fs);
    EXPECT_EQ(m.run(), kExitOk) << m.screen.error_lines();
  }
  return snapshot(dir.path());
}

TEST(SetUp, TakesTheNewestBulletinsAsRunsOverThemWouldHaveRecordedThem) {
  const fixture::HostDescription host = long_host(3001);
  const fixture::Message& newest = host.messages.back();
  ASSERT_TRUE(eligible(host, newest));
  ScratchDir dir;
  fixture::write_host(dir.path(), host);
  const Files before = snapshot(dir.path());

  const SetUpRun r = set_up();
  ASSERT_EQ(r.status, kExitOk) << r.err;
  const long oldest = oldest_taken(r.out);
  ASSERT_GT(oldest, kFirstNumber) << r.out;
  long taken = 0;
  for (const fixture::Message& m : host.messages) taken += m.number >= oldest && eligible(host, m);
  EXPECT_EQ(r.out, "twinex: --init: " + std::to_string(taken) + " bulletins taken, messages " +
                       std::to_string(oldest) + " to 4001, checkpoint 4001\n");
  const Files after = snapshot(dir.path());
  // The whole history is used; nothing else but the checkpoint is written.
  for (const std::string& name : testing::kHistoryNames) ASSERT_EQ(after.count(name), 1u) << name;
  EXPECT_EQ(after.at("LAST.DUP"), " 4001\r\n");
  EXPECT_EQ(testing::without(after, {"LAST.DUP", "TWINEX.D1", "TWINEX.D2", "TWINEX.D3", "TWINEX.D4",
                                     "TWINEX.D5"}),
            before);
  EXPECT_EQ(after.at("TWINEX.D1")
                .rfind(testing::history_line(oldest, key_of(message_numbered(host, oldest))), 0),
            0u)
      << "the oldest bulletin taken starts TWINEX.D1";

  {
    const ScratchDir runs;  // the current directory while it lasts
    const Files by_runs = runs_one_record_at_a_time(runs, host, oldest);
    EXPECT_EQ(testing::history_of(after), testing::history_of(by_runs));
    EXPECT_EQ(testing::file_in(by_runs, "LAST.DUP"), testing::file_in(after, "LAST.DUP"));
  }

  // A new exact copy of the newest bulletin is found by the next run, and held.
  fixture::HostDescription next = host;
  fixture::Message copy = newest;
  copy.number = 4002;
  next.messages.push_back(copy);
  fixture::write_file(dir / "MAIL.DAT", fixture::index_bytes(next));
  Machine m;
  ASSERT_EQ(m.run("/V"), kExitOk) << m.screen.error_lines();
  const auto blocks = testing::report_blocks(dir.read("TWINEX.OUT"));
  ASSERT_TRUE(blocks.has_value());
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ(blocks->front().rfind("\r\nMsg. #4002 Possible 1 dupe(s)", 0), 0u) << blocks->front();
  EXPECT_NE(blocks->front().find("\r\nMsg. #4001 " + key_of(newest) + "\r\n"), std::string::npos)
      << blocks->front();
}

// A host that was checked before, or whose last run did not finish its commit, is left as it is:
// one line says why, exit status 1, not a byte changed.
TEST(SetUp, RefusesAHostThatHasACheckpointHistoryOrJournal) {
  const struct {
    const char* file;
    const char* bytes;
    const char* line;
  } cases[] = {
      {"LAST.DUP", " 4712\r\n",
       "twinex: --init refused: LAST.DUP is there: the host has been checked before\n"},
      {"last.dup", "",
       "twinex: --init refused: LAST.DUP is there: the host has been checked before\n"},
      {"TWINEX.D1", "",
       "twinex: --init refused: TWINEX.D1 is there: the host has a key history already\n"},
      {"twinex.d5", "  100ALL < W1AW = NET\r\n",
       "twinex: --init refused: TWINEX.D5 is there: the host has a key history already\n"},
      {"TWINEX.JNL", "TWINEX JOURNAL\r\n",
       "twinex: --init refused: TWINEX.JNL is there: a run's commit is unfinished (a run of twinex "
       "finishes it)\n"},
  };
  for (const auto& c : cases) {
    for (const bool dry_run : {false, true}) {
      SCOPED_TRACE(std::string(c.file) + (dry_run ? " (dry run)" : ""));
      ScratchDir dir;
      dir.build_host("msg 10 B ALL W1AW : NET\nmsg 11 B ALL W1AW : NET\n");
      dir.write(c.file, c.bytes);
      const Files before = snapshot(dir.path());
      const SetUpRun r = set_up(nullptr, dry_run);
      EXPECT_EQ(r.status, kExitConfiguration);
      EXPECT_EQ(r.err, c.line);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(snapshot(dir.path()), before);
    }
  }
}

TEST(SetUp, SmallHostsAndTheDryRun) {
  const struct {
    const char* what;
    const char* host;
    const char* summary;
    std::string history;  // TWINEX.D5 afterwards
    const char* checkpoint;
  } cases[] = {
      {"every bulletin of a small host, oldest first, copies and all",
       "file NOTYPE.DUP P\n"
       "msg 1 B ALL W1AW : BELOW THE FIRST RUN'S CHECKPOINT\n"
       "msg 10 B ALL W1AW : NET\n"
       "msg 11 P ALL W1AW : PERSONAL\n"
       "msg 12 B ALL W1AW : NET\n"
       "msg 13 B ALL K1ABC a=40 : PASSED OVER\n",
       "2 bulletins taken, messages 10 to 12, checkpoint 12",
       testing::history_line(10, "ALL < W1AW = NET") +
           testing::history_line(12, "ALL < W1AW = NET"),
       " 12\r\n"},
      // The index holds message 105 twice: a run records the newer one's line and judges the older
      // one by it, so it is one line, counted and fitted once.
      {"a message number twice with the same key",
       "msg 100 B ALL W1AW : A\n"
       "msg 105 B ALL W1AW : B\n"
       "msg 106 B ALL W1AW : C\n"
       "msg 105 B ALL W1AW : B\n"
       "msg 107 B ALL W1AW : D\n",
       "4 bulletins taken, messages 100 to 107, checkpoint 107",
       testing::history_line(100, "ALL < W1AW = A") + testing::history_line(106, "ALL < W1AW = C") +
           testing::history_line(105, "ALL < W1AW = B") +
           testing::history_line(107, "ALL < W1AW = D"),
       " 107\r\n"},
      {"a message number twice with another key each time",
       "msg 105 B ALL W1AW : B\nmsg 105 B ALL W1AW : E\n",
       "2 bulletins taken, messages 105 to 105, checkpoint 105",
       testing::history_line(105, "ALL < W1AW = B") + testing::history_line(105, "ALL < W1AW = E"),
       " 105\r\n"},
      {"no bulletin above the first run's checkpoint",
       "msg 10 B ALL W1AW a=40 : A\nmsg 2 B ALL W1AW : B\n", "no bulletin taken, checkpoint 2", "",
       " 2\r\n"},
      {"an index of one record", "sign N0CALL\n", "no bulletin taken, checkpoint 2", "", " 2\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.build_host(c.host);
    const Files before = snapshot(dir.path());
    const SetUpRun dry = set_up(nullptr, true);
    ASSERT_EQ(dry.status, kExitOk) << dry.err;
    EXPECT_EQ(snapshot(dir.path()), before);
    std::string would = c.summary;
    would.replace(would.find(" taken"), 6, " would be taken");
    EXPECT_EQ(dry.out, "twinex: --init: dry run: " + would + "; no file changed\n");

    const SetUpRun r = set_up();
    ASSERT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(r.out, "twinex: --init: " + std::string(c.summary) + "\n");
    Files expected = before;
    expected["LAST.DUP"] = c.checkpoint;
    if (!c.history.empty()) expected["TWINEX.D5"] = c.history;
    EXPECT_EQ(snapshot(dir.path()), expected);
  }
}

// The set-up fails as a run does: while starting with the "Couldn't find" stop, in the walk with
// the run trap's entry in ERROR.LOG; no history and no checkpoint either way.
TEST(SetUp, FailuresEndAsARunsDo) {
  {
    ScratchDir dir;
    const SetUpRun r = set_up();
    EXPECT_EQ(r.status, kExitConfiguration);
    EXPECT_EQ(snapshot(dir.path()), Files{});
  }
  ScratchDir dir;
  dir.build_host("msg 10 B ALL W1AW : NET\n");
  dir.write("PARMS.ZQ", "ZQ_SIGN=N0CALL\r\nMSG_FILE=NOWHERE.DAT\r\n");
  // A report the host has not taken in is not the set-up's to remove, even one without blocks.
  dir.write("TWINEX.OUT", testing::kReportHeader);
  const Files before = snapshot(dir.path());
  const SetUpRun r = set_up();
  EXPECT_EQ(r.status, kExitRunFailure);
  EXPECT_EQ(testing::without(snapshot(dir.path()), {"ERROR.LOG"}), before);
  EXPECT_EQ(dir.read("ERROR.LOG"), testing::log_entry(53, "NOWHERE.DAT"));
}

// A first run (no checkpoint, no history) over more bulletins than the history keeps says so in
// one line before it starts, naming --init, and then runs as any first run: its files are those
// of a run over the same host with an empty history file, which is no first run and is not
// warned of.
TEST(FirstRun, OverMoreBulletinsThanTheHistoryKeepsIsToldBeforeItStarts) {
  std::string many;
  for (int n = 1; n <= 1200; ++n) {
    const int like = n % 10 == 0 ? n - 5 : n;  // every tenth a copy
    many += "msg " + std::to_string(1000 + n) + " B ALL W1AW : " + std::to_string(like) + " " +
            std::string(120, 'S') + "\n";
  }
  const std::string told =
      "twinex: a first run here: 1200 bulletins to examine, more than the "
      "history keeps (1112), and ";
  const std::string advice = "; twinex --init sets up an established host without holding\n";
  const struct {
    const char* what;
    std::string host;
    const char* tail;
    bool dry_run;
    const char* also;  // a file there before the run
    std::string warning;
  } cases[] = {
      {"held with /V", many, "/V", false, nullptr,
       told + "every old copy is reported and held" + advice},
      {"reported only", many, "", false, nullptr, told + "every old copy is reported" + advice},
      {"a dry run", many, "/V", true, nullptr, told + "a run would report every old copy" + advice},
      {"an empty history file: no first run", many, "/V", false, "TWINEX.D1", ""},
      {"a checkpoint: no first run", many, "/V", false, "LAST.DUP", ""},
      {"a few bulletins", "msg 10 B ALL W1AW : A\nmsg 11 B ALL W1AW : A\n", "/V", false, nullptr,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.build_host(c.host);
    if (c.also != nullptr) dir.write(c.also, std::string(c.also) == "LAST.DUP" ? " 2\r\n" : "");
    const Files before = snapshot(dir.path());
    Machine m;
    EXPECT_EQ(m.run(RunOptions(Text(c.tail), c.dry_run)), kExitOk) << m.screen.error_lines();
    EXPECT_EQ(m.screen.error_lines(), c.warning);
    if (c.dry_run) {
      EXPECT_EQ(snapshot(dir.path()), before);
    }
    if (c.warning.empty() || c.dry_run) continue;
    // The run as any first run: as one over an empty history, which is not warned of.
    const Files after = snapshot(dir.path());
    ScratchDir same;
    same.build_host(c.host);
    same.write("TWINEX.D1", "");
    Machine again;
    EXPECT_EQ(again.run(c.tail), kExitOk);
    EXPECT_EQ(again.screen.error_lines(), "");
    EXPECT_EQ(snapshot(same.path()), after);
  }
}

// A first run whose index cannot be found is not warned of: the run fails as it always does.
TEST(FirstRun, WhatCannotBeReadBeforehandFailsAsTheRunDoes) {
  ScratchDir dir;
  dir.build_host("msg 10 B ALL W1AW : NET\n");
  dir.write("PARMS.ZQ", "ZQ_SIGN=N0CALL\r\nMSG_FILE=NOWHERE.DAT\r\n");
  Machine m;
  EXPECT_EQ(m.run("/V"), kExitRunFailure);
  EXPECT_EQ(dir.read("ERROR.LOG"), testing::log_entry(53, "NOWHERE.DAT"));
  EXPECT_EQ(m.screen.error_lines().find("first run"), std::string::npos) << m.screen.error_lines();
}

}  // namespace
}  // namespace twinex
