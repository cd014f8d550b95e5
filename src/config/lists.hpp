// The operator's lists: NOTYPE.DUP, NOTA.DUP and NOHOLD.DUP.
#pragma once

#include <optional>
#include <vector>

#include "prim/text.hpp"

namespace twinex {
struct Io;

inline constexpr int kMaxListEntries = 49;

// What the lists give a run: the message types excluded (none without NOTYPE.DUP), the subjects
// exempted and the subjects never held.
struct Lists {
  std::optional<Text> type_exclusion;
  std::vector<Text> subject_exemptions;
  std::vector<Text> no_hold;
};
Lists load_lists(Io& io);
// NOTYPE.DUP's first line that is not empty, upper-cased; none without the file.
std::optional<Text> read_type_exclusion(Io& io);
std::vector<Text> read_list(Io& io, const Text& name);

}  // namespace twinex
