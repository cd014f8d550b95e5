// What happens to a bulletin whose key was seen before: exempt, reported, held.
#pragma once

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
// The first list entry found in " subject ", or nullptr.
const Text* matching_entry(const std::vector<Text>& list, const Text& subject);
// Marks the record held in the index: read again, status word and marker set, written back whole.
void hold_record(RunState& st, Io& io, int64_t record_number);
// The records held by this run on the disk, before the commit that stands for them.
void sync_holds(RunState& st, Io& io);
}  // namespace twinex
