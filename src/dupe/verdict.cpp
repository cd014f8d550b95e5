#include "dupe/verdict.hpp"

#include <cstring>

#include "index/index_record.hpp"
#include "index/scan.hpp"
#include "prim/error.hpp"

namespace twinex {

const Text* matching_entry(std::span<const Text> list, std::string_view subject) {
  if (list.empty()) return nullptr;
  const Text padded = Text::written(subject.size() + 2, [&](char* at) {
    at[0] = ' ';
    if (!subject.empty()) std::memcpy(at + 1, subject.data(), subject.size());
    at[subject.size() + 1] = ' ';
    return subject.size() + 2;
  });
  for (const Text& entry : list) {
    if (contains(padded, entry)) return &entry;
  }
  return nullptr;
}

Verdict decide(const VerdictRules& rules, const Bulletin& bulletin, const HitList& hits) {
  Verdict verdict;
  // A bulletin judged by an earlier run (its checkpoint since moved back: LAST.DUP removed or
  // reset) keeps that verdict: judging it again would hold the other copies, originals included.
  if (hits.judged_before || hits.count() == 0) return verdict;
  if (matching_entry(rules.exemptions, bulletin.subject()) != nullptr) {
    verdict.exempt = true;
    return verdict;
  }
  verdict.report = true;
  const Text* no_hold = matching_entry(rules.no_hold, bulletin.subject());
  if (no_hold != nullptr) {
    verdict.kept_by_no_hold = true;
    verdict.no_hold_entry = *no_hold;
  }
  verdict.hold = no_hold == nullptr && rules.holds;
  return verdict;
}

}  // namespace twinex
