// The backward walk over the message index, from the newest record to the checkpoint. The walk
// decides which records are bulletins to examine; what is done with each (run/examine.hpp) is
// not its business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "index/index_record.hpp"
#include "prim/files.hpp"
#include "prim/text.hpp"

namespace twinex {
struct RunState;
struct Io;

// A bulletin the walk hands over to be examined.
struct Bulletin {
  int64_t record_number = 0;
  Text msg_text;  // the message number without its sign space
  Text key;
  std::size_t subject_length = 0;  // the key ends with the subject: made once, for both
  std::string_view subject() const { return key.view().substr(key.size() - subject_length); }
};

enum class Visit { kNext, kStop };
// What the walk makes of a record: a bulletin to examine, one it passes over, or the end of the
// walk (the first record that passes the status test and is not above the checkpoint).
enum class Eligibility { kBulletin, kPassedOver, kEndOfWalk };

// Why a run passes over a record whatever its number, in the order the walk asks: status byte A
// above 33, a message from the operator to the operator, a type NOTYPE.DUP lists. kNone: a
// bulletin to look up, when its number is above the checkpoint.
enum class PassOver { kNone, kByStatus, kOperatorToOperator, kExcludedType };

// Opens the index and hands visit its records from the last whole one towards record 2, until
// visit says stop. The index stays open on its channel.
void walk_index(RunState& st, Io& io,
                const std::function<Visit(int64_t, const RecordView&)>& visit);
// The status test, the new checkpoint (set from the first record that passes that test), the
// checkpoint test and the records a run never examines.
Eligibility classify_record(RunState& st, const RecordView& record);
// The one walk of a run, of --check and of --init: a record classify_record calls a bulletin is
// handed to take (with its record number), which says whether the walk goes on; the checkpoint
// ends it.
template <typename Take>
Visit visit_bulletin(RunState& st, int64_t record_number, const RecordView& record, Take&& take) {
  switch (classify_record(st, record)) {
    case Eligibility::kEndOfWalk:
      return Visit::kStop;
    case Eligibility::kPassedOver:
      return Visit::kNext;
    case Eligibility::kBulletin:
      break;
  }
  return take(record_number, record);
}
template <typename Take>
void walk_bulletins(RunState& st, Io& io, Take&& take) {
  walk_index(st, io, [&](int64_t record_number, const RecordView& record) {
    return visit_bulletin(st, record_number, record, take);
  });
}
// A record classified as a bulletin, as it is examined: its number shown and counted, its key
// built.
Bulletin take_bulletin(RunState& st, Io& io, int64_t record_number, const RecordView& record);
IndexRecord read_index_record(RunState& st, Io& io, int64_t record_number);
// Whether the scan looks the record up, whatever its number: its status, its addresses, its type.
bool is_bulletin_to_check(const RunState& st, const RecordView& record);
// The first of those tests that passes the record over.
PassOver pass_over_reason(const RunState& st, const RecordView& record);
// Whether the index's path still leads to the file the walk opened. The host may pack its index
// into a new file renamed over the old one: the holds of the run then went into the old file.
bool index_still_named(RunState& st, Io& io);
// The same for the index as it was opened another time (its identity as then).
bool index_named_as(RunState& st, Io& io, const FileInfo& opened);
// Closes the index once the scan is over, whatever was written last.
void close_index(RunState& st, Io& io);
}  // namespace twinex
