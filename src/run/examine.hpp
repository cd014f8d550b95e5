// The scan phase as the run drives it: the walk over the index hands over each bulletin, and the
// sequence for each one is kept here, in one place: its key looked up in the history (and added
// to it), the verdict, the hold, the report block, in that order.
#pragma once

#include "index/index_record.hpp"
#include "index/scan.hpp"

namespace twinex {
struct RunState;
struct Io;

void examine_bulletin(RunState& st, Io& io, const Bulletin& bulletin);
// One step of the scan: the record visited, and examined when it is a bulletin.
Visit scan_record(RunState& st, Io& io, long record_number, const IndexRecord& record);
// The whole scan: the walk, each bulletin examined, then what the run changed in the index and
// the report put on the disk before the commit that moves the checkpoint past those bulletins,
// and the index closed.
void scan_index(RunState& st, Io& io);
}  // namespace twinex
