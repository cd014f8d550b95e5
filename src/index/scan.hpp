// The backward walk over the message index, from the newest record to the checkpoint. The walk
// decides which records are bulletins to examine; what is done with each (run/examine.hpp) is
// not its business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "index/checkpoint.hpp"
#include "index/index_record.hpp"
#include "prim/channels.hpp"
#include "prim/files.hpp"
#include "prim/io.hpp"
#include "prim/signals.hpp"
#include "prim/text.hpp"

namespace twinex {
struct Io;

// What the walk takes from the run's configuration: the index PARMS.ZQ names, and what passes a
// record over whatever its number.
struct WalkRules {
  const Text& index_path;
  const Text& sign;            // the operator's call: a message from it to it is not examined
  const Text& type_exclusion;  // the message types NOTYPE.DUP lists
  bool holds = false;          // the run holds duplicates: the index is written in place
};

// What the walk finds as it goes, from the checkpoint it starts from to the new one it sets.
struct WalkProgress {
  Checkpoint from{kNoCheckpoint, std::nullopt};  // the numbers above it are examined
  // The number of the first record that passes the status test; the checkpoint's own when none
  // does.
  Real new_checkpoint = kNoCheckpoint;
  bool first_record_seen = false;
  long examined_count = 0;  // bulletins handed over to be examined
  FileInfo index_opened;    // the index as the walk opened it
  // A walk that starts from `checkpoint` (none: a host without LAST.DUP).
  static WalkProgress starting_from(const std::optional<Checkpoint>& checkpoint) {
    WalkProgress progress;
    if (checkpoint) progress.from = *checkpoint;
    progress.new_checkpoint = progress.from.number;
    return progress;
  }
};

// A bulletin the walk hands over to be examined.
struct Bulletin {
  int64_t record_number = 0;
  Real message_number = 0;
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

// The steps of walk_index, below.
// Opens the index for the walk; returns how many whole records it holds.
int64_t open_index_for_walk(const WalkRules& rules, WalkProgress& progress, Io& io);
// The record where the block read ahead of the walk holds it, or else read alone into `alone`.
// The index is the file in use while the walk reads it; a visit that worked on another file (the
// history, the report) names it, and the next record read names the index again.
inline RecordView walked_record(const Text& index_path, Io& io, Channels::RecordWalk& records,
                                int64_t record_number, IndexRecord& alone) {
  io.file_in_use.set(index_path);
  if (const unsigned char* in_block = records.take(record_number)) return RecordView(in_block);
  io.files.read_record(channel::kIndex, record_number, alone.raw());
  return alone;
}
// Whether the index now ends before this record.
bool index_ends_before(Io& io, int64_t record_number);
// The host may pack its index in place while the walk goes on, and a record past the new end
// reads as zero bytes. Such a record is not there: it must neither set the checkpoint nor end the
// walk, or the bulletins the pack moved below it would never be examined.
inline bool cut_off_by_a_pack(const WalkProgress& progress, Io& io, int64_t record_number,
                              const RecordView& record) {
  if (!record.examined_by_scan()) return false;
  if (progress.first_record_seen && above_checkpoint(progress.from, record.message_number()))
    return false;
  return index_ends_before(io, record_number);
}

// Opens the index and hands visit (called as Visit(int64_t, const RecordView&)) its records from
// the last whole one towards record 2, until visit says stop. The index stays open on its
// channel. A template: visit is called for every record of the index.
template <typename VisitRecord>
void walk_index(const WalkRules& rules, WalkProgress& progress, Io& io, VisitRecord&& visit) {
  const int64_t records = open_index_for_walk(rules, progress, io);
  // Each record is looked at where the block read ahead of the walk holds it; one the block
  // cannot hold is read alone, over the one before.
  IndexRecord alone;
  Channels::RecordWalk walk = io.files.walk_records(channel::kIndex);
  for (int64_t r = records; r >= 2; --r) {
    const RecordView record = walked_record(rules.index_path, io, walk, r, alone);
    if (cut_off_by_a_pack(progress, io, r, record)) continue;
    if (visit(r, static_cast<const RecordView&>(record)) == Visit::kStop) break;
    stop_if_signalled();
  }
}
// The status test, the new checkpoint (set from the first record that passes that test), the
// checkpoint test and the records a run never examines.
Eligibility classify_record(const WalkRules& rules, WalkProgress& progress,
                            const RecordView& record);
// The one walk of a run, of --check and of --init: a record classify_record calls a bulletin is
// handed to take (with its record number), which says whether the walk goes on; the checkpoint
// ends it.
template <typename Take>
Visit visit_bulletin(const WalkRules& rules, WalkProgress& progress, int64_t record_number,
                     const RecordView& record, Take&& take) {
  switch (classify_record(rules, progress, record)) {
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
void walk_bulletins(const WalkRules& rules, WalkProgress& progress, Io& io, Take&& take) {
  walk_index(rules, progress, io, [&](int64_t record_number, const RecordView& record) {
    return visit_bulletin(rules, progress, record_number, record, take);
  });
}
// A record classified as a bulletin, as it is examined: its number shown and counted, its key
// built.
Bulletin take_bulletin(WalkProgress& progress, Io& io, int64_t record_number,
                       const RecordView& record);
IndexRecord read_index_record(const Text& index_path, Io& io, int64_t record_number);
// Whether the scan looks the record up, whatever its number: its status, its addresses, its type.
bool is_bulletin_to_check(const WalkRules& rules, const RecordView& record);
// The first of those tests that passes the record over.
PassOver pass_over_reason(const WalkRules& rules, const RecordView& record);
// Whether the index's path still leads to the file as it was opened (its identity then). The host
// may pack its index into a new file renamed over the old one: holds written then went into the
// old file.
bool index_named_as(const Text& index_path, Io& io, const FileInfo& opened);
// Closes the index once the scan is over, whatever was written last.
void close_index(const Text& index_path, Io& io);
}  // namespace twinex
