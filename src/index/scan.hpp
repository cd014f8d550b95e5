// The backward walk over the message index, from the newest record to the checkpoint.
#pragma once

#include "index/index_record.hpp"

namespace twinex {
struct RunState;
struct Io;

enum class Visit { kNext, kStop };

void scan_index(RunState& st, Io& io);
// Whether the index's path still leads to the file the scan opened. The host may pack its index
// into a new file renamed over the old one: the holds of the run then went into the old file.
bool index_still_named(RunState& st, Io& io);
// One record of the walk: skip it, examine it, or end the walk.
Visit visit_record(RunState& st, Io& io, long record_number, const IndexRecord& record);
// Whether the scan looks the record up, whatever its number: its status, its addresses, its type.
bool is_bulletin_to_check(const RunState& st, const IndexRecord& record);
IndexRecord read_index_record(RunState& st, Io& io, long record_number);
}  // namespace twinex
