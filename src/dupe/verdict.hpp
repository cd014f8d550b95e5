// What happens to a bulletin whose key was seen before: exempt, reported, held.
#pragma once

#include <span>
#include <string_view>

#include "dupe/history.hpp"
#include "index/scan.hpp"
#include "prim/text.hpp"

namespace twinex {
struct RunState;
struct Io;

// What is to be done with a bulletin: reported or not, held or not, and the NOHOLD.DUP entry
// that kept it from being held.
struct Verdict {
  bool report = false;
  bool hold = false;
  Text no_hold_entry;
};

// The verdict on a bulletin with these hits, counted in the run's figures: none without hits,
// none for a subject NOTA.DUP exempts, else reported, and held unless NOHOLD.DUP keeps it or the
// run only reports.
Verdict decide(RunState& st, const Bulletin& bulletin, const HitList& hits);
// The first list entry found in " subject ", or nullptr. A list's later entries are asked of
// through the part of it after a match.
const Text* matching_entry(std::span<const Text> list, std::string_view subject);
// Marks the bulletin's record held in the index: read again from the file, and when it still holds
// that message and key, still to be checked and not marked yet, its status word and marker are
// set and written back, and nothing else of it. A hold so refused leaves the record alone.
void hold_record(RunState& st, Io& io, const Bulletin& bulletin);
// The records held by this run on the disk, before the commit that stands for them.
void sync_holds(RunState& st, Io& io);
}  // namespace twinex
