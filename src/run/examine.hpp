// The scan phase as the run drives it: the walk over the index hands over each record, and the
// sequence for each bulletin is kept here, in one place: its key looked up in the history (and
// added to it), the verdict, the hold, the report block, in that order.
#pragma once

#include <cstdint>

#include "dupe/history.hpp"
#include "dupe/verdict.hpp"
#include "index/index_record.hpp"
#include "index/scan.hpp"

namespace twinex {
struct RunState;
struct Io;

// The verdict on a bulletin (decide), counted in the run's figures.
Verdict judge_bulletin(RunState& st, const Bulletin& bulletin, const HitList& hits);
// Plans the hold the verdict calls for (plan_hold, index/hold.hpp). A message the host changed
// since the walk read it is not held: the verdict says so, for its report block, and it is
// counted apart.
void plan_verdict_hold(RunState& st, Io& io, const Bulletin& bulletin, Verdict& verdict);
void examine_bulletin(RunState& st, Io& io, const Bulletin& bulletin);
// One record of the walk: skip it, examine it, or end the walk.
Visit visit_record(RunState& st, Io& io, const WalkRules& rules, int64_t record_number,
                   const RecordView& record);
// The whole scan: the walk, each bulletin examined, then what the run changed in the index and
// the report put on the disk before the commit that moves the checkpoint past those bulletins,
// and the index closed.
void scan_index(RunState& st, Io& io);
}  // namespace twinex
