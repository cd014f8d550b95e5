// The backward walk over the message index, from the newest record to the checkpoint. The walk
// decides which records are bulletins to examine; what is done with each (run/examine.hpp) is
// not its business.
#pragma once

#include "index/index_record.hpp"
#include "prim/signals.hpp"
#include "prim/text.hpp"

namespace twinex {
struct RunState;
struct Io;

// A bulletin the walk hands over to be examined.
struct Bulletin {
  long record_number = 0;
  Text msg_text;  // the message number without its sign space
  Text subject;
  Text key;
};

enum class Visit { kNext, kExamine, kStop };

// Opens the index on its channel; returns its count of whole records (a partial record at the
// end is never read, held or written).
long open_index(RunState& st, Io& io);
IndexRecord read_index_record(RunState& st, Io& io, long record_number);
// One record of the walk: pass over it, end the walk, or examine it as bulletin (its number
// shown and counted). The first record that passes sets the new checkpoint.
Visit visit_record(RunState& st, Io& io, long record_number, const IndexRecord& record,
                   Bulletin& bulletin);
// Closes the index once the scan is over, whatever was written last.
void close_index(RunState& st, Io& io);

// The walk from the last whole record towards record 2: examine(bulletin) for each bulletin, a
// stop request honoured between records.
template <typename Examine>
void walk_index(RunState& st, Io& io, Examine&& examine) {
  const long records = open_index(st, io);
  for (long r = records; r >= 2; --r) {
    const IndexRecord record = read_index_record(st, io, r);
    Bulletin bulletin;
    const Visit visit = visit_record(st, io, r, record, bulletin);
    if (visit == Visit::kStop) break;
    if (visit == Visit::kExamine) examine(bulletin);
    stop_if_signalled();
  }
}
}  // namespace twinex
