// The one record of values carried from phase to phase of a run; the platform the phases reach
// (files, screen, clock) is handed to them beside it, as Io (prim/io.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "dupe/history.hpp"
#include "dupe/journal.hpp"
#include "prim/file_names.hpp"
#include "prim/io.hpp"
#include "prim/number.hpp"
#include "prim/text.hpp"

namespace twinex {

// The version the start line shows, from the one place it is written (CMakeLists.txt).
inline const Text kVersion(TWINEX_VERSION_TEXT);

enum class Trap { kConfiguration, kRun };

// What the run does with a duplicate besides reporting it: hold it by status byte A (/H) or by
// status byte B (/V, which wins over /H).
enum class RunMode { kReportOnly, kHoldByStatusA, kHoldByStatusB };

// The checkpoint of a host without LAST.DUP (or with one that holds no number): every record
// above record 1 is examined.
inline constexpr float kNoCheckpoint = 2;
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

  // Scan and checkpoint.
  Real last_checked = kNoCheckpoint;
  Real new_checkpoint = kNoCheckpoint;
  bool first_record_seen = false;
  // LAST.DUP's number when it is a message number (a whole number 0..65535): then a number
  // counts as above it by the host's 16-bit numbering, which starts again after 65535.
  std::optional<std::uint16_t> serial_checkpoint;

  // Verdict.
  long reported_count = 0;
  long examined_count = 0;  // bulletins looked up in the history
  long held_count = 0;      // records written back as held (in a dry run: that would be)
  long changed_count = 0;   // duplicates not held: the host changed the message during the run
  long exempt_count = 0;    // duplicates exempted by NOTA.DUP
  long not_held_count = 0;  // duplicates whose subject matched NOHOLD.DUP
  long blocks_written = 0;  // report blocks this run added

  // The report's draft, TWINEX.$$$.
  struct ReportDraft {
    bool open = false;       // made by this run, not yet renamed or removed
    bool keeps_old = false;  // it began as a copy of TWINEX.OUT, whose blocks it keeps
    FileInfo old;            // TWINEX.OUT as copied: which file, and its length
    int64_t own_from = 0;    // where this run's blocks begin in it
    bool published = false;  // renamed over TWINEX.OUT, a name the commit makes durable
  } report;
  // The holds the verdicts called for, each checked against the index as planned; written at the
  // commit, after the journal that holds them.
  HoldPlan hold_plan;
  // The index as the scan opened it, to tell whether its name still leads to it at the end.
  FileInfo index_opened;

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

}  // namespace twinex
