// What happens to a bulletin whose key was seen before: exempt, reported, held.
#pragma once

#include <span>
#include <string_view>

#include "dupe/history.hpp"
#include "index/scan.hpp"
#include "prim/text.hpp"

namespace twinex {

// What is to be done with a bulletin: reported or not, held or not, and the NOHOLD.DUP entry
// that kept it from being held.
struct Verdict {
  bool report = false;
  bool hold = false;
  Text no_hold_entry;
  // A hold was called for and not planned: the host killed, edited or removed the message after
  // the walk read it.
  bool message_changed = false;
  bool exempt = false;           // NOTA.DUP exempts its subject: neither reported nor held
  bool kept_by_no_hold = false;  // reported, and NOHOLD.DUP keeps it from being held
};

// What a verdict is decided by: the run's lists, and whether it holds duplicates at all.
struct VerdictRules {
  std::span<const Text> exemptions;  // NOTA.DUP
  std::span<const Text> no_hold;     // NOHOLD.DUP
  bool holds = false;                // /H or /V: the run holds what it reports
};

// The verdict on a bulletin with these hits: none without hits, none for a subject NOTA.DUP
// exempts, else reported, and held unless NOHOLD.DUP keeps it or the run only reports.
Verdict decide(const VerdictRules& rules, const Bulletin& bulletin, const HitList& hits);
// The first list entry found in " subject ", or nullptr. A list's later entries are asked of
// through the part of it after a match.
const Text* matching_entry(std::span<const Text> list, std::string_view subject);
}  // namespace twinex
