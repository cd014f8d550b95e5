// A run beside a host that keeps working: between any two calls of a run the host appends
// records, kills or edits one, packs its index in place or into a new file renamed over it, or
// takes the report in. Whatever it does and whenever, a hold lands only on the message the run
// examined and changes only the hold's bytes, the index never grows, a reader of the report
// finds it whole, no block is lost or told twice, and the next run catches up.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "child_run.hpp"
#include "fail/trap.hpp"
#include "fault_injection.hpp"
#include "index/index_record.hpp"
#include "prim/number.hpp"
#include "run_invariants.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

namespace stdfs = std::filesystem;
using testing::FaultInjectingFileSystem;
using testing::Faults;
using testing::file_in;
using testing::Files;
using testing::FsCall;
using testing::FsOp;
using testing::kHistoryNames;
using testing::kReportHeader;
using testing::Machine;
using testing::no_block_told_twice;
using testing::nothing_new_beside_the_hosts_files;
using testing::report_blocks;
using testing::report_in_whole_blocks;
using testing::restore_directory;
using testing::ScratchDir;
using testing::snapshot;

const std::string kIndex = "MAIL.DAT";
const std::string kReport = "TWINEX.OUT";
const auto kWidth = static_cast<std::size_t>(kRecordLength);
constexpr unsigned char kKilled = 0x60;  // status byte A of a message the host has killed
constexpr long kCheckpoint = 100;

// Duplicates among the new bulletins and against the history, two killed records low in the file
// for a pack to remove, and a report of an earlier run that the host has not taken in yet.
const char* const kHost =
    "checkpoint  100\n"
    "msg 1 B ALL N0CALL : FIRST RECORD\n"
    "msg 95 B ALL W1AW a=96 : KILLED LONG AGO\n"
    "msg 99 B ALL W1AW : BELOW THE CHECKPOINT\n"
    "msg 101 B ALL W1AW : WEATHER NET\n"
    "msg 102 B ALL K1ABC a=96 : KILLED BEFORE\n"
    "msg 103 B ALL K1ABC : SWAP MEET\n"
    "msg 104 B ALL W2XYZ : FIELD DAY\n"
    "msg 105 B ALL W1AW : WEATHER NET\n"
    "msg 106 B ALL W3ABC : NEW THING\n"
    "msg 107 B ALL K1ABC : SWAP MEET\n"
    "msg 108 B ALL W2XYZ : FIELD DAY\n"
    "msg 109 B ALL W1AW : WEATHER NET\n"
    "file TWINEX.D5    50ALL < W1AW = WEATHER NET\n"
    "file TWINEX.D5    60ALL < K1ABC = SWAP MEET\n"
    "file TWINEX.OUT SP N0CALL < N0CALL\n"
    "file TWINEX.OUT Twinex Files found report >\n"
    "file TWINEX.OUT\n"
    "file TWINEX.OUT\n"
    "file TWINEX.OUT Msg. #60 Possible 1 dupe(s) found by Twinex on 02-28-1994 at 21:00:00 with\n"
    "file TWINEX.OUT Msg. #50 ALL < K1ABC = SWAP MEET\n"
    "file TWINEX.OUT\n";

// ---------------------------------------------------------------------------------------------
// The index as records, and the host's own changes to it.

std::vector<IndexRecord> records_of(const std::string& index) {
  std::vector<IndexRecord> records;
  for (std::size_t at = 0; at + kWidth <= index.size(); at += kWidth) {
    records.emplace_back(std::string_view(index).substr(at, kWidth));
  }
  return records;
}

std::string bytes_of(const std::vector<IndexRecord>& records) {
  std::string bytes;
  for (const IndexRecord& r : records) bytes.append(r.bytes());
  return bytes;
}

long number_of(const IndexRecord& r) {
  return static_cast<long>(r.message_number());
}

std::size_t position_of(const std::vector<IndexRecord>& records, long number) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (number_of(records[i]) == number) return i;
  }
  throw std::logic_error("no message " + std::to_string(number));
}

// Writes bytes at offset of the host's file, as the host writes a record in place.
void write_in_place(const stdfs::path& file, std::size_t offset, const std::string& bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

IndexRecord message(long number, const std::string& from, const std::string& subject) {
  fixture::Message m;
  m.number = number;
  m.to = "ALL";
  m.from = from;
  m.subject = subject;
  return fixture::make_record(m);
}

std::vector<IndexRecord> packed(const std::vector<IndexRecord>& records) {
  std::vector<IndexRecord> kept;
  std::copy_if(records.begin(), records.end(), std::back_inserter(kept),
               [](const IndexRecord& r) { return r.status_a() != kKilled; });
  return kept;
}

// One thing the host does: to its files in dir, and to the model of its index the test keeps.
struct HostAction {
  const char* name;
  std::function<void(const stdfs::path& dir, std::vector<IndexRecord>& model)> act;
};

void kill_message(const stdfs::path& dir, std::vector<IndexRecord>& model, long number) {
  const std::size_t at = position_of(model, number);
  model[at].raw()[field::kStatusA] = kKilled;
  write_in_place(dir / kIndex, at * kWidth + field::kStatusA, std::string(1, char(kKilled)));
}

// A subject edited: the bytes from the subject's length on, which a hold never writes.
void edit_subject(const stdfs::path& dir, std::vector<IndexRecord>& model, long number,
                  const std::string& subject) {
  const std::size_t at = position_of(model, number);
  IndexRecord edited = message(number, "W1AW", subject);
  std::copy(edited.raw().begin() + field::kSubjectLength, edited.raw().end(),
            model[at].raw().begin() + field::kSubjectLength);
  write_in_place(dir / kIndex, at * kWidth + field::kSubjectLength,
                 std::string(model[at].bytes().substr(field::kSubjectLength)));
}

void append_messages(const stdfs::path& dir, std::vector<IndexRecord>& model,
                     const std::vector<IndexRecord>& added) {
  std::ofstream f(dir / kIndex, std::ios::binary | std::ios::app);
  for (const IndexRecord& r : added) {
    model.push_back(r);
    f.write(r.bytes().data(), static_cast<std::streamsize>(kWidth));
  }
}

// The host packs by reading its index as it is now (holds included) and leaving out the killed.
void pack_in_place(const stdfs::path& dir, std::vector<IndexRecord>& model) {
  model = packed(records_of(fixture::read_file(dir / kIndex)));
  const std::string bytes = bytes_of(model);
  write_in_place(dir / kIndex, 0, bytes);
  stdfs::resize_file(dir / kIndex, bytes.size());
}

// Windows refuses to rename a file over one that a run holds open: the host's pack then fails,
// and its index stays as it was.
void pack_by_rename(const stdfs::path& dir, std::vector<IndexRecord>& model) {
  std::vector<IndexRecord> kept = packed(records_of(fixture::read_file(dir / kIndex)));
  fixture::write_file(dir / "MAIL.NEW", bytes_of(kept));
  std::error_code refused;
  stdfs::rename(dir / "MAIL.NEW", dir / kIndex, refused);
  if (refused) {
    stdfs::remove(dir / "MAIL.NEW");
    return;
  }
  model = std::move(kept);
}

// The host takes the report in: it reads the file, then deletes it.
struct Imports {
  std::vector<std::string> reports;  // what each import read
};

void import_report(const stdfs::path& dir, Imports& imports) {
  if (!stdfs::exists(dir / kReport)) return;
  imports.reports.push_back(fixture::read_file(dir / kReport));
  stdfs::remove(dir / kReport);
}

// ---------------------------------------------------------------------------------------------
// What the run leaves, against what the host did.

IndexRecord held_form(IndexRecord r, const std::string& tail) {
  const bool by_a = tail == "/H";
  r.set_status_word(by_a ? r.status_a() + 1 : r.status_a() + 256);
  r.set_hold_marker(kHeldMarker);
  return r;
}

struct Reported {
  std::vector<std::string> blocks;  // every block the host got or finds, in the order told
  std::set<long> numbers;           // the bulletins those blocks name
};

// The key a block reports its bulletin under: its second line is "Msg. #N KEY".
std::string key_of_block(const std::string& block) {
  const std::size_t line = block.find("\r\n", 2) + 2;
  const std::size_t key = block.find(' ', line + 6) + 1;  // after "Msg. #E"
  return block.substr(key, block.find("\r\n", key) - key);
}

bool says_not_held(const std::string& block) {
  return block.find("** NOT HELD **, the message changed during the run") != std::string::npos;
}

// The block of each bulletin the run reported, by its number.
std::map<long, std::string> blocks_by_number(const Reported& reported) {
  std::map<long, std::string> blocks;
  for (const std::string& block : reported.blocks) blocks[std::atol(block.c_str() + 8)] = block;
  return blocks;
}

// Every duplicate the run reported is held, unless its block says it is not or the host has
// changed it since (killed, edited, held, removed); every record the run held carries the key of
// the block that reported it, as the record stood when the hold was written: after the host's
// action when the run held it later.
void check_holds_match_blocks(const std::vector<IndexRecord>& model,
                              const std::vector<IndexRecord>& before, const std::string& now,
                              const Reported& run, Faults& faults) {
  const std::map<long, std::string> blocks = blocks_by_number(run);
  const std::vector<IndexRecord> got = records_of(now);
  std::map<long, const IndexRecord*> held_before;
  for (const IndexRecord& r : before) {
    if (r.hold_marker() == kHeldMarker) held_before[number_of(r)] = &r;
  }
  for (std::size_t i = 0; i < model.size() && i < got.size(); ++i) {
    const long number = number_of(model[i]);
    const auto block = blocks.find(number);
    if (block == blocks.end()) continue;
    const bool held = got[i].hold_marker() == kHeldMarker && model[i].hold_marker() != kHeldMarker;
    const std::string name = "Msg. #" + std::to_string(number);
    if (held) {
      const auto early = held_before.find(number);
      const IndexRecord& seen = early != held_before.end() ? *early->second : got[i];
      if (bulletin_key(seen).str() != key_of_block(block->second)) {
        faults.push_back(name + " held under another key than its block's");
      }
      continue;
    }
    const bool unchanged = model[i].examined_by_scan() && model[i].hold_marker() != kHeldMarker &&
                           bulletin_key(model[i]).str() == key_of_block(block->second);
    if (unchanged && !says_not_held(block->second)) {
      faults.push_back(name + " reported, still in the index, and not held");
    }
  }
}

// A report the host read or finds: whole blocks, or the old report (which adds nothing).
void add_report(Reported& reported, const std::string& report, const std::string& old_report,
                Faults& faults) {
  for (const std::string& block : report_in_whole_blocks(old_report, report, faults)) {
    reported.blocks.push_back(block);
    reported.numbers.insert(std::atol(block.c_str() + 8));  // "\r\nMsg. #N"
  }
}

// What the host was told across the run and the one after it: each report it took in, the one
// the run left, and the one the run after left when that is another.
struct Told {
  Reported by_the_run;  // up to the report the run left
  Reported all;
};

Told reports_told(const Imports& imports, const Files& first, const Files& after,
                  const std::string& old_report, Faults& faults) {
  Told told;
  for (const std::string& r : imports.reports) add_report(told.all, r, old_report, faults);
  const auto first_report = file_in(first, kReport);
  if (first_report) add_report(told.all, *first_report, old_report, faults);
  told.by_the_run = told.all;
  if (const auto r = file_in(after, kReport); r && r != first_report) {
    add_report(told.all, *r, old_report, faults);
  }
  return told;
}

// The hold's bytes of a record: the status word to the hold marker.
std::string_view hold_span(const IndexRecord& r) {
  return r.bytes().substr(field::kStatusA, field::kHoldMarker + 1 - field::kStatusA);
}

// The index after the run, against the host's model of it: the same records, except those the
// run held, each the message it examined, eligible and unmarked in the host's file, changed only
// in the hold's bytes, and reported. In `window` (the host's write came between a hold's re-read
// and its write: the one window that remains) the hold's bytes may be those of the record that
// was at that place before the host's write, over whatever the host left there.
void check_index(const std::vector<IndexRecord>& model, const std::vector<IndexRecord>& before,
                 const std::string& now, const std::string& tail, const Reported& reported,
                 bool window, Faults& faults) {
  const std::vector<IndexRecord> got = records_of(now);
  if (now.size() != model.size() * kWidth) {
    faults.push_back("the index has " + std::to_string(now.size()) + " bytes, the host's " +
                     std::to_string(model.size() * kWidth));
    return;
  }
  for (std::size_t i = 0; i < model.size(); ++i) {
    if (got[i].bytes() == model[i].bytes()) continue;
    const long number = number_of(model[i]);
    const std::string name = "record of Msg. #" + std::to_string(number);
    const bool held_now = got[i].bytes() == held_form(model[i], tail).bytes() &&
                          model[i].hold_marker() != kHeldMarker && model[i].examined_by_scan();
    bool held_before = false;
    if (window) {
      IndexRecord rest = model[i];
      const std::string_view span = hold_span(got[i]);
      std::copy(span.begin(), span.end(), rest.raw().begin() + field::kStatusA);
      held_before = i < before.size() && rest.bytes() == got[i].bytes() &&
                    span == hold_span(held_form(before[i], tail));
    }
    if (!held_now && !held_before) {
      faults.push_back(name + " changed by the run beyond a hold");
    } else if (held_now && reported.numbers.count(number) == 0) {
      faults.push_back(name + " held but never reported");
    }
  }
}

// Every bulletin of the index above the old checkpoint is in the history, by its number: examined
// by the run or by the one after it (an edit after the examination is not looked at again).
void check_caught_up(const Files& after, Faults& faults, long checkpoint = kCheckpoint) {
  std::string history = "\r\n";
  for (const std::string& name : kHistoryNames) history += file_in(after, name).value_or("");
  for (const IndexRecord& r : records_of(after.at(kIndex))) {
    const long number = number_of(r);
    if (number <= checkpoint || !r.examined_by_scan()) continue;
    std::string shown = std::to_string(number);
    shown.insert(0, 5 - shown.size(), ' ');
    if (history.find("\r\n" + shown) == std::string::npos) {
      faults.push_back("Msg. #" + std::to_string(number) + " was never examined");
    }
  }
}

struct ActionCase {
  const char* tail;
  bool keep_report;
  HostAction action;
  bool moves_records = false;  // records move to other places in the file
};

// ---------------------------------------------------------------------------------------------
// The sweep: the host's action after call k of a run, and the run after it; then the checks.

// What the run with the host's action and the run after it left, and when the host came.
struct ActedRun {
  int status = -1;
  int next_status = -1;  // the run after; -1 when the acted run failed and none was made
  std::string error_lines;
  bool in_hold_window = false;     // the host came between a hold's re-read and its write
  bool in_publish_window = false;  // the host came after the run's last look at the report
  // The host's file as the host leaves it: what the run had made of it when the host came, with
  // the host's own change. The run's holds after that are what it may differ by.
  std::vector<IndexRecord> model;
  std::vector<IndexRecord> before_action;  // the index as the host found it when it came
  Files first;                             // after the run
  Files after;                             // after the run after it
};

// One run with the host's action after call k, and, when it ended well or as "try later", the
// clean run after it.
ActedRun run_with_host_action(const ScratchDir& dir, const Files& pristine, const ActionCase& c,
                              long k) {
  restore_directory(dir.path(), pristine);
  ActedRun run;
  run.model = records_of(pristine.at(kIndex));
  run.before_action = run.model;
  FaultInjectingFileSystem fs;
  fs.flush_to_disk(false);
  bool watching = false;
  bool looking = false;  // only lookups since the action
  fs.on_call([&](const FsCall& call, long) {
    if (looking && call.op != FsOp::kStat && call.op != FsOp::kLstat &&
        call.op != FsOp::kListDirectory) {
      run.in_publish_window = call.op == FsOp::kRename && call.path == "TWINEX.$$$";
      looking = false;
    }
    if (watching && call.path == kIndex && (call.op == FsOp::kPread || call.op == FsOp::kPwrite)) {
      run.in_hold_window = call.op == FsOp::kPwrite;
      watching = false;
    }
    if (fs.calls() != k) return;
    run.before_action = records_of(fixture::read_file(dir / kIndex));
    run.model = run.before_action;
    c.action.act(dir.path(), run.model);
    watching = true;
    looking = true;
  });
  Machine m(&fs);
  run.status = m.run(RunOptions{Text(c.tail), false, c.keep_report});
  run.error_lines = m.screen.error_lines();
  run.first = snapshot(dir.path());
  if (run.status != kExitOk && run.status != kExitTryLater) return run;

  FaultInjectingFileSystem plain;
  plain.flush_to_disk(false);
  Machine next(&plain);
  run.next_status = next.run(RunOptions{Text(c.tail), false, c.keep_report});
  run.after = snapshot(dir.path());
  return run;
}

// The run ended well, or as "try later" when the host replaced the index; so did the run after.
// Beside a working host no clean run can be compared: each run leaves only the host's own names.
bool check_runs_ended(const ActedRun& run, const ActionCase& c, const Files& pristine,
                      Faults& faults) {
  if (run.status != kExitOk && run.status != kExitTryLater) {
    faults.push_back("exit status " + std::to_string(run.status) + ": " + run.error_lines);
    return false;
  }
  if (run.status == kExitTryLater && std::string(c.action.name) != "pack by rename") {
    faults.push_back("exit status 75 without the index replaced");
  }
  if (run.next_status != kExitOk) {
    faults.push_back("the run after exited " + std::to_string(run.next_status));
  }
  nothing_new_beside_the_hosts_files(pristine, {}, run.first, {}, faults);
  nothing_new_beside_the_hosts_files(pristine, {}, run.after, {}, faults);
  return true;
}

// The old report's block reaches the host once when the run keeps it, at most once when not;
// twice only when the host read the old report after the run's last look at it and before its
// rename, the window no rename can close.
void check_old_block_reached_the_host(const ActedRun& run, const ActionCase& c,
                                      const std::string& old_report, const Imports& imports,
                                      Faults& faults) {
  const std::string old_block = report_blocks(old_report)->front();
  long old_seen = 0;
  for (const std::string& r : imports.reports) old_seen += r.find(old_block) != std::string::npos;
  if (const auto first_report = file_in(run.first, kReport)) {
    old_seen += first_report->find(old_block) != std::string::npos;
  }
  const long most = run.in_publish_window ? 2 : 1;
  if (old_seen > most || (c.keep_report && old_seen == 0)) {
    faults.push_back("the old report's block reached the host " + std::to_string(old_seen) +
                     " times");
  }
}

struct Outcome {
  int status = -1;
  Faults faults;
  std::vector<std::string> reported;  // the run's blocks, taken in by the host or left for it
};

// Everything the run with the host's action and the run after it must have kept to.
Outcome check_acted_run(const ActedRun& run, const ActionCase& c, const Files& pristine,
                        const Imports& imports) {
  Outcome out;
  out.status = run.status;
  if (!check_runs_ended(run, c, pristine, out.faults)) return out;
  const std::string& old_report = pristine.at(kReport);
  const Told told = reports_told(imports, run.first, run.after, old_report, out.faults);
  // The run after one that recorded nothing reports its bulletins again; otherwise no block is
  // told twice. A pack in place may move a record the walk has examined to a place below it,
  // where the walk meets it again; what a second look at a bulletin gives is the history's to say.
  if (run.status == kExitOk && !c.moves_records) no_block_told_twice(told.all.blocks, out.faults);
  check_old_block_reached_the_host(run, c, old_report, imports, out.faults);
  out.reported = told.all.blocks;
  // A pack between a hold's re-read and its write leaves that write over another record, or past
  // the new end: the one window no program beside a host that does not lock can close.
  if (c.moves_records && run.in_hold_window) return out;
  check_index(run.model, run.before_action, run.first.at(kIndex), c.tail, told.all,
              run.in_hold_window, out.faults);
  if (run.status == kExitOk && !run.in_hold_window) {
    check_holds_match_blocks(run.model, run.before_action, run.first.at(kIndex), told.by_the_run,
                             out.faults);
  }
  check_caught_up(run.after, out.faults);
  return out;
}

const ActionCase kActions[] = {
    {"/V",
     false,
     {"append",
      [](const stdfs::path& dir, std::vector<IndexRecord>& model) {
        append_messages(dir, model,
                        {message(110, "W1AW", "WEATHER NET"), message(111, "W4ABC", "FRESH")});
      }}},
    {"/H",
     false,
     {"kill",
      [](const stdfs::path& dir, std::vector<IndexRecord>& m) { kill_message(dir, m, 107); }}},
    {"/V",
     false,
     {"kill",
      [](const stdfs::path& dir, std::vector<IndexRecord>& m) { kill_message(dir, m, 109); }}},
    {"/V",
     false,
     {"edit",
      [](const stdfs::path& dir, std::vector<IndexRecord>& m) {
        edit_subject(dir, m, 105, "WEATHER NET CANCELLED");
      }}},
    {"/V", false, {"pack in place", pack_in_place}, true},
    {"/H", false, {"pack in place", pack_in_place}, true},
    {"/V", false, {"pack by rename", pack_by_rename}},
};

// Every call of the run on Linux; under Wine, where each run costs fifty times as much, every
// third, so that the suite's other long tests beside these still end in time.
#ifdef _WIN32
constexpr long kCallStep = 3;
#else
constexpr long kCallStep = 1;
#endif

const Files& pristine_host() {
  static const Files pristine = [] {
    ScratchDir d;
    d.build_host(kHost);
    return snapshot(d.path());
  }();
  return pristine;
}

// One step of the sweep: the host's action after call k, and what the runs kept to.
Outcome act_after_call(const ScratchDir& dir, const ActionCase& c, long k, const Imports& imports) {
  const ActedRun run = run_with_host_action(dir, pristine_host(), c, k);
  return check_acted_run(run, c, pristine_host(), imports);
}

// The calls of a clean run of this case.
long calls_of_clean_run(const ScratchDir& dir, const char* tail, bool keep) {
  restore_directory(dir.path(), pristine_host());
  FaultInjectingFileSystem fs;
  fs.flush_to_disk(false);
  Machine clean(&fs);
  EXPECT_EQ(clean.run(RunOptions{Text(tail), false, keep}), kExitOk);
  return fs.calls();
}

class HostActions : public ::testing::TestWithParam<ActionCase> {};

// A host action at every point of a run.
TEST_P(HostActions, BetweenAnyTwoCallsOfARun) {
  const ActionCase& c = GetParam();
  ScratchDir dir;
  const long calls = calls_of_clean_run(dir, c.tail, c.keep_report);
  std::map<int, long> statuses;
  for (long k = 1; k <= calls; k += kCallStep) {
    Imports none;
    const Outcome out = act_after_call(dir, c, k, none);
    ++statuses[out.status];
    EXPECT_TRUE(out.faults.empty())
        << "after call " << k << ": " << ::testing::PrintToString(out.faults);
  }
#ifndef _WIN32
  if (std::string(c.action.name) == "pack by rename") {
    EXPECT_GT(statuses[kExitTryLater], 0) << "the replaced index was never noticed";
  }
#endif
  EXPECT_GT(statuses[kExitOk], 0);
}

std::string action_name(const ::testing::TestParamInfo<ActionCase>& info) {
  std::string name;
  for (const char* word = info.param.action.name; *word != '\0'; ++word) {
    if (*word != ' ') name.push_back(*word);
  }
  return name + (std::string(info.param.tail) == "/H" ? "StatusA" : "StatusB");
}

void PrintTo(const ActionCase& c, std::ostream* out) {
  *out << c.action.name << " " << c.tail;
}

INSTANTIATE_TEST_SUITE_P(Table, HostActions, ::testing::ValuesIn(kActions), action_name);

// The host takes the report in at every point of a run: no block is lost to the import, none is
// written into the report it took, none it took is written again.
class ReportImport : public ::testing::TestWithParam<bool> {};

TEST_P(ReportImport, BetweenAnyTwoCallsOfARun) {
  const bool keep = GetParam();
  ScratchDir dir;
  const long calls = calls_of_clean_run(dir, "/V", keep);
  const auto clean_blocks = report_blocks(snapshot(dir.path()).at(kReport));
  ASSERT_TRUE(clean_blocks && clean_blocks->size() >= 4);
  const std::string old_block = report_blocks(pristine_host().at(kReport))->front();
  for (long k = 1; k <= calls; k += kCallStep) {
    Imports imports;
    const ActionCase c{"/V", keep, {"import", [&](const stdfs::path& d, std::vector<IndexRecord>&) {
                                      import_report(d, imports);
                                    }}};
    const Outcome out = act_after_call(dir, c, k, imports);
    EXPECT_EQ(out.status, kExitOk);
    EXPECT_TRUE(out.faults.empty())
        << "after call " << k << ": " << ::testing::PrintToString(out.faults);
    for (const std::string& block : *clean_blocks) {
      if (block == old_block) continue;
      EXPECT_EQ(std::count(out.reported.begin(), out.reported.end(), block), 1)
          << "after call " << k << ", block " << block.substr(2, 10);
    }
  }
}

std::string keeping_name(const ::testing::TestParamInfo<bool>& keep) {
  return keep.param ? "KeepReport" : "Replace";
}

INSTANTIATE_TEST_SUITE_P(KeepingOrNot, ReportImport, ::testing::Bool(), keeping_name);

// ---------------------------------------------------------------------------------------------
// Once with the built program, the host working in this process as fast as it can for as long
// as the run goes on (a bounded number of actions, no assumption of timing): appends, kills,
// edits and imports. Its packs are the table's above, where the moment is chosen.

// A record with the hold's bytes blanked: what the host alone decides.
std::string outside_hold(const IndexRecord& r) {
  std::string bytes(r.bytes());
  std::fill(bytes.begin() + field::kStatusA, bytes.begin() + field::kHoldMarker + 1, '\0');
  return bytes;
}

TEST(LiveHost, BesideARealRun) {
  constexpr int kMostActions = 400;
  ScratchDir dir;
  // An earlier run's report that the host has not taken in yet.
  fixture::HostDescription host = testing::large_host(4000);  // the history holds them all
  for (const char* line :
       {"SP N0CALL < N0CALL", "Twinex Files found report >", "", "",
        "Msg. #8 Possible 1 dupe(s) found by Twinex on 02-28-1994 at 21:00:00 with",
        "Msg. #7 ALL < W1AW = REPEAT 0", ""}) {
    host.add_file_line(kReport, line);
  }
  fixture::write_host(dir.path(), host);
  const std::string old_report = fixture::read_file(dir / kReport);
  std::vector<IndexRecord> records = records_of(fixture::read_file(dir / kIndex));
  std::map<long, std::string> host_bytes;  // each message as the host last wrote it
  for (const IndexRecord& r : records) host_bytes[number_of(r)] = outside_hold(r);
  long next_number = number_of(records.back()) + 1;
  Imports imports;

  testing::ChildRun run(dir.path(), "/V");
  ASSERT_TRUE(run.started());
  int actions = 0;
  // Where each message is: the run's holds change no place, the host's packs do.
  std::vector<IndexRecord> model = records;
  for (; actions < kMostActions && !run.poll(); ++actions) {
    const std::size_t some = static_cast<std::size_t>(actions * 37) % model.size();
    switch (actions % 4) {
      case 0: {
        const std::vector<IndexRecord> added = {
            message(next_number, "W1AW", "REPEAT " + std::to_string(actions % 100)),
            message(next_number + 1, "W9XYZ", "FRESH " + std::to_string(actions))};
        next_number += 2;
        append_messages(dir.path(), model, added);
        for (const IndexRecord& r : added) host_bytes[number_of(r)] = outside_hold(r);
        break;
      }
      case 1:
        if (some > 0) kill_message(dir.path(), model, number_of(model[some]));
        break;
      case 2:
        if (some > 0) {
          edit_subject(dir.path(), model, number_of(model[some]),
                       "EDITED " + std::to_string(actions));
          host_bytes[number_of(model[some])] = outside_hold(model[some]);
        }
        break;
      case 3:
        import_report(dir.path(), imports);
        break;
    }
  }
  const auto status = run.wait(std::chrono::minutes(2));
  ASSERT_TRUE(status.has_value()) << "the run did not end";
  EXPECT_EQ(*status, kExitOk);
  EXPECT_FALSE(stdfs::exists(dir / "TWINEX.$$$"));
  const Files first = snapshot(dir.path());
  ASSERT_EQ(testing::run_to_end(dir.path(), "/V").status.value_or(-1), kExitOk);
  const Files after = snapshot(dir.path());

  Faults faults;
  const Reported reported = reports_told(imports, first, after, old_report, faults).all;
  // No report the host took is written again: each block reaches it once.
  no_block_told_twice(reported.blocks, faults);
  // The run wrote the hold's bytes and no others, and held only bulletins it reported.
  for (const IndexRecord& r : records_of(first.at(kIndex))) {
    const long number = number_of(r);
    const auto known = host_bytes.find(number);
    if (known == host_bytes.end() || known->second != outside_hold(r)) {
      faults.push_back("Msg. #" + std::to_string(number) + " has bytes the host did not write");
    }
    if (r.hold_marker() == kHeldMarker && reported.numbers.count(number) == 0) {
      faults.push_back("Msg. #" + std::to_string(number) + " held but never reported");
    }
  }
  check_caught_up(after, faults, 5);
  std::cout << "[ figures  ] " << actions << " actions of the host beside the run, "
            << imports.reports.size() << " imports, exit status " << *status << "\n";
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

}  // namespace
}  // namespace twinex
