// The one record of values carried from phase to phase of a run; the platform the phases reach
// (files, screen, clock) is handed to them beside it, as Io (prim/io.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "dupe/history.hpp"
#include "dupe/journal.hpp"
#include "index/hold.hpp"
#include "index/scan.hpp"
#include "prim/file_names.hpp"
#include "prim/io.hpp"
#include "prim/number.hpp"
#include "prim/text.hpp"
#include "report/report.hpp"

namespace twinex {

// The version the start line shows, from the one place it is written (CMakeLists.txt).
inline const Text kVersion(TWINEX_VERSION_TEXT);

enum class Trap { kConfiguration, kRun };

// The type exclusion without NOTYPE.DUP: one space, which only a blank message type matches.
inline const Text kDefaultTypeExclusion(" ");

struct RunState {
  // Run control.
  Text version = kVersion;
  int saved_row = 1;
  int saved_column = 1;
  Text status_line;
  Trap trap = Trap::kConfiguration;

  // Parameter file.
  Text sign;
  Text index_path;
  Text message_directory;

  // Lists and run mode.
  Text type_exclusion = kDefaultTypeExclusion;
  std::vector<Text> subject_exemptions;
  std::vector<Text> no_hold;
  Text command_tail;
  RunMode run_mode = RunMode::kReportOnly;

  // The walk of the index: the checkpoint it starts from, the new one, the bulletins examined
  // (looked up in the history), the index as opened.
  WalkProgress walk;

  // Verdict.
  long reported_count = 0;
  long held_count = 0;      // records written back as held (in a dry run: that would be)
  long changed_count = 0;   // duplicates not held: the host changed the message during the run
  long exempt_count = 0;    // duplicates exempted by NOTA.DUP
  long not_held_count = 0;  // duplicates whose subject matched NOHOLD.DUP

  // The report's draft, TWINEX.$$$, until it is published or removed.
  Report report;
  // The holds the verdicts called for, each checked against the index as planned; written at the
  // commit, after the journal that holds them.
  HoldPlan hold_plan;

  // The run's own view of the key history, written out with the checkpoint.
  HistoryView history;
  // This run finished the commit of an earlier run that stopped part-way: that run's report is
  // complete and is kept, with this run's blocks added to it.
  bool finished_earlier_run = false;

  // How the operator started the run.
  bool dry_run = false;      // everything read and decided, nothing written
  bool keep_report = false;  // blocks added to a report that holds some already
  bool setting_up = false;   // twinex --init: no report, no verdict
  // In a dry run, the journal of an unfinished commit: read, and taken as the files it would
  // leave, but not applied.
  std::optional<Journal> pending_journal;
};

// What the run reads its history for.
inline HistoryReading history_reading(const RunState& st) {
  return HistoryReading{st.dry_run, st.pending_journal ? &*st.pending_journal : nullptr};
}

// How the run's report is written: a run that finished an earlier one's commit keeps that run's
// report, whose blocks are complete.
inline ReportSettings report_settings(const RunState& st) {
  return ReportSettings{st.sign, st.run_mode, st.dry_run,
                        st.finished_earlier_run || st.keep_report};
}

// What the walk of the index takes from the run's configuration.
inline WalkRules walk_rules(const RunState& st) {
  return WalkRules{st.index_path, st.sign, st.type_exclusion, st.run_mode != RunMode::kReportOnly};
}

}  // namespace twinex
