// The end of a good run, written as one step: TWINEX.JNL holds everything the run is still to
// write: the holds it planned, the history files as it leaves them and the new checkpoint line.
// It is written aside, synced and renamed into place, and the directory synced: from then on the
// run's work is committed (its report was renamed over TWINEX.OUT just before, a name made durable
// before the journal's). Only then is each hold written into the index (which is then synced),
// and each history file and LAST.DUP replaced from the journal; the journal is removed last. A run
// that finds a TWINEX.JNL left by a run that stopped part-way finishes that work first. Every step
// can be done any number of times: a file is replaced with the bytes it is to hold, and a hold is
// written only over a record that holds the old bytes, the new ones or a mix of the two. So
// finishing twice is the same as finishing once, and the holds, the history and the checkpoint
// never disagree: a failure before the journal is in place leaves all of them as they were; one
// after it is made good by the next run.
//
// Layout (every line ends in CR LF): "TWINEX JOURNAL", then "LAST.DUP n" and the n bytes of its
// line, then for each history file that changed "TWINEX.Dk n" and its n bytes, or "TWINEX.Dk -"
// for one to be deleted, then "HOLDS n" and n bytes of hold entries (lines of kHoldEntryBytes)
// when the run holds, then "END". A journal of an earlier version, without holds, reads the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dupe/history.hpp"
#include "index/hold.hpp"
#include "prim/file_names.hpp"
#include "prim/number.hpp"
#include "prim/text.hpp"

namespace twinex {
struct Io;

struct Journal {
  struct File {
    Text name;
    bool present = false;
    std::string bytes;
  };
  Text checkpoint_line;
  std::vector<File> files;
  HoldPlan holds;
};

// One hold in the journal, a line of fixed length: its record number (10 digits), message number
// (5 digits), hash (16 hexadecimal digits), the three changed bytes before and after (6
// hexadecimal digits each), a space between each two, CR LF.
inline constexpr std::size_t kHoldEntryBytes = 10 + 1 + 5 + 1 + 16 + 1 + 6 + 1 + 6 + 2;
// A run plans no more holds than the host has message numbers.
inline constexpr std::size_t kMostHolds = 65535;
// The largest journal a run writes: its first line, the checkpoint's line (a number's text, far
// shorter than its room here), the five history files at the longest the history reads, the most
// holds, the end line; each line of its own no longer than kJournalLineBytes.
inline constexpr std::size_t kJournalLineBytes = 40;
inline constexpr std::size_t kMostJournalBytes =
    kJournalLineBytes + (kJournalLineBytes + 64) +
    file_name::kHistoryFiles * (kJournalLineBytes + kMaxTextLength) +
    (kJournalLineBytes + kMostHolds * kHoldEntryBytes) + kJournalLineBytes;
constexpr std::size_t most_journal_bytes() {
  return kMostJournalBytes;
}

std::string encode_journal(const Journal& journal);
// Raises 62 for a journal that is cut short or not of this layout.
Journal decode_journal(std::string_view bytes);
// The journal's section for one history file, or nullptr when it has none (or there is no
// journal): the file as finishing the journal would leave it.
const Journal::File* pending_file(const Journal* pending, const Text& name);

// What a run commits at its normal end.
struct RunCommit {
  const Text& index_path;
  const HistoryView& history;  // the history files as the run leaves them
  Real new_checkpoint = 0;
  const HoldPlan& holds;
  bool report_published = false;  // the run renamed its report over TWINEX.OUT just before
};
// The holds a commit made, and those the host's changes kept from being made.
struct HoldsWritten {
  long held = 0;
  long changed = 0;
};
// Commits the run's holds, its report, the history view and the new checkpoint.
HoldsWritten commit_run(const RunCommit& commit, Io& io);

// What a run found of an earlier run that stopped after its journal was in place.
struct EarlierCommit {
  bool found = false;  // there was one; its report is complete, and is kept
  // In a dry run, its journal: read and kept, to see the files as finishing it would leave them,
  // but not applied.
  std::optional<Journal> pending;
};
// Finishes the commit of a run that stopped after its journal was in place; a dry run only reads
// the journal.
EarlierCommit finish_unfinished_commit(const Text& index_path, Io& io, bool dry_run);
}  // namespace twinex
