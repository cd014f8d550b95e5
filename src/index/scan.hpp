// The backward walk over the message index, from the newest record to the checkpoint.
#pragma once

#include "index/index_record.hpp"

namespace twinex {
struct RunState;
struct Io;

enum class Visit { kNext, kStop };

void scan_index(RunState& st, Io& io);
// One record of the walk: skip it, examine it, or end the walk.
Visit visit_record(RunState& st, Io& io, int64_t record_number, const IndexRecord& record);
IndexRecord read_index_record(RunState& st, Io& io, int64_t record_number);
}  // namespace twinex
