// The backward walk over the message index, from the newest record to the checkpoint.
#pragma once

#include <functional>

#include "index/index_record.hpp"

namespace twinex {
struct RunState;
struct Io;

enum class Visit { kNext, kStop };
// What the walk makes of a record: a bulletin to examine, one it passes over, or the end of the
// walk (the first record that passes the status test and is not above the checkpoint).
enum class Eligibility { kBulletin, kPassedOver, kEndOfWalk };

void scan_index(RunState& st, Io& io);
// Opens the index and hands visit its records from the last whole one towards record 2, until
// visit says stop. The index stays open on its channel.
void walk_index(RunState& st, Io& io,
                const std::function<Visit(int64_t, const IndexRecord&)>& visit);
// The status test, the new checkpoint (set from the first record that passes that test), the
// checkpoint test and the records a run never examines.
Eligibility classify_record(RunState& st, const IndexRecord& record);
// One record of the walk: skip it, examine it, or end the walk.
Visit visit_record(RunState& st, Io& io, int64_t record_number, const IndexRecord& record);
IndexRecord read_index_record(RunState& st, Io& io, int64_t record_number);
}  // namespace twinex
