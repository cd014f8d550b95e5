#include "index/scan.hpp"

#include "index/checkpoint.hpp"
#include "prim/io.hpp"
#include "prim/signals.hpp"

namespace twinex {

namespace {
bool is_operator_to_operator(const WalkRules& rules, const RecordView& record) {
  return record.sender_bytes() == rules.sign.view() &&
         record.addressee_bytes() == rules.sign.view();
}

bool is_excluded_type(const WalkRules& rules, const RecordView& record) {
  return contains(rules.type_exclusion, upper(static_cast<char>(record.type())));
}
}  // namespace

bool index_ends_before(Io& io, int64_t record_number) {
  return io.files.info(channel::kIndex).size < record_number * kRecordLength;
}

PassOver pass_over_reason(const WalkRules& rules, const RecordView& record) {
  if (!record.examined_by_scan()) return PassOver::kByStatus;
  if (is_operator_to_operator(rules, record)) return PassOver::kOperatorToOperator;
  if (is_excluded_type(rules, record)) return PassOver::kExcludedType;
  return PassOver::kNone;
}

bool is_bulletin_to_check(const WalkRules& rules, const RecordView& record) {
  return pass_over_reason(rules, record) == PassOver::kNone;
}

IndexRecord read_index_record(const Text& index_path, Io& io, int64_t record_number) {
  IndexRecord record;
  io.file_in_use.set(index_path);
  io.files.read_record(channel::kIndex, record_number, record.raw());
  return record;
}

// The status test comes before the checkpoint's, the tests of the addresses and the type after.
Eligibility classify_record(const WalkRules& rules, WalkProgress& progress,
                            const RecordView& record) {
  if (!record.examined_by_scan()) return Eligibility::kPassedOver;
  const Real number = record.message_number();
  if (!progress.first_record_seen) {
    progress.new_checkpoint = number;
    progress.first_record_seen = true;
  }
  if (!above_checkpoint(progress.from, number)) return Eligibility::kEndOfWalk;
  if (pass_over_reason(rules, record) != PassOver::kNone) return Eligibility::kPassedOver;
  return Eligibility::kBulletin;
}

Bulletin take_bulletin(WalkProgress& progress, Io& io, int64_t record_number,
                       const RecordView& record) {
  // Made in place: the texts of the bulletin are made once each, in the bulletin handed over.
  const Real number = record.message_number();
  Bulletin bulletin{record_number, number, msg_text(number), bulletin_key(record),
                    record.subject_bytes().size()};
  io.screen.show_progress(bulletin.msg_text);
  ++progress.examined_count;
  return bulletin;
}

int64_t open_index_for_walk(const WalkRules& rules, WalkProgress& progress, Io& io) {
  io.file_in_use.set(rules.index_path);
  // The host makes its index; a name that finds none is a mistake in PARMS.ZQ, not an empty index.
  io.files.open_following_links(rules.index_path, channel::kIndex, OpenMode::kRandom, kRecordLength,
                                IfMissing::kFail);
  // A hold writes the host's records in place, into whatever file the index's name leads to.
  if (rules.holds) io.files.refuse_unless_written_in_place(channel::kIndex);
  progress.index_opened = io.files.info(channel::kIndex);
  // Whole records only: a partial record at the end is never read, held or written.
  return io.files.length(channel::kIndex) / kRecordLength;
}

bool index_named_as(const Text& index_path, Io& io, const FileInfo& opened) {
  io.file_in_use.set(index_path);
  const ResolvedName now = resolve_name(io.files.file_system(), index_path, io.files.environment());
  if (!now.found) return false;
  // A file system that tells no identity (file id 0) cannot tell a replaced file either.
  if (now.info.file_id == 0 || opened.file_id == 0) return true;
  return now.info.volume == opened.volume && now.info.file_id == opened.file_id;
}

void close_index(const Text& index_path, Io& io) {
  io.file_in_use.set(index_path);
  io.files.close_all();
}

}  // namespace twinex
