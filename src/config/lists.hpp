// The operator's lists (NOTYPE.DUP, NOTA.DUP, NOHOLD.DUP), the command tail and the run mode it
// asks for.
#pragma once

#include <vector>

#include "prim/text.hpp"

namespace twinex {
struct RunState;
struct Io;

inline constexpr int kMaxListEntries = 49;

void load_lists(RunState& st, Io& io);
Text read_type_exclusion(Io& io);
std::vector<Text> read_list(Io& io, const Text& name);
// The tail kept upper-cased, and the run mode it asks for: any "/" with any "H" holds by status
// byte A; any "/" with any "V" by status byte B (wins).
void take_command_tail(RunState& st, const Text& tail);

}  // namespace twinex
