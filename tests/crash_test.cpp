// A run cut short at every one of its calls, by a dying process or by a power loss, and the run
// after the reboot: together they must do what one clean run does. Also the order of the syncs
// that makes the end of a run durable, a held status-33 record after a stop, and a stop signal
// that arrives while the run's work is being committed.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "crash_simulation.hpp"
#include "dupe/journal.hpp"
#include "fail/trap.hpp"
#include "fault_injection.hpp"
#include "index/index_record.hpp"
#include "prim/error.hpp"
#include "prim/number.hpp"
#include "prim/signals.hpp"
#include "run_invariants.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

using testing::Blocks;
using testing::checkpoint_old_or_new;
using testing::CrashModel;
using testing::CrashRecordingFileSystem;
using testing::CrashReplay;
using testing::ends_as_the_clean_run;
using testing::every_clean_block_told;
using testing::Fault;
using testing::FaultInjectingFileSystem;
using testing::Faults;
using testing::file_as_the_clean_run;
using testing::file_in;
using testing::Files;
using testing::FsCall;
using testing::FsOp;
using testing::index_as_the_clean_run;
using testing::kCrashModels;
using testing::kDirectory;
using testing::kHistoryNames;
using testing::kOneStateModels;
using testing::kRecordWidth;
using testing::lines;
using testing::Machine;
using testing::no_block_but_the_clean_ones;
using testing::no_block_told_twice;
using testing::report_blocks;
using testing::report_in_whole_blocks;
using testing::restore_directory;
using testing::ScratchDir;
using testing::snapshot;
using testing::visible;

const std::string kReportName = "TWINEX.OUT";
const std::string kJournal = "TWINEX.JNL";
const std::string kJournalDraft = "TWINEX.JN$";

// A host as a run finds it, and what its clean run must show, so that no fixture passes by doing
// nothing.
struct CrashFixture {
  const char* name;
  const char* tail;
  const char* host;         // the host builder's description
  const char* index;        // the index's path in the directory
  std::size_t newest_fill;  // filler bytes ahead of TWINEX.D5's own lines; 0 for none
  std::size_t blocks;       // the duplicates the clean run reports
  long raised_from_33;      // a bulletin whose hold raises status byte A from 33 to 34, or 0
  bool rotates;             // the clean run moves the history files down
};

// A first run over a host, holding by status byte A: a plain hold, a status-33 bulletin raised to
// 34, a no-hold note, a duplicate held before, and a record above status 33 passed over.
const char* const kStatusAFirstRun =
    "file NOHOLD.DUP SWAP\n"
    "msg 301 B ALL W1AW : WEATHER NET\n"
    "msg 302 B ALL K1ABC a=33 : FIELD DAY\n"
    "msg 303 B ALL K1ABC : SWAP MEET\n"
    "msg 304 B ALL W2XYZ hold=199 : LOCAL NET\n"
    "msg 305 B ALL W3ABC a=40 : PASSED OVER\n"
    "msg 306 B ALL K1ABC : FIELD DAY\n"
    "msg 307 B ALL K1ABC : SWAP MEET\n"
    "msg 308 B ALL W2XYZ : LOCAL NET\n"
    "msg 309 B ALL W1AW : WEATHER NET\n"
    "msg 310 B ALL W4ABC : ONLY ONCE\n";

// A host with the checkpoint, history and report of an earlier run, its index in a directory of
// its own, holding by status byte B; the new bulletins repeat old keys and one of their own.
const char* const kStatusBEarlierRun =
    "index BBS/MAIL.DAT\n"
    "checkpoint  4700\n"
    "file NOHOLD.DUP KEPS\n"
    "file TWINEX.D4  4650ALL < W1AW = WEATHER NET\n"
    "file TWINEX.D5  4690ALL < K1ABC = SWAP MEET\n"
    "file TWINEX.D5  4699AMSAT < VK2JK = KEPS 2026-051\n"
    "file TWINEX.OUT SP N0CALL < N0CALL\n"
    "file TWINEX.OUT Twinex Files found report >\n"
    "file TWINEX.OUT\n"
    "file TWINEX.OUT\n"
    "file TWINEX.OUT Msg. #4690 Possible 1 dupe(s) found by Twinex on 02-28-1994 at 21:00:00 with\n"
    "file TWINEX.OUT Msg. #4650 ALL < K1ABC = SWAP MEET\n"
    "file TWINEX.OUT\n"
    "msg 4695 B ALL W1AW : WEATHER NET\n"
    "msg 4701 B ALL W1AW : WEATHER NET\n"
    "msg 4702 B ALL K1ABC a=33 : SWAP MEET\n"
    "msg 4703 B AMSAT VK2JK : KEPS 2026-051\n"
    "msg 4704 B ALL W5ABC : NEW ONE\n"
    "msg 4705 B ALL W1AW : WEATHER NET\n";

// A newest history file close to full: the second key line moves the files down, dropping
// TWINEX.D1's keys and removing the file that follows the missing TWINEX.D3. Report only.
const char* const kRotation =
    "checkpoint  500\n"
    "file TWINEX.D1   100ALL < W1AW = OLDEST NEWS\n"
    "file TWINEX.D2   200ALL < K1ABC = SWAP MEET\n"
    "file TWINEX.D4   400ALL < W2XYZ = FIELD DAY\n"
    "file TWINEX.D5   480ALL < W1AW = WEATHER NET\n"
    "msg 499 B ALL W9ABC : BELOW THE CHECKPOINT\n"
    "msg 501 B ALL K1ABC : SWAP MEET\n"
    "msg 502 B ALL W2XYZ : FIELD DAY\n"
    "msg 503 B ALL W6ABC : FRESH ONE\n"
    "msg 504 B ALL W1AW : WEATHER NET\n"
    "msg 505 B ALL W7ABC : ANOTHER ONE\n";

// Every message is at or below the checkpoint: the history stays, the report goes.
const char* const kNothingNew =
    "checkpoint  4712\n"
    "file TWINEX.D5  4711ALL < W1AW = WEATHER NET\n"
    "file TWINEX.D5  4712ALL < W1AW = WEATHER NET\n"
    "file TWINEX.OUT SP N0CALL < N0CALL\n"
    "file TWINEX.OUT Twinex Files found report >\n"
    "file TWINEX.OUT\n"
    "msg 4711 B ALL W1AW : WEATHER NET\n"
    "msg 4712 B ALL W1AW : WEATHER NET\n";

// Ten bulletins and their ten duplicates, held by status byte B: the holds of records 12 to 21,
// one of whose spans crosses the index's 4 KiB boundary (and a 512-byte one with it).
const char* const kPageCrossingHolds =
    "msg 401 B ALL W1AW : NET A\n"
    "msg 402 B ALL W1AW : NET B\n"
    "msg 403 B ALL W1AW : NET C\n"
    "msg 404 B ALL W1AW : NET D\n"
    "msg 405 B ALL W1AW : NET E\n"
    "msg 406 B ALL W1AW : NET F\n"
    "msg 407 B ALL W1AW : NET G\n"
    "msg 408 B ALL W1AW : NET H\n"
    "msg 409 B ALL W1AW : NET I\n"
    "msg 410 B ALL W1AW : NET J\n"
    "msg 411 B ALL W1AW : NET A\n"
    "msg 412 B ALL W1AW : NET B\n"
    "msg 413 B ALL W1AW : NET C\n"
    "msg 414 B ALL W1AW : NET D\n"
    "msg 415 B ALL W1AW : NET E\n"
    "msg 416 B ALL W1AW : NET F\n"
    "msg 417 B ALL W1AW : NET G\n"
    "msg 418 B ALL W1AW : NET H\n"
    "msg 419 B ALL W1AW : NET I\n"
    "msg 420 B ALL W1AW : NET J\n";

// New bulletins, none a duplicate: the history grows, nothing is reported or held.
const char* const kFreshOnly =
    "checkpoint  600\n"
    "file TWINEX.D5   590ALL < W1AW = WEATHER NET\n"
    "msg 601 B ALL K1ABC : SWAP MEET\n"
    "msg 602 B ALL W2XYZ : FIELD DAY\n";

const CrashFixture kFixtures[] = {
    {"StatusAFirstRun", "/H", kStatusAFirstRun, "MAIL.DAT", 0, 4, 302, false},
    {"StatusBEarlierRun", "/V", kStatusBEarlierRun, "BBS/MAIL.DAT", 0, 4, 0, false},
    {"Rotation", "", kRotation, "MAIL.DAT", 31950, 3, 0, true},
    {"NothingNew", "/H", kNothingNew, "MAIL.DAT", 0, 0, 0, false},
    {"PageCrossingHolds", "/V", kPageCrossingHolds, "MAIL.DAT", 0, 10, 0, false},
    {"FreshOnly", "/H", kFreshOnly, "MAIL.DAT", 0, 0, 0, false},
};

void PrintTo(const CrashFixture& f, std::ostream* out) {
  *out << f.name;
}

std::string fixture_name(const ::testing::TestParamInfo<CrashFixture>& info) {
  return info.param.name;
}

const CrashFixture& fixture_named(const std::string& name) {
  for (const CrashFixture& f : kFixtures) {
    if (name == f.name) return f;
  }
  throw std::invalid_argument("no fixture " + name);
}

// Builds the fixture's host in dir and returns its files.
Files build(const ScratchDir& dir, const CrashFixture& f) {
  dir.build_host(f.host);
  if (f.newest_fill > 0) {
    const std::string own = dir.has("TWINEX.D5") ? dir.read("TWINEX.D5") : "";
    dir.write("TWINEX.D5", testing::filler_history(f.newest_fill, own));
  }
  return snapshot(dir.path());
}

// ---------------------------------------------------------------------------------------------
// What a run leaves, and how it differs from what one clean run leaves.

struct CleanRun {
  Files after;
  std::vector<std::string> blocks;
  std::string index;
};

std::vector<std::string> blocks_in(const Files& files) {
  const auto report = file_in(files, kReportName);
  if (!report) return {};
  return report_blocks(*report).value_or(std::vector<std::string>{});
}

// Whether finishing the journal leaves the history and the checkpoint of the clean run.
bool finishes_to_clean_run(const CleanRun& clean, const std::string& bytes) {
  Journal journal;
  try {
    journal = decode_journal(bytes);
  } catch (const RunError&) {
    return false;
  }
  if (file_in(clean.after, "LAST.DUP") != journal.checkpoint_line.str() + "\r\n") return false;
  return std::all_of(journal.files.begin(), journal.files.end(), [&](const Journal::File& f) {
    const auto want = file_in(clean.after, f.name.str());
    return f.present ? want == f.bytes : !want.has_value();
  });
}

// What a crash after the run's end keeps: each record held as the clean run holds it, none
// twice; the history and checkpoint alike. A journal may be left only where its removal never
// reached the disk: the work it stands for is then done, and finishing it again changes nothing.
// (A draft whose removal never reached the disk may come back too: the next run writes it anew.)
void committed_as_the_clean_run(const CleanRun& clean, const Files& now, Faults& lost) {
  index_as_the_clean_run(file_in(now, clean.index).value_or(""), clean.after.at(clean.index), lost);
  file_as_the_clean_run(now, clean.after, "LAST.DUP", lost);
  for (const std::string& name : kHistoryNames) file_as_the_clean_run(now, clean.after, name, lost);
  if (const auto journal = file_in(now, kJournal);
      journal && !finishes_to_clean_run(clean, *journal)) {
    lost.push_back("TWINEX.JNL is left behind, and finishing it differs from the clean run");
  }
}

// The blocks of the reports that crashes left behind, for the host to have taken.
Blocks adding(Blocks blocks, const Blocks& more) {
  blocks.insert(blocks.end(), more.begin(), more.end());
  return blocks;
}

// Everything by which crashed runs and the run after them together fall short of one clean run:
// the run after ends as the clean run, but for its report and the drafts the crash left (a run
// writes a draft anew before it renames it, and one with nothing to write leaves it be); every
// block of the clean run is in a report a crash left or in that one, which holds none twice and
// none the clean run does not.
Faults losses(const CleanRun& clean, const Files& crashed, const Blocks& left, int status,
              const Machine& rerun, const Files& after) {
  Faults lost;
  if (status != kExitOk) {
    lost.push_back("the run after the crash exited " + std::to_string(status) + ":\n" +
                   testing::screen_text(rerun.screen) + rerun.screen.error_lines());
  }
  const Blocks now = report_in_whole_blocks(std::nullopt, file_in(after, kReportName), lost);
  every_clean_block_told(clean.blocks, adding(left, now), lost);
  no_block_but_the_clean_ones(clean.blocks, now, lost);
  no_block_told_twice(now, lost);
  std::set<std::string> aside = {kReportName};
  for (const std::string& draft : testing::kDraftNames) {
    if (crashed.count(draft) != 0) aside.insert(draft);
  }
  ends_as_the_clean_run(clean.after, after, clean.index, aside, lost);
  return lost;
}

// What a reader of the directory finds right after a crash, before any run mends anything: the
// report is absent, the old one, or a header and whole blocks; the checkpoint is old or new; and
// once the run's work is committed (its journal in place, or the new checkpoint), every block of
// it is on the disk, in that report or in one the host took earlier (left).
Faults torn_at_crash(const CleanRun& clean, const Files& initial, const Blocks& left,
                     const Files& crashed) {
  Faults lost;
  const Blocks blocks =
      report_in_whole_blocks(file_in(initial, kReportName), file_in(crashed, kReportName), lost);
  checkpoint_old_or_new(initial, clean.after, crashed, lost);
  const auto journal = file_in(crashed, kJournal);
  const bool moved = file_in(crashed, "LAST.DUP") == file_in(clean.after, "LAST.DUP") &&
                     file_in(initial, "LAST.DUP") != file_in(clean.after, "LAST.DUP");
  if (!moved && !(journal && finishes_to_clean_run(clean, *journal))) return lost;
  Faults missing;
  every_clean_block_told(clean.blocks, adding(left, blocks_in(crashed)), missing);
  for (const std::string& fault : missing) lost.push_back("the run is committed, and " + fault);
  return lost;
}

// What a run that has ended well must already have on the disk, whatever a crash then keeps:
// the next run would find nothing new, and anything missing here would stay missing.
Faults unsaved_at_end(const CleanRun& clean, const Blocks& left, const Files& crashed) {
  Faults lost;
  every_clean_block_told(clean.blocks, adding(left, blocks_in(crashed)), lost);
  committed_as_the_clean_run(clean, crashed, lost);
  return lost;
}

// ---------------------------------------------------------------------------------------------
// The crash models themselves, on calls made by hand: what each keeps of names and bytes.

struct DiskStep {
  const char* what;
  std::function<void(FileSystem&)> call;
  std::array<Files, 4> kept;  // the directory after a crash, in the order of kOneStateModels
};

int open_or_fail(FileSystem& fs, const std::string& path, int flags) {
  const int fd = fs.open(path, flags, 0666);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  return fd;
}

void write_at(FileSystem& fs, const std::string& path, int flags, const std::string& bytes,
              int64_t at, bool sync) {
  const int fd = open_or_fail(fs, path, flags);
  fs.pwrite(fd, bytes.data(), bytes.size(), at);
  if (sync) fs.sync(fd);
  fs.close(fd);
}

TEST(CrashModels, KeepWhatTheirDiskWouldKeep) {
  ScratchDir dir;
  dir.write("OLD", "old");
  dir.write("BBS/IDX", "0123456789");
  // The directory BBS is there after every step: only files come and go.
  auto on_disk = [](Files files) {
    files["BBS"] = kDirectory;
    return files;
  };
  const std::vector<DiskStep> steps = {
      {"a new file written and synced, its name not",
       [](FileSystem& fs) { write_at(fs, "NEW", O_WRONLY | O_CREAT, "new", 0, true); },
       {on_disk({{"BBS/IDX", "0123456789"}, {"NEW", "new"}, {"OLD", "old"}}),
        on_disk({{"BBS/IDX", "0123456789"}, {"OLD", "old"}}),
        on_disk({{"BBS/IDX", "0123456789"}, {"NEW", "new"}, {"OLD", "old"}}),
        on_disk({{"BBS/IDX", "0123456789"}, {"NEW", "new"}, {"OLD", "old"}})}},
      {"renamed over the old file",
       [](FileSystem& fs) { fs.rename("NEW", "OLD"); },
       {on_disk({{"BBS/IDX", "0123456789"}, {"OLD", "new"}}),
        on_disk({{"BBS/IDX", "0123456789"}, {"OLD", "old"}}),
        on_disk({{"BBS/IDX", "0123456789"}, {"OLD", "new"}}),
        on_disk({{"BBS/IDX", "0123456789"}, {"OLD", "new"}})}},
      {"bytes overwritten and appended, unsynced",
       [](FileSystem& fs) {
         write_at(fs, "BBS/IDX", O_RDWR, "AB", 2, false);
         write_at(fs, "BBS/IDX", O_RDWR, "XY", 10, false);
       },
       {on_disk({{"BBS/IDX", "01AB456789XY"}, {"OLD", "new"}}),
        on_disk({{"BBS/IDX", "0123456789"}, {"OLD", "old"}}),
        on_disk({{"BBS/IDX", "0123456789XY"}, {"OLD", "new"}}),
        on_disk({{"BBS/IDX", "0123456789"}, {"OLD", "new"}})}},
      {"the top directory synced, not the one below it",
       [](FileSystem& fs) { fs.sync_directory("."); },
       {on_disk({{"BBS/IDX", "01AB456789XY"}, {"OLD", "new"}}),
        on_disk({{"BBS/IDX", "0123456789"}, {"OLD", "new"}}),
        on_disk({{"BBS/IDX", "0123456789XY"}, {"OLD", "new"}}),
        on_disk({{"BBS/IDX", "0123456789"}, {"OLD", "new"}})}},
      {"a file removed, and one emptied and written again",
       [](FileSystem& fs) {
         fs.unlink("OLD");
         write_at(fs, "BBS/IDX", O_WRONLY | O_TRUNC, "z", 0, false);
       },
       {on_disk({{"BBS/IDX", "z"}}), on_disk({{"BBS/IDX", "0123456789"}, {"OLD", "new"}}),
        on_disk({{"BBS/IDX", "z"}}), on_disk({{"BBS/IDX", "0123456789"}})}},
      {"both synced",
       [](FileSystem& fs) {
         const int fd = open_or_fail(fs, "BBS/IDX", O_RDONLY);
         fs.sync(fd);
         fs.close(fd);
         fs.sync_directory(".");
       },
       {on_disk({{"BBS/IDX", "z"}}), on_disk({{"BBS/IDX", "z"}}), on_disk({{"BBS/IDX", "z"}}),
        on_disk({{"BBS/IDX", "z"}})}},
  };
  CrashRecordingFileSystem fs(dir.path());
  std::vector<long> ends;
  for (const DiskStep& step : steps) {
    step.call(fs);
    ends.push_back(static_cast<long>(fs.calls().size()));
  }
  CrashReplay replay(fs);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    replay.advance_to(ends[i]);
    for (std::size_t m = 0; m < kOneStateModels.size(); ++m) {
      EXPECT_EQ(replay.crash_states(kOneStateModels[m]), std::vector<Files>{steps[i].kept[m]})
          << steps[i].what << ", " << testing::model_name(kOneStateModels[m]);
    }
  }
  EXPECT_EQ(replay.after_crash(CrashModel::kProcessCrash), snapshot(dir.path()));
}

// ---------------------------------------------------------------------------------------------
// The sweep: a crash after every call, under every model, and a run after each.

std::string describe(const std::vector<FsCall>& calls, long k) {
  const FsCall& call = calls[static_cast<std::size_t>(k - 1)];
  return "call " + std::to_string(k) + " (" + testing::op_name(call.op) + " " + call.path +
         (call.target.empty() ? "" : " -> " + call.target) + ")";
}

struct CrashFailure {
  CrashModel model;
  std::string where;
  std::vector<std::string> lost;
};

constexpr std::size_t kFailuresShown = 3;

void report_failures(const std::string& fixture, const std::vector<CrashFailure>& failures) {
  for (std::size_t i = 0; i < failures.size() && i < kFailuresShown; ++i) {
    ADD_FAILURE() << fixture << ", " << testing::model_name(failures[i].model) << ", crash after "
                  << failures[i].where << ":" << lines(failures[i].lost);
  }
  if (failures.size() <= kFailuresShown) return;
  std::string all;
  for (const CrashFailure& f : failures) {
    all += "\n  " + std::string(testing::model_name(f.model)) + ", " + f.where + ": " + f.lost[0];
    if (f.lost.size() > 1) all += " (and " + std::to_string(f.lost.size() - 1) + " more)";
  }
  ADD_FAILURE() << fixture << ": " << failures.size() << " crashed states fall short:" << all;
}

struct SweepOutcome {
  std::map<CrashModel, std::size_t> states;  // the different states each model gave
  std::size_t runs = 0;
  std::size_t second_states = 0;  // states a second crash gave, in the runs after the first
  std::vector<CrashFailure> failures;
};

SweepOutcome sweep_crashes(const ScratchDir& dir, const CleanRun& clean,
                           const CrashRecordingFileSystem& recorder, const std::string& tail,
                           const Blocks& left, bool crash_again,
                           std::span<const CrashModel> models = kCrashModels);

// The models of the second crash. Under Wine, where each run costs fifty times as much, the
// models of one state each, so that the suite's other long tests beside these still end in time.
#ifdef _WIN32
constexpr std::span<const CrashModel> kSecondCrashModels = kOneStateModels;
#else
constexpr std::span<const CrashModel> kSecondCrashModels = kCrashModels;
#endif

// One run over a crashed state, and what it and the crashes before it together lost. With
// crash_again, that run is itself cut short at every call, and the run after that checked.
std::vector<std::string> run_after_crash(const ScratchDir& dir, const CleanRun& clean,
                                         const Files& crashed, const std::string& tail,
                                         const Blocks& left, bool crash_again, SweepOutcome& out) {
  restore_directory(dir.path(), crashed);
  CrashRecordingFileSystem recorder(dir.path());
  Machine rerun(&recorder);
  const int status = rerun.run(tail);
  std::vector<std::string> lost = losses(clean, crashed, left, status, rerun, snapshot(dir.path()));
  if (!crash_again || !lost.empty()) return lost;
  const SweepOutcome second =
      sweep_crashes(dir, clean, recorder, tail, left, false, kSecondCrashModels);
  for (const auto& [model, count] : second.states) out.second_states += count;
  out.runs += second.runs;
  for (const CrashFailure& f : second.failures) {
    lost.push_back("then " + std::string(testing::model_name(f.model)) + " after " + f.where +
                   " of the run after it:" + lines(f.lost));
  }
  return lost;
}

// A crash after every call under every model. A state that two calls or two models leave alike
// is run once. left: the blocks of the reports earlier crashes left.
SweepOutcome sweep_crashes(const ScratchDir& dir, const CleanRun& clean,
                           const CrashRecordingFileSystem& recorder, const std::string& tail,
                           const Blocks& left, bool crash_again,
                           std::span<const CrashModel> models) {
  SweepOutcome out;
  std::map<Files, std::size_t> state_ids;
  std::vector<std::vector<std::string>> verdicts;
  std::map<CrashModel, std::set<std::size_t>> checked;
  CrashReplay replay(recorder);
  for (long k = 1; k <= static_cast<long>(recorder.calls().size()); ++k) {
    replay.advance_to(k);
    for (const CrashModel model : models) {
      for (Files& crashed : replay.crash_states(model)) {
        const auto [state, fresh] = state_ids.try_emplace(std::move(crashed), verdicts.size());
        if (fresh) {
          std::vector<std::string> lost =
              torn_at_crash(clean, recorder.initial(), left, state->first);
          const std::vector<std::string> after =
              run_after_crash(dir, clean, state->first, tail, adding(left, blocks_in(state->first)),
                              crash_again, out);
          lost.insert(lost.end(), after.begin(), after.end());
          verdicts.push_back(std::move(lost));
        }
        if (!checked[model].insert(state->second).second) continue;
        const std::vector<std::string>& lost = verdicts[state->second];
        if (!lost.empty()) out.failures.push_back({model, describe(recorder.calls(), k), lost});
      }
    }
  }
  // Once the run has ended, its work survives whatever the crash keeps.
  for (const CrashModel model : models) {
    for (const Files& crashed : replay.crash_states(model)) {
      const std::vector<std::string> lost = unsaved_at_end(clean, left, crashed);
      if (!lost.empty()) out.failures.push_back({model, "the end of the run", lost});
    }
    out.states[model] = checked[model].size();
  }
  out.runs += verdicts.size();
  return out;
}

class CrashSweep : public ::testing::TestWithParam<CrashFixture> {
 protected:
  // The clean run, recorded, and what it must show.
  void SetUp() override {
    const CrashFixture& fx = GetParam();
    const Files pristine = build(dir_, fx);
    recorder_.emplace(dir_.path());
    Machine first(&*recorder_);
    ASSERT_EQ(first.run(fx.tail), kExitOk) << first.screen.error_lines();
    clean_ = CleanRun{snapshot(dir_.path()), {}, fx.index};
    clean_.blocks = blocks_in(clean_.after);
    ASSERT_EQ(clean_.blocks.size(), fx.blocks)
        << visible(file_in(clean_.after, kReportName).value_or(""));
    if (fx.rotates) {
      ASSERT_NE(file_in(clean_.after, "TWINEX.D1"), file_in(pristine, "TWINEX.D1"));
    }
  }

  std::string title() const {
    const CrashFixture& fx = GetParam();
    return std::string(fx.name) + " " + (*fx.tail != '\0' ? fx.tail : "(report only)");
  }

  ScratchDir dir_;
  std::optional<CrashRecordingFileSystem> recorder_;  // made once the host is there
  CleanRun clean_;
};

TEST_P(CrashSweep, EveryCallEveryModel) {
  const SweepOutcome out = sweep_crashes(dir_, clean_, *recorder_, GetParam().tail, {}, false);
  std::cout << "[ figures  ] " << title() << ": " << recorder_->calls().size() << " calls, "
            << recorder_->changes().size() << " changes; states checked:";
  for (const auto& [model, count] : out.states) {
    std::cout << " " << testing::model_name(model) << " " << count << ",";
  }
  std::cout << " " << out.runs << " runs after a crash\n";
  report_failures(GetParam().name, out.failures);
}

// The run after a crash finishes the crashed run's work or does it again; it must survive a
// crash of its own just as well.
TEST_P(CrashSweep, ASecondCrashInTheRunAfter) {
  // The first crash under the models of one state each, the second under all: the run after a
  // crash tears and reorders its own holds and renames, and the torn and reordered states of the
  // first crash, each swept again, would take many minutes.
  const SweepOutcome out =
      sweep_crashes(dir_, clean_, *recorder_, GetParam().tail, {}, true, kOneStateModels);
  std::size_t first_states = 0;
  for (const auto& [model, count] : out.states) first_states += count;
  std::cout << "[ figures  ] " << title() << ": " << first_states << " states after a first crash, "
            << out.second_states << " after a second, " << out.runs << " runs\n";
  report_failures(GetParam().name, out.failures);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CrashSweep, ::testing::ValuesIn(kFixtures), fixture_name);

// ---------------------------------------------------------------------------------------------
// One clean run watched call by call.

std::optional<IndexRecord> record_of(const std::string& index, long number) {
  for (std::size_t at = 0; at + kRecordWidth <= index.size(); at += kRecordWidth) {
    const IndexRecord r(std::string_view(index).substr(at, kRecordWidth));
    if (r.message_number() == static_cast<Real>(number)) return r;
  }
  return std::nullopt;
}

// The fixture's status-33 bulletin as a hold by status byte A leaves it.
bool held_at_34(const ScratchDir& dir, const CrashFixture& fx) {
  const auto r = record_of(dir.read(fx.index), fx.raised_from_33);
  return r && r->status_a() == kHighestStatusA + 1 && r->hold_marker() == kHeldMarker;
}

struct CleanReference {
  Files after;
  std::vector<FsCall> log;
  long hold_call = 0;  // the write that holds the status-33 bulletin
};

CleanReference clean_reference(const ScratchDir& dir, const CrashFixture& fx) {
  CleanReference clean;
  FaultInjectingFileSystem fs;
  fs.flush_to_disk(false);
  fs.on_call([&](const FsCall& call, long) {
    if (clean.hold_call == 0 && fx.raised_from_33 != 0 && call.op == FsOp::kPwrite &&
        call.path == fx.index && held_at_34(dir, fx)) {
      clean.hold_call = fs.calls();
    }
  });
  Machine m(&fs);
  EXPECT_EQ(m.run(fx.tail), kExitOk) << m.screen.error_lines();
  clean.after = snapshot(dir.path());
  clean.log = fs.log();
  return clean;
}

// Every file that differs from the clean run's, the index record by record.
Faults differences(const Files& now, const Files& clean, const std::string& index) {
  Faults found;
  ends_as_the_clean_run(clean, now, index, {}, found);
  return found;
}

// ---------------------------------------------------------------------------------------------
// A status-33 bulletin held by status byte A becomes 34. The hold is written during the commit:
// a stop signal then changes nothing, and the run ends as a clean one does; a run that fails
// right after the hold leaves it so, and the next run must finish the work without holding it
// again.

enum class Interruption { kStopSignal, kFailedCall };

class StatusThirtyThreeHold : public ::testing::TestWithParam<Interruption> {};

TEST_P(StatusThirtyThreeHold, IsExaminedByTheNextRun) {
  const CrashFixture& fx = fixture_named("StatusAFirstRun");
  ScratchDir dir;
  const Files pristine = build(dir, fx);
  const CleanReference clean = clean_reference(dir, fx);
  ASSERT_GT(clean.hold_call, 0) << "the clean run did not hold Msg. #" << fx.raised_from_33;

  restore_directory(dir.path(), pristine);
  FaultInjectingFileSystem fs;
  fs.flush_to_disk(false);
  const bool by_signal = GetParam() == Interruption::kStopSignal;
  if (by_signal) {
    fs.on_call([&](const FsCall&, long) {
      if (fs.calls() == clean.hold_call) note_stop_request(SIGTERM);
    });
  } else {
    fs.arm(clean.hold_call + 1, Fault::kError);
  }
  Machine cut(&fs);
  const int status = cut.run(fx.tail);
  note_stop_request(0);
  EXPECT_EQ(status, by_signal ? kExitOk : kExitRunFailure) << cut.screen.error_lines();
  ASSERT_TRUE(held_at_34(dir, fx))
      << "the run did not end with Msg. #" << fx.raised_from_33 << " held";
  if (by_signal) {
    const std::vector<std::string> found = differences(snapshot(dir.path()), clean.after, fx.index);
    EXPECT_TRUE(found.empty()) << "after the signalled run:" << lines(found);
    return;
  }
  // The failed run's entry in ERROR.LOG stays.
  Files expected = clean.after;
  ASSERT_TRUE(dir.has("ERROR.LOG"));
  expected["ERROR.LOG"] = dir.read("ERROR.LOG");

  FaultInjectingFileSystem plain;
  plain.flush_to_disk(false);
  Machine next(&plain);
  ASSERT_EQ(next.run(fx.tail), kExitOk) << next.screen.error_lines();
  const std::vector<std::string> found = differences(snapshot(dir.path()), expected, fx.index);
  EXPECT_TRUE(found.empty()) << "after the next run:" << lines(found);
}

std::string interruption_name(const ::testing::TestParamInfo<Interruption>& info) {
  return info.param == Interruption::kStopSignal ? "StopSignal" : "FailedCall";
}

INSTANTIATE_TEST_SUITE_P(Interruptions, StatusThirtyThreeHold,
                         ::testing::Values(Interruption::kStopSignal, Interruption::kFailedCall),
                         interruption_name);

// ---------------------------------------------------------------------------------------------
// The order of the calls that makes the end of a run durable.

// The calls that make a run's work durable, and the changes of names they make durable, one a
// line: "sync_data MAIL.DAT", "sync TWINEX.$$$", "rename TWINEX.$$$ TWINEX.OUT".
std::vector<std::string> durability_calls(const std::vector<FsCall>& log) {
  std::vector<std::string> calls;
  for (FsCall call : log) {
    std::replace(call.path.begin(), call.path.end(), '\\', '/');  // as Windows writes paths
    switch (call.op) {
      case FsOp::kSync:
      case FsOp::kSyncData:
      case FsOp::kSyncDirectory:
      case FsOp::kUnlink:
        calls.push_back(std::string(testing::op_name(call.op)) + " " + call.path);
        break;
      case FsOp::kRename:
        calls.push_back("rename " + call.path + " " + call.target);
        break;
      default:
        break;
    }
  }
  return calls;
}

// Each fixture's run, sync by sync: the report's draft synced and renamed into place; the
// journal's draft synced, then (when the run renamed a report) the directory synced, so that the
// report's new name is on the disk before the journal's can be, whatever order the file system
// keeps; the journal renamed and the directory synced: the commit. Then the holds on the disk (a
// data sync is enough for a file whose name and length the host keeps), each file the journal
// replaces synced before its rename, and one sync of the directory after the last of them before
// the journal goes; the journal's removal needs none, since a journal that comes back is finished
// again. Without a journal the checkpoint's rename and the directory's sync are the commit. The
// syncs counted: as many as before the holds went into the journal (the index's data sync moved
// from the end of the scan to after the commit), and one more directory sync in a run that
// reports (holding or not); a run that reports nothing makes no more.
struct CommitCase {
  const char* fixture;
  std::vector<std::string> calls;
};

// A run that reports and holds: the report, the journal, the holds, the files from the journal.
std::vector<std::string> holding_run(const std::string& index) {
  return {"sync TWINEX.$$$",
          "rename TWINEX.$$$ TWINEX.OUT",
          "sync TWINEX.JN$",
          "sync_directory .",
          "rename TWINEX.JN$ TWINEX.JNL",
          "sync_directory .",
          "sync_data " + index,
          "sync TWINEX.$$H",
          "rename TWINEX.$$H TWINEX.D5",
          "sync LAST.$$$",
          "rename LAST.$$$ LAST.DUP",
          "sync_directory .",
          "unlink TWINEX.JNL"};
}

const CommitCase kCommitOrders[] = {
    {"StatusAFirstRun", holding_run("MAIL.DAT")},
    {"StatusBEarlierRun", holding_run("BBS/MAIL.DAT")},
    {"Rotation",
     {"sync TWINEX.$$$", "rename TWINEX.$$$ TWINEX.OUT", "sync TWINEX.JN$", "sync_directory .",
      "rename TWINEX.JN$ TWINEX.JNL", "sync_directory .", "sync TWINEX.$$H",
      "rename TWINEX.$$H TWINEX.D1", "unlink TWINEX.D2", "sync TWINEX.$$H",
      "rename TWINEX.$$H TWINEX.D3", "sync TWINEX.$$H", "rename TWINEX.$$H TWINEX.D4",
      "sync TWINEX.$$H", "rename TWINEX.$$H TWINEX.D5", "sync LAST.$$$", "rename LAST.$$$ LAST.DUP",
      "sync_directory .", "unlink TWINEX.JNL"}},
    // No block: the draft goes, and the old report with it.
    {"NothingNew",
     {"sync LAST.$$$", "rename LAST.$$$ LAST.DUP", "sync_directory .", "unlink TWINEX.$$$",
      "unlink TWINEX.OUT"}},
    {"PageCrossingHolds", holding_run("MAIL.DAT")},
    // No duplicate: the journal alone, as before the holds went into it.
    {"FreshOnly",
     {"sync TWINEX.JN$", "rename TWINEX.JN$ TWINEX.JNL", "sync_directory .", "sync TWINEX.$$H",
      "rename TWINEX.$$H TWINEX.D5", "sync LAST.$$$", "rename LAST.$$$ LAST.DUP",
      "sync_directory .", "unlink TWINEX.JNL", "unlink TWINEX.$$$"}},
};

class CommitOrder : public ::testing::TestWithParam<CrashFixture> {};

TEST_P(CommitOrder, SyncsComeBeforeTheNamesThatNeedThem) {
  const CrashFixture& fx = GetParam();
  ScratchDir dir;
  build(dir, fx);
  const CleanReference clean = clean_reference(dir, fx);
  const auto expected =
      std::find_if(std::begin(kCommitOrders), std::end(kCommitOrders),
                   [&](const CommitCase& c) { return c.fixture == std::string(fx.name); });
  ASSERT_NE(expected, std::end(kCommitOrders)) << "no order written for " << fx.name;
  EXPECT_EQ(durability_calls(clean.log), expected->calls);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CommitOrder, ::testing::ValuesIn(kFixtures), fixture_name);

// ---------------------------------------------------------------------------------------------
// Once the journal is being put in place the run's work is committed: a stop signal then changes
// nothing, and the run ends as a clean one does.

struct CommitPoint {
  const char* name;
  FsOp op;
  const char* path;
};

const CommitPoint kCommitPoints[] = {
    {"JournalRename", FsOp::kRename, "TWINEX.JN$"},
    {"HistoryRename", FsOp::kRename, "TWINEX.$$H"},
    {"CheckpointRename", FsOp::kRename, "LAST.$$$"},
    {"JournalRemoval", FsOp::kUnlink, "TWINEX.JNL"},
};

void PrintTo(const CommitPoint& p, std::ostream* out) {
  *out << p.name;
}

class SignalDuringCommit : public ::testing::TestWithParam<CommitPoint> {};

TEST_P(SignalDuringCommit, DoesNotInterruptIt) {
  const CommitPoint point = GetParam();
  const CrashFixture& fx = fixture_named("StatusAFirstRun");
  ScratchDir dir;
  const Files pristine = build(dir, fx);
  const CleanReference clean = clean_reference(dir, fx);

  restore_directory(dir.path(), pristine);
  FaultInjectingFileSystem fs;
  fs.flush_to_disk(false);
  bool raised = false;
  fs.on_call([&](const FsCall& call, long) {
    if (!raised && call.op == point.op && call.path == point.path) {
      note_stop_request(SIGTERM);
      raised = true;
    }
  });
  Machine m(&fs);
  const int status = m.run(fx.tail);
  note_stop_request(0);
  ASSERT_TRUE(raised) << "the run never reached " << point.name;
  EXPECT_EQ(status, kExitOk) << testing::screen_text(m.screen);
  testing::expect_end_count(m, static_cast<long>(fx.blocks));
  const std::vector<std::string> found = differences(snapshot(dir.path()), clean.after, fx.index);
  EXPECT_TRUE(found.empty()) << "after the signalled run:" << lines(found);
}

std::string point_name(const ::testing::TestParamInfo<CommitPoint>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Points, SignalDuringCommit, ::testing::ValuesIn(kCommitPoints),
                         point_name);

// ---------------------------------------------------------------------------------------------
// twinex --init cut short at every call, under every model: the directory then holds nothing of
// the set-up, and --init again does it all; or the set-up is committed, and the next run
// finishes it from the journal. Either way the host ends as one clean --init leaves it.

// Bulletins with subjects long enough that the set-up fills all five history files.
std::string set_up_host_description() {
  std::string host = "file NOTYPE.DUP P\n";
  for (long n = 1; n <= 1300; ++n) {
    host += "msg " + std::to_string(100 + n) + (n % 30 == 0 ? " P" : " B") + " ALL W" +
            std::to_string(n % 10) +
            "AW : " + std::string(static_cast<std::size_t>(90 + n % 37), 'S') + " " +
            std::to_string(n % 700) + "\n";
  }
  return host;
}

bool holds_part_of_a_set_up(const Files& files) {
  for (const char* name : {"LAST.DUP", "TWINEX.JNL"}) {
    if (files.count(name) != 0) return true;
  }
  return !testing::history_of(files).empty();
}

TEST(SetUpCrash, LeavesNothingOrTheWholeSetUp) {
  ScratchDir dir;
  dir.build_host(set_up_host_description());
  const Files pristine = snapshot(dir.path());
  CrashRecordingFileSystem recorder(dir.path());
  {
    Machine m(&recorder);
    ASSERT_EQ(init_twinex(m.io, false), kExitOk) << m.screen.error_lines();
  }
  const Files clean = snapshot(dir.path());
  ASSERT_EQ(testing::history_of(clean).size(), kHistoryNames.size());
  ASSERT_EQ(std::count_if(
                recorder.calls().begin(), recorder.calls().end(),
                [](const FsCall& c) { return c.op == FsOp::kRename && c.path == kJournalDraft; }),
            1)
      << "the set-up commits through the journal";

  std::vector<std::string> failures;
  std::set<Files> seen;
  CrashReplay replay(recorder);
  for (long k = 1; k <= static_cast<long>(recorder.calls().size()); ++k) {
    replay.advance_to(k);
    for (const CrashModel model : kCrashModels) {
      for (const Files& crashed : replay.crash_states(model)) {
        if (!seen.insert(crashed).second) continue;
        const std::string where =
            std::string(testing::model_name(model)) + " after " + describe(recorder.calls(), k);
        const bool committed = holds_part_of_a_set_up(crashed);
        if (!committed &&
            testing::without(crashed, {"TWINEX.$$H", "TWINEX.JN$", "LAST.$$$"}) != pristine) {
          failures.push_back(where + ": the host's files changed without a set-up");
        }
        restore_directory(dir.path(), crashed);
        Machine next;
        const int status = committed ? next.run() : init_twinex(next.io, false);
        const Files after = snapshot(dir.path());
        if (status != kExitOk) {
          failures.push_back(where + ": the " + (committed ? "run" : "set-up") +
                             " after it exited " + std::to_string(status) + ": " +
                             next.screen.error_lines());
        } else if (after != clean) {
          failures.push_back(
              where + ": then the " + (committed ? "run" : "set-up") +
              " leaves other files: " + lines(testing::names_differing(after, clean)));
        }
      }
    }
  }
  std::cout << "[ figures  ] --init: " << recorder.calls().size() << " calls, " << seen.size()
            << " crashed states\n";
  EXPECT_TRUE(failures.empty()) << failures.size()
                                << " crashed states fall short:" << lines(failures);
}

}  // namespace
}  // namespace twinex
