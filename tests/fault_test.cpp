// Every file operation of a whole run, failed in turn: the k-th call of the run fails (or stores
// only part of its bytes), and afterwards the host's files must be as before or as after, never
// torn; the run must have ended through its trap; and one more clean run must leave the directory
// exactly as one clean run would have.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "allocation_fault.hpp"
#include "fail/trap.hpp"
#include "fault_injection.hpp"
#include "index/index_record.hpp"
#include "prim/error.hpp"
#include "run_invariants.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

namespace stdfs = std::filesystem;
using testing::Blocks;
using testing::checkpoint_old_or_new;
using testing::couldnt_find_name;
using testing::ends_as_the_clean_run;
using testing::every_clean_block_told;
using testing::expect_no_faults;
using testing::Fault;
using testing::FaultInjectingFileSystem;
using testing::Faults;
using testing::file_in;
using testing::Files;
using testing::filler_history;
using testing::FsCall;
using testing::FsOp;
using testing::history_as_a_clean_run_passes;
using testing::history_line;
using testing::history_of;
using testing::index_records_as_before_or_held;
using testing::kHistoryNames;
using testing::kReportHeader;
using testing::Machine;
using testing::no_block_but_the_clean_ones;
using testing::no_block_told_twice;
using testing::nothing_new_beside_the_hosts_files;
using testing::report_begins_the_clean_one;
using testing::report_blocks;
using testing::report_in_whole_blocks;
using testing::restore_directory;
using testing::ScratchDir;
using testing::screen_text;
using testing::snapshot;

const std::string kIndexName = "mail.dat";   // stored in lower case: found only by the listing
const std::string kIndexParam = "MAIL.DAT";  // as PARMS.ZQ names it
const std::string kCrLf = "\r\n";

// A host whose run holds, reports with a no-hold note, passes an exempt duplicate and an already
// held one, skips by status, type and operator address, finds two alike bulletins of its own
// (115 and 114), and rotates the history after its second key line. The index is found only
// through the listing of the directory, and the scan runs out at record 2, a reported bulletin.
Files pristine_host() {
  ScratchDir dir;
  dir.build_host(
      "checkpoint  100\n"
      "file NOTYPE.DUP P\n"
      "file NOTA.DUP TEST\n"
      "file nohold.dup SWAP\n"
      "msg 101 B ALL W1AW : WEATHER NET\n"
      "msg 95 B ALL W1AW a=40 : BELOW THE CHECKPOINT\n"
      "msg 102 B ALL K1ABC : SWAP MEET\n"
      "msg 103 P N0CALL W1AW : PRIVATE\n"
      "msg 104 B ALL W1AW hold=199 : WEATHER NET\n"
      "msg 105 B N0CALL N0CALL : OPERATOR NOTE\n"
      "msg 106 B ALL K1ABC : SWAP MEET\n"
      "msg 107 B ALL W1AW : TEST RUN\n"
      "msg 108 B ALL W1AW : TEST RUN\n"
      "msg 109 B ALL W2XYZ : FIELD DAY\n"
      "msg 110 B ALL W1AW b=5 : WEATHER NET\n"
      "msg 111 B WW W1AW : WEATHER NET\n"
      "msg 112 B ALL W2XYZ : FIELD DAY\n"
      "msg 113 B ALL KB1 : NEW THING\n"
      "msg 114 B ALL W3ABC : LOCAL NET\n"
      "msg 115 B ALL W3ABC : LOCAL NET\n");
  dir.respell(kIndexParam, kIndexName);
  dir.write("TWINEX.D1", history_line(40, "ALL < W2XYZ = FIELD DAY"));
  dir.write("TWINEX.D2", history_line(55, "ALL < W1AW = WEATHER NET"));
  dir.write("TWINEX.D4", history_line(60, "ALL < K1ABC = SWAP MEET"));
  dir.write("TWINEX.D5", filler_history(31950, history_line(80, "ALL < W1AW = WEATHER NET")));
  dir.write("TWINEX.OUT", kReportHeader + "\r\nMsg. #50 Possible 1 dupe(s) found by Twinex on " +
                              "02-28-1994 at 21:00:00 with\r\nMsg. #49 ALL < X = Y\r\n\r\n");
  dir.write("ERROR.LOG",
            "*** Twinex *** Execution error # 53\r\n\r\n\r\n"
            "Last file opened MAIL.DAT\r\n" +
                std::string(66, '-') + kCrLf);
  return snapshot(dir.path());
}

struct CleanOutcome {
  Files before;
  Files after;
  std::vector<FsCall> log;
  std::vector<Files> history_states;  // every state the history passed through, in order
  std::vector<std::string> blocks;
  long trap_from = 0;     // the first call made under the run trap
  long index_closed = 0;  // the call that closes the index at the end of the scan
};

CleanOutcome clean_outcome(const ScratchDir& dir, const Files& pristine, const std::string& tail) {
  CleanOutcome c;
  restore_directory(dir.path(), pristine);
  c.before = snapshot(dir.path());
  c.history_states.push_back(history_of(c.before));
  FaultInjectingFileSystem fs;
  fs.flush_to_disk(false);
  fs.on_call([&](const FsCall& call, long) {
    const bool history =
        call.path.rfind("TWINEX.D", 0) == 0 || call.target.rfind("TWINEX.D", 0) == 0;
    if (history && (call.op == FsOp::kPwrite || call.op == FsOp::kTruncate ||
                    call.op == FsOp::kUnlink || call.op == FsOp::kRename)) {
      Files now = history_of(snapshot(dir.path()));
      if (now != c.history_states.back()) c.history_states.push_back(std::move(now));
    }
  });
  Machine m(&fs);
  EXPECT_EQ(m.run(tail), kExitOk) << m.screen.error_lines();
  c.after = snapshot(dir.path());
  c.log = fs.log();
  for (std::size_t i = 0; i < c.log.size(); ++i) {
    const long number = static_cast<long>(i) + 1;
    if (c.trap_from == 0 && c.log[i].path == kIndexParam) c.trap_from = number;
    if (c.log[i].op == FsOp::kClose && c.log[i].path == kIndexName) c.index_closed = number;
  }
  const auto blocks = report_blocks(file_in(c.after, "TWINEX.OUT").value_or(""));
  if (blocks) c.blocks = *blocks;
  return c;
}

// The names the run may give as its last file when call k fails: the file the call works on
// (the checkpoint or report for its draft), the name being looked up behind a listing, and for the
// lookups of a rename the file being renamed.
std::set<std::string> right_names(const std::vector<FsCall>& log, long k) {
  const auto at = static_cast<std::size_t>(k - 1);
  auto host_name = [&](const std::string& path) {
    if (path == "LAST.$$$") return std::string("LAST.DUP");  // the drafts of these files
    if (path == "TWINEX.$$$") return std::string("TWINEX.OUT");
    if (path == "TWINEX.JN$") return std::string("TWINEX.JNL");
    if (path == "TWINEX.$$H") {  // a history file's draft: the file it is renamed over
      for (std::size_t next = at; next < log.size(); ++next) {
        if (log[next].op == FsOp::kRename && log[next].path == path) return log[next].target;
      }
    }
    return upper(Text(path)).str();  // the run names files as the host does, in upper case
  };
  const FsCall& call = log[at];
  std::set<std::string> names = {host_name(call.path)};
  // A directory sync makes the rename or removal before it durable: that file is the one named.
  if (call.op == FsOp::kSyncDirectory) {
    for (std::size_t back = at; back-- > 0;) {
      if (log[back].op == FsOp::kRename) names.insert(host_name(log[back].target));
      if (log[back].op == FsOp::kUnlink) names.insert(host_name(log[back].path));
      if (log[back].op == FsOp::kRename || log[back].op == FsOp::kUnlink) break;
    }
    // A sync before a rename makes the names the rename depends on durable: that file too.
    for (std::size_t next = at + 1; next < log.size(); ++next) {
      if (log[next].op == FsOp::kRename) names.insert(host_name(log[next].target));
      if (log[next].op == FsOp::kRename || log[next].op == FsOp::kUnlink) break;
    }
  }
  if (call.op == FsOp::kListDirectory && at > 0 && log[at - 1].op == FsOp::kStat) {
    names.insert(host_name(log[at - 1].path));
  }
  // A lookup that only more lookups separate from a rename belongs to that rename.
  auto lookup = [](const FsCall& c) { return c.op == FsOp::kStat || c.op == FsOp::kListDirectory; };
  for (std::size_t next = at; next < log.size() && lookup(log[at]); ++next) {
    if (log[next].op == FsOp::kRename) names.insert(host_name(log[next].path));
    if (!lookup(log[next])) break;
  }
  return names;
}

// The lock that keeps two runs apart is taken on the directory: a run that cannot take it stops
// before it shows or touches anything.
bool lock_call(const FsCall& call) {
  return call.path == "TWINEX.LCK" && (call.op == FsOp::kOpen || call.op == FsOp::kFstat ||
                                       call.op == FsOp::kLockExclusive || call.op == FsOp::kClose);
}

// Every failure is told on standard error in one line: what failed (the operation and the real
// path, or the file the run was at), the system's own words for the injected failure, and the
// file named once.
void expect_detail(const std::string& detail, const std::set<std::string>& names,
                   const FsCall& call) {
  ASSERT_FALSE(detail.empty()) << "no detail line for the failure";
  ASSERT_EQ(detail.find('\n'), detail.size() - 1) << "more than one line: " << detail;
  EXPECT_EQ(detail.rfind("twinex: ", 0), 0u) << detail;
  const std::string shown = upper(Text(detail)).str();
  bool named = names.empty();
  for (const std::string& n : names) named = named || shown.find(n) != std::string::npos;
  EXPECT_TRUE(named) << "names none of the files failed on: " << detail;
  // The words of the injected errno, or of the full disk that a write cut short meets next.
  const std::string words = system_words(testing::realistic_errno(call.op));
  EXPECT_TRUE(detail.find(words) != std::string::npos ||
              detail.find(system_words(ENOSPC)) != std::string::npos)
      << "not the system's words (" << words << "): " << detail;
  for (const std::string& n : names) {
    const std::size_t first = shown.find(n + ": ");
    EXPECT_TRUE(first == std::string::npos || shown.find(n + ": ", first + 1) == std::string::npos)
        << "a file named twice: " << detail;
  }
}

std::string describe(long k, const FsCall& call, Fault kind) {
  std::ostringstream s;
  s << "call " << k << " (" << testing::op_name(call.op) << " " << call.path
    << (call.target.empty() ? "" : " -> " + call.target) << ") "
    << (kind == Fault::kShortWrite ? "short write" : "failing");
  return s.str();
}

// The run's three phases, each swept on its own: up to the start of the report (the "Couldn't
// find" stop), the scan under the run trap, and the end of the run after the index is closed.
enum class Phase { kConfiguration, kScan, kEnd };

struct Sweep {
  std::string tail;
  Phase phase = Phase::kScan;
  Fault kind = Fault::kError;
  bool log_fails = false;  // ERROR.LOG cannot be written either
};

struct Figures {
  long runs = 0;
  std::map<std::string, long> by_op;
  std::map<int, long> by_status;
  std::set<int> numbers;  // the error numbers the trap showed
  std::vector<std::string> failing;
};

std::string phase_name(Phase phase) {
  switch (phase) {
    case Phase::kConfiguration:
      return "Configuration";
    case Phase::kScan:
      return "Scan";
    case Phase::kEnd:
      return "EndOfRun";
  }
  return "";
}

Phase phase_of(const CleanOutcome& clean, long k) {
  if (k < clean.trap_from) return Phase::kConfiguration;
  return k <= clean.index_closed ? Phase::kScan : Phase::kEnd;
}

// The errors a failed call ends a run with, as the trap shows them: the calls fail with EIO,
// ENOSPC or EACCES, as a failing disk or directory does (realistic_errno).
const std::map<int, std::string> kDiskErrors = {
    {57, "Device I/O error"}, {61, "Disk full"}, {75, "Path/File access error"}};

// The number after "Execution error #" in a text, or 0.
int logged_number(const std::string& text) {
  const std::string lead = "Execution error # ";
  const std::size_t at = text.find(lead);
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + lead.size());
}

// ---- What a run failed at one call must leave --------------------------------------------------
//
// How the trap told of the failure is this sweep's own; what the failed run may leave of the
// host's files, and what the run after it must leave, are the rules every sweep holds a run cut
// short to (run_invariants.hpp). check_failed_run says which hold for the call that failed.

// How the trap in force told of the failure: the "Couldn't find" stop naming the file, or the
// error on row 12 with its entry in ERROR.LOG (on standard error when the log cannot take it),
// and either way what the system said, on which path, on standard error.
void expect_told_by_the_trap(const CleanOutcome& clean, const Sweep& sweep, long k, int status,
                             const Machine& m, const Files& after, Figures& figures) {
  const FsCall& call = clean.log[static_cast<std::size_t>(k - 1)];
  const std::set<std::string> names = right_names(clean.log, k);
  const std::string screen = screen_text(m.screen);
  const std::string old_log = file_in(clean.before, "ERROR.LOG").value_or("");
  const std::string new_log = file_in(after, "ERROR.LOG").value_or("");
  if (status == kExitConfiguration) {
    const auto shown = couldnt_find_name(m.screen);
    ASSERT_TRUE(shown.has_value()) << screen;
    EXPECT_TRUE(names.count(*shown) == 1) << "named " << *shown << "\n" << screen;
    EXPECT_EQ(new_log, old_log);
    expect_detail(m.screen.error_lines(), names, call);
    return;
  }
  const std::string shown_at = std::string(11, ' ') + "Execution Error # ";
  ASSERT_EQ(m.screen.row_text(12).rfind(shown_at, 0), 0u) << screen;
  const int number = std::atoi(m.screen.row_text(12).c_str() + shown_at.size());
  figures.numbers.insert(number);
  ASSERT_EQ(kDiskErrors.count(number), 1u) << "error number " << number << "\n" << screen;
  EXPECT_EQ(m.screen.row_text(12), testing::error_row(number, kDiskErrors.at(number)));
  // Standard error: first what the system reported, on which path, for the named file; then,
  // when ERROR.LOG could not take the entry, the entry as one line.
  std::string told;
  std::string detail = m.screen.error_lines();
  // A failed run still moves the blocks it completed into place, and says so when that
  // replaces the old report's blocks that the host had not taken in.
  const std::string replaced = "twinex: TWINEX.OUT held 1 block the host had not taken in; ";
  if (const std::size_t at = detail.find(replaced); at != std::string::npos) {
    detail.erase(at, detail.find('\n', at) + 1 - at);
  }
  const std::size_t entry_at = detail.find("twinex: Execution error # ");
  if (entry_at != std::string::npos) {
    told = detail.substr(entry_at);
    detail.erase(entry_at);
  }
  expect_detail(detail, names, call);
  if (sweep.log_fails) {
    EXPECT_EQ(new_log, old_log) << "ERROR.LOG changed by its own failed write";
    bool named = false;
    for (const std::string& n : names) {
      named = named || told.find(", last file opened " + n + " ") != std::string::npos;
    }
    EXPECT_TRUE(named) << "standard error: " << m.screen.error_lines();
  } else {
    ASSERT_EQ(new_log.compare(0, old_log.size(), old_log), 0) << "ERROR.LOG lost its entries";
    EXPECT_TRUE(told.empty()) << m.screen.error_lines();
    told = new_log.substr(old_log.size());
    bool named = false;
    for (const std::string& n : names) {
      named = named || told == testing::log_entry(number, n);
    }
    EXPECT_TRUE(named) << "entry: " << told;
  }
  EXPECT_EQ(logged_number(told), number) << told;
}

// What a run failed part-way may leave beside the host's files: its entry in ERROR.LOG, its
// journal when the failure came after the commit point, and a history file a rotation had not
// yet replaced or removed.
std::set<std::string> may_stay_after_a_failure() {
  std::set<std::string> names = {"ERROR.LOG", "TWINEX.JNL"};
  names.insert(kHistoryNames.begin(), kHistoryNames.end());
  return names;
}

// The blocks the failed run completed are in place: whatever failed, the run moves its report
// into place, so that the report is neither taken away nor left as the old one.
void completed_blocks_in_place(const Files& before, const Files& after, long blocks_written,
                               Faults& faults) {
  if (blocks_written == 0) return;
  const auto report = file_in(after, "TWINEX.OUT");
  const std::string blocks =
      std::to_string(blocks_written) + (blocks_written == 1 ? " block" : " blocks");
  if (!report) {
    faults.push_back("a report with " + blocks + " was removed");
  } else if (report == file_in(before, "TWINEX.OUT")) {
    faults.push_back("the old report is left, without the " + blocks + " the run completed");
  }
}

// The checks on the directory a run failed at call k left behind: it ended through the trap in
// force (or did all of its work), told of the failure, and left only what a failure may leave.
void check_failed_run(const CleanOutcome& clean, const Sweep& sweep, long k, int status,
                      const Machine& m, const Files& after, long blocks_written, Figures& figures) {
  const FsCall& call = clean.log[static_cast<std::size_t>(k - 1)];
  // Closing the directory after the run, the lock's last call, has nothing left to lose.
  if (status == kExitOk) {
    EXPECT_TRUE(lock_call(call) && call.op == FsOp::kClose) << "a failed call went unnoticed";
    EXPECT_TRUE(after == clean.after) << "exit status 0 without all of the work done";
    return;
  }
  const int expected_status = k < clean.trap_from ? kExitConfiguration : kExitRunFailure;
  ASSERT_EQ(status, expected_status) << screen_text(m.screen) << m.screen.error_lines();
  if (lock_call(call)) {
    const std::string op = call.op == FsOp::kOpen ? "open " : "lock ";
    EXPECT_EQ(m.screen.error_lines().rfind("twinex: " + op, 0), 0u) << m.screen.error_lines();
    expect_detail(m.screen.error_lines(), {}, call);
    EXPECT_EQ(screen_text(m.screen), "") << "the run showed something before it had the lock";
    EXPECT_TRUE(after == clean.before) << "a run without the lock touched a file";
    return;
  }
  expect_told_by_the_trap(clean, sweep, k, status, m, after, figures);
  Faults faults;
  index_records_as_before_or_held(clean.before.at(kIndexName), clean.after.at(kIndexName),
                                  file_in(after, kIndexName).value_or(""), faults);
  checkpoint_old_or_new(clean.before, clean.after, after, faults);
  history_as_a_clean_run_passes(clean.history_states, after, faults);
  report_begins_the_clean_one(clean.before, clean.blocks, after, faults);
  completed_blocks_in_place(clean.before, after, blocks_written, faults);
  nothing_new_beside_the_hosts_files(clean.before, clean.after, after, may_stay_after_a_failure(),
                                     faults);
  expect_no_faults(faults, "the directory after the failed run");
}

// The run after the failed one: together the two do exactly what one clean run does. Each file
// is as the clean run leaves it, but the report and ERROR.LOG: the blocks of the two reports
// together are the clean run's, and the failed run's entry in ERROR.LOG is the one the run after
// leaves.
void check_second_run(const CleanOutcome& clean, const Files& failed, const Files& after) {
  Faults faults;
  ends_as_the_clean_run(clean.after, after, kIndexName, {"ERROR.LOG", "TWINEX.OUT"}, faults);
  const auto old_report = file_in(clean.before, "TWINEX.OUT");
  Blocks told = report_in_whole_blocks(old_report, file_in(failed, "TWINEX.OUT"), faults);
  const Blocks last = report_in_whole_blocks(old_report, file_in(after, "TWINEX.OUT"), faults);
  no_block_told_twice(last, faults);
  told.insert(told.end(), last.begin(), last.end());
  every_clean_block_told(clean.blocks, told, faults);
  no_block_but_the_clean_ones(clean.blocks, told, faults);
  expect_no_faults(faults, "the run after the failed one");
  EXPECT_EQ(file_in(after, "ERROR.LOG"), file_in(failed, "ERROR.LOG"));
}

// One failed run at call k and the clean run after it.
void fail_one_call(const ScratchDir& dir, const Files& pristine, const CleanOutcome& clean,
                   const Sweep& sweep, long k, Figures& figures) {
  restore_directory(dir.path(), pristine);
  FaultInjectingFileSystem fs;
  fs.flush_to_disk(false);
  fs.arm(k, sweep.kind);
  // A read-only log or a full disk, taken in turn.
  if (sweep.log_fails && k % 2 == 0) fs.fail_path("ERROR.LOG", FsOp::kOpen, EACCES);
  if (sweep.log_fails && k % 2 == 1) fs.fail_path("ERROR.LOG", FsOp::kPwrite, ENOSPC);
  Machine m(&fs);
  const int status = m.run(sweep.tail);
  ASSERT_TRUE(fs.fired());
  ++figures.by_status[status];
  const Files failed = snapshot(dir.path());
  // The report's blocks are the writes of its draft that came before the failing call, after the
  // first, its header.
  long blocks_written = 0;
  for (long i = 1; i < k; ++i) {
    const FsCall& call = fs.log()[static_cast<std::size_t>(i - 1)];
    if (call.op == FsOp::kPwrite && call.path == "TWINEX.$$$") ++blocks_written;
  }
  blocks_written = std::max(0L, blocks_written - 1);
  check_failed_run(clean, sweep, k, status, m, failed, blocks_written, figures);
  EXPECT_EQ(failed.count(kIndexParam), 0u);

  FaultInjectingFileSystem plain;
  plain.flush_to_disk(false);
  Machine again(&plain);
  ASSERT_EQ(again.run(sweep.tail), kExitOk) << again.screen.error_lines();
  check_second_run(clean, failed, snapshot(dir.path()));
}

constexpr std::size_t kFailuresShown = 3;

void run_sweep(const Sweep& sweep, Figures& figures) {
  static const Files pristine = pristine_host();
  ScratchDir dir;
  const CleanOutcome clean = clean_outcome(dir, pristine, sweep.tail);
  ASSERT_FALSE(clean.blocks.empty());
  ASSERT_GT(clean.trap_from, 0);
  ASSERT_GT(clean.index_closed, clean.trap_from);
  ASSERT_GT(clean.history_states.size(), 3u) << "no rotation in the run";
  for (long k = 1; k <= static_cast<long>(clean.log.size()); ++k) {
    const FsCall& call = clean.log[static_cast<std::size_t>(k - 1)];
    if (phase_of(clean, k) != sweep.phase) continue;
    if (sweep.kind == Fault::kShortWrite && call.op != FsOp::kPwrite) continue;
    const std::string what = describe(k, call, sweep.kind);
    ::testing::TestPartResultArray parts;
    {
      // Every failed call is counted; the details of the first few are told.
      ::testing::ScopedFakeTestPartResultReporter quiet(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &parts);
      fail_one_call(dir, pristine, clean, sweep, k, figures);
    }
    ++figures.runs;
    ++figures.by_op[testing::op_name(call.op)];
    if (parts.size() == 0) continue;
    figures.failing.push_back(what);
    if (figures.failing.size() > kFailuresShown) continue;
    for (int i = 0; i < parts.size(); ++i) {
      ADD_FAILURE_AT(parts.GetTestPartResult(i).file_name(),
                     parts.GetTestPartResult(i).line_number())
          << what << ": " << parts.GetTestPartResult(i).message();
    }
  }
}

void report_figures(const std::string& title, const Figures& f) {
  std::ostringstream s;
  s << title << ": " << f.runs << " calls failed in turn (";
  const char* sep = "";
  for (const auto& [op, count] : f.by_op) {
    s << sep << op << " " << count;
    sep = ", ";
  }
  s << "); exit status";
  for (const auto& [status, count] : f.by_status) s << " " << status << ": " << count;
  s << "; error numbers";
  for (const int number : f.numbers) s << " " << number;
  std::cout << "[ figures  ] " << s.str() << "\n";
  if (f.failing.size() > kFailuresShown) {
    std::string all;
    for (const std::string& line : f.failing) all += "\n  " + line;
    ADD_FAILURE() << f.failing.size() << " failed calls gave a wrong outcome:" << all;
  }
}

struct SweepCase {
  const char* tail;
  Phase phase;
};

class EveryCallFails : public ::testing::TestWithParam<SweepCase> {};

TEST_P(EveryCallFails, AsARealSystemFails) {
  const SweepCase c = GetParam();
  const std::string title = std::string(c.tail) + " " + phase_name(c.phase);
  Figures errors;
  run_sweep(Sweep{c.tail, c.phase, Fault::kError, false}, errors);
  report_figures(title + ", each call failing", errors);
  Figures short_writes;
  run_sweep(Sweep{c.tail, c.phase, Fault::kShortWrite, false}, short_writes);
  report_figures(title + ", each write short", short_writes);
  // Under the run trap, once more with an error log that cannot be written either.
  if (c.phase != Phase::kConfiguration) {
    Figures unlogged;
    run_sweep(Sweep{c.tail, c.phase, Fault::kError, true}, unlogged);
    report_figures(title + ", each call failing and ERROR.LOG too", unlogged);
  }
}

void PrintTo(const SweepCase& c, std::ostream* out) {
  *out << c.tail << " " << phase_name(c.phase);
}

std::string case_name(const ::testing::TestParamInfo<SweepCase>& info) {
  return (std::string(info.param.tail) == "/H" ? "StatusA" : "StatusB") +
         phase_name(info.param.phase);
}

INSTANTIATE_TEST_SUITE_P(
    HoldModes, EveryCallFails,
    ::testing::Values(SweepCase{"/H", Phase::kConfiguration}, SweepCase{"/H", Phase::kScan},
                      SweepCase{"/H", Phase::kEnd}, SweepCase{"/V", Phase::kConfiguration},
                      SweepCase{"/V", Phase::kScan}, SweepCase{"/V", Phase::kEnd}),
    case_name);

// Out of memory at every allocation of a whole run in turn, the k-th one failing: the run ends
// with exit status 2 and error 7 in ERROR.LOG, never an abort; no draft is left, whatever the
// run was doing (copying a kept report with blocks into its draft, writing the journal); the
// host's files are as before or as after, and one more clean run does what one clean run does.
TEST(EveryAllocationFails, TheRunEndsAsAFailedRunAndLeavesNoDraft) {
  static const Files pristine = pristine_host();
  const RunOptions options(Text("/V"), false, true);
  ScratchDir dir;
  CleanOutcome clean;
  restore_directory(dir.path(), pristine);
  clean.before = snapshot(dir.path());
  long allocations = 0;
  {
    Machine m;
    testing::AllocationFault counting(0);
    ASSERT_EQ(m.run(options), kExitOk) << m.screen.error_lines();
    allocations = counting.counted();
  }
  clean.after = snapshot(dir.path());
  clean.blocks = report_blocks(file_in(clean.after, "TWINEX.OUT").value_or(""))
                     .value_or(std::vector<std::string>{});
  ASSERT_GT(clean.blocks.size(), 1u);
  ASSERT_GT(allocations, 100);
  const std::string entry = "*** Twinex *** Execution error # 7\r\n";
  std::map<int, long> by_status;
  long wrong = 0;
  for (long k = 1; k <= allocations; ++k) {
    restore_directory(dir.path(), pristine);
    ::testing::TestPartResultArray parts;
    {
      ::testing::ScopedFakeTestPartResultReporter quiet(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &parts);
      Machine m;
      int status = -1;
      bool fired = false;
      {
        testing::AllocationFault fault(k);
        status = m.run(options);
        fired = fault.fired();
      }
      ++by_status[status];
      const Files failed = snapshot(dir.path());
      if (fired) {
        EXPECT_EQ(status, kExitRunFailure) << m.screen.error_lines();
        const std::string log = file_in(failed, "ERROR.LOG").value_or("");
        EXPECT_NE(log.find(entry), std::string::npos) << m.screen.error_lines();
      }
      Faults faults;
      nothing_new_beside_the_hosts_files(clean.before, clean.after, failed,
                                         may_stay_after_a_failure(), faults);
      Machine again;
      ASSERT_EQ(again.run(options), kExitOk) << again.screen.error_lines();
      const Files second = snapshot(dir.path());
      // The entry the failed run logged is the one difference from a single clean run; the run
      // keeps its report, so the blocks of the clean run are all in the last one, beside those
      // the failed run moved into place.
      ends_as_the_clean_run(clean.after, second, kIndexName, {"ERROR.LOG", "TWINEX.OUT"}, faults);
      const Blocks told =
          report_in_whole_blocks(std::nullopt, file_in(second, "TWINEX.OUT"), faults);
      every_clean_block_told(clean.blocks, told, faults);
      no_block_but_the_clean_ones(clean.blocks, told, faults);
      expect_no_faults(faults, "the run out of memory and the run after it");
    }
    if (parts.size() == 0) continue;
    if (++wrong <= static_cast<long>(kFailuresShown)) {
      for (int i = 0; i < parts.size(); ++i) {
        ADD_FAILURE() << "allocation " << k << " of " << allocations
                      << " failed: " << parts.GetTestPartResult(i).message();
      }
    }
  }
  // A dry run that runs out of memory writes nothing either, not even its ERROR.LOG entry.
  const RunOptions dry(Text("/V"), true, true);
  long dry_allocations = 0;
  {
    restore_directory(dir.path(), pristine);
    Machine m;
    testing::AllocationFault counting(0);
    ASSERT_EQ(m.run(dry), kExitOk) << m.screen.error_lines();
    dry_allocations = counting.counted();
  }
  for (long k = 1; k <= dry_allocations; ++k) {
    restore_directory(dir.path(), pristine);
    const Files before = snapshot(dir.path());
    Machine m;
    int status = -1;
    {
      testing::AllocationFault fault(k);
      status = m.run(dry);
    }
    const bool right = status == kExitRunFailure && snapshot(dir.path()) == before;
    if (!right && ++wrong <= static_cast<long>(kFailuresShown)) {
      ADD_FAILURE() << "dry run, allocation " << k << " of " << dry_allocations << " failed: exit "
                    << status << "; " << m.screen.error_lines();
    }
  }
  std::cout << "[ figures  ] " << allocations << " allocations failed in turn; exit status";
  for (const auto& [status, count] : by_status) std::cout << " " << status << ": " << count;
  std::cout << "\n";
  EXPECT_EQ(wrong, 0) << wrong << " failed allocations gave a wrong outcome";
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
// The built program under an address-space limit, from one it runs within down to one its loader
// cannot start under: each run ends done (0) or as a failed run (2, "Out of memory" told on
// standard error), never killed by its abort, and leaves no draft.
TEST(EveryAllocationFails, UnderAMemoryLimitTheProgramNeverAborts) {
  static const Files pristine = pristine_host();
  ScratchDir dir;
  std::map<int, long> by_status;
  long wrong = 0;
  for (long kib = 8192; kib > 1024; kib -= 16) {
    restore_directory(dir.path(), pristine);
    const auto result = testing::run_binary(
        "/bin/sh", dir.path(),
        "-c 'ulimit -v " + std::to_string(kib) + "; exec " TWINEX_BINARY " --keep-report /V'");
    ++by_status[result.status];
    if (result.status == 127) break;  // the loader could not start it
    const Files after = snapshot(dir.path());
    bool right =
        result.status == kExitOk ||
        (result.status == kExitRunFailure && result.err.find("Out of memory") != std::string::npos);
    for (const std::string& draft : testing::kDraftNames) {
      right = right && after.count(draft) == 0;
    }
    if (!right && ++wrong <= static_cast<long>(kFailuresShown)) {
      ADD_FAILURE() << "under " << kib << " KiB: exit status " << result.status << ", "
                    << result.err;
    }
  }
  std::cout << "[ figures  ] address-space limits tried; exit status";
  for (const auto& [status, count] : by_status) std::cout << " " << status << ": " << count;
  std::cout << "\n";
  EXPECT_GT(by_status[kExitRunFailure], 0) << "no limit ran the program out of memory";
  EXPECT_EQ(wrong, 0);
}
#endif

}  // namespace
}  // namespace twinex
