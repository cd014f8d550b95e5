// The end of a good run, written as one step: TWINEX.JNL holds the history files as the run
// leaves them and the new checkpoint line. It is written aside, flushed and renamed into place;
// from then on the run's work is committed, and the history files and LAST.DUP are replaced from
// it one by one (each in one step), after which it is removed. A run that finds a TWINEX.JNL left
// by a run that stopped part-way finishes that work first. Replacing a file with the bytes it is
// to hold can be done any number of times, so finishing twice is the same as finishing once, and
// the history and the checkpoint never disagree: a failure before the journal is in place leaves
// both as they were; one after it is made good by the next run.
//
// Layout (every line ends in CR LF): "TWINEX JOURNAL", then "LAST.DUP n" and the n bytes of its
// line, then for each history file that changed "TWINEX.Dk n" and its n bytes, or "TWINEX.Dk -"
// for one to be deleted, then "END".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "prim/file_names.hpp"
#include "prim/text.hpp"

namespace twinex {
struct RunState;
struct Io;

struct Journal {
  struct File {
    Text name;
    bool present = false;
    std::string bytes;
  };
  Text checkpoint_line;
  std::vector<File> files;
};

// The most bytes the checkpoint's line may take: the text of a single-precision number and CR LF.
inline constexpr std::size_t kMostCheckpointLineBytes = 32;
// The most bytes a section head takes: a name of up to 10 characters, a space, up to 5 digits (a
// history file holds at most the longest text) and CR LF.
inline constexpr std::size_t kMostSectionHeadBytes = 10 + 1 + 5 + 2;
// The largest journal a run writes: its first line, the checkpoint, every history file at the
// most a run reads of one, and the end line. A TWINEX.JNL longer than this is no journal of ours,
// and is refused from its size before a byte of it is read.
inline constexpr std::size_t kMostJournalBytes =
    (14 + 2) + kMostSectionHeadBytes + kMostCheckpointLineBytes +
    file_name::kHistoryFiles * (kMostSectionHeadBytes + kMaxTextLength) + (3 + 2);

std::string encode_journal(const Journal& journal);
// Raises 62 for a journal that is cut short or not of this layout.
Journal decode_journal(std::string_view bytes);

// Commits the history view and the new checkpoint at the normal end of a run.
void commit_run(RunState& st, Io& io);
// Finishes the commit of a run that stopped after its journal was in place. A dry run only reads
// the journal and keeps it, to see the files as finishing it would leave them.
void finish_unfinished_commit(RunState& st, Io& io);
// In a dry run, the journal's bytes for one history file, or nullptr when it leaves it as it is.
const Journal::File* pending_file(const RunState& st, const Text& name);
}  // namespace twinex
