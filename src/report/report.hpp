// TWINEX.OUT: the message the host imports for its operator, one block per suspected duplicate.
#pragma once

#include "dupe/history.hpp"
#include "prim/text.hpp"

namespace twinex {
struct RunState;
struct Io;
struct Bulletin;

inline constexpr long kEmptyReportBelow = 60;

void start_report(RunState& st, Io& io);
// Appends one block, written to the file at once, so that it survives a later failure.
void write_report_block(RunState& st, Io& io, const Bulletin& bulletin, const HitList& hits,
                        const Text& no_hold_entry);
// Closes the report at the end of the scan, its blocks on the disk before the commit that
// stands for them.
void close_report(RunState& st, Io& io);
// Deletes a report that holds no block (shorter than 60 bytes).
void finish_report(RunState& st, Io& io);
// The same on the way out of a failed run, so that the host never posts an empty message.
void drop_report_without_blocks(RunState& st, Io& io);
// CR, LF, Ctrl-Z and NUL shown as "?": a subject must not start or end a line of the message.
Text report_safe(const Text& line);
}  // namespace twinex
