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
  // A hold was called for and not planned: the host killed, edited or removed the message after
  // the walk read it.
  bool message_changed = false;
};

// The verdict on a bulletin with these hits, counted in the run's figures: none without hits,
// none for a subject NOTA.DUP exempts, else reported, and held unless NOHOLD.DUP keeps it or the
// run only reports.
Verdict decide(RunState& st, const Bulletin& bulletin, const HitList& hits);
// The first list entry found in " subject ", or nullptr. A list's later entries are asked of
// through the part of it after a match.
const Text* matching_entry(std::span<const Text> list, std::string_view subject);
// Plans the hold the verdict calls for (plan_hold, index/hold.hpp). A message the host changed
// since the walk read it is not held: the verdict says so, for its report block, and it is
// counted apart.
void plan_verdict_hold(RunState& st, Io& io, const Bulletin& bulletin, Verdict& verdict);
}  // namespace twinex
