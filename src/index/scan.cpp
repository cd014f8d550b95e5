#include "index/scan.hpp"

#include "dupe/verdict.hpp"
#include "report/report.hpp"
#include "run/run_state.hpp"
#include "run/signals.hpp"

namespace twinex {

namespace {
bool is_operator_to_operator(const RunState& st, const IndexRecord& record) {
  return record.sender() == st.sign && record.addressee() == st.sign;
}

bool is_excluded_type(const RunState& st, const IndexRecord& record) {
  const char type = static_cast<char>(record.type());
  return contains(st.type_exclusion, upper(Text(std::string_view(&type, 1))));
}
}  // namespace

bool is_bulletin_to_check(const RunState& st, const IndexRecord& record) {
  return record.examined_by_scan() && !is_operator_to_operator(st, record) &&
         !is_excluded_type(st, record);
}

IndexRecord read_index_record(RunState& st, Io& io, long record_number) {
  st.last_file = st.index_path;
  return IndexRecord(io.files.read_record(channel::kIndex, record_number));
}

namespace {
// The host may pack its index in place while the walk goes on, and a record past the new end
// reads as zero bytes. Such a record is not there: it must neither set the checkpoint nor end the
// walk, or the bulletins the pack moved below it would never be examined.
bool lies_in_index(Io& io, long record_number) {
  return io.files.info(channel::kIndex).size >= record_number * kRecordLength;
}
}  // namespace

Visit visit_record(RunState& st, Io& io, long record_number, const IndexRecord& record) {
  if (!record.examined_by_scan()) return Visit::kNext;
  const Real number = record.message_number();
  const bool decides_the_walk = !st.first_record_seen || !(number > st.last_checked);
  if (decides_the_walk && !lies_in_index(io, record_number)) return Visit::kNext;
  if (!st.first_record_seen) {
    st.new_checkpoint = number;
    st.first_record_seen = true;
  }
  if (!(number > st.last_checked)) return Visit::kStop;
  if (is_operator_to_operator(st, record) || is_excluded_type(st, record)) return Visit::kNext;
  const Text shown = msg_text(number);
  io.screen.show_progress(shown);
  ++st.examined_count;
  const Text subject = record.subject();
  const Text key = bulletin_key(record);
  const HitList hits = st.history.search_and_record(st, io, shown, key);
  decide(st, io, Bulletin{record_number, shown, subject, key}, hits);
  return Visit::kNext;
}

void scan_index(RunState& st, Io& io) {
  st.last_file = st.index_path;
  // The host makes its index; a name that finds none is a mistake in PARMS.ZQ, not an empty index.
  io.files.open(st.index_path, channel::kIndex, OpenMode::kRandom, kRecordLength, IfMissing::kFail);
  st.index_opened = io.files.info(channel::kIndex);
  // Whole records only: a partial record at the end is never read, held or written.
  const long records = io.files.length(channel::kIndex) / kRecordLength;
  for (long r = records; r >= 2; --r) {
    const IndexRecord record = read_index_record(st, io, r);
    if (visit_record(st, io, r, record) == Visit::kStop) break;
    stop_if_signalled();
  }
  // What the run changed in the index and the report's draft is on the disk before the commit
  // that moves the checkpoint past those bulletins.
  sync_holds(st, io);
  close_report(st, io);
  st.last_file = st.index_path;  // the index is closed here, whatever was written last
  io.files.close_all();
}

bool index_still_named(RunState& st, Io& io) {
  st.last_file = st.index_path;
  const ResolvedName now =
      resolve_name(io.files.file_system(), st.index_path, io.files.environment());
  if (!now.found) return false;
  // A file system that tells no identity (file id 0) cannot tell a replaced file either.
  if (now.info.file_id == 0 || st.index_opened.file_id == 0) return true;
  return now.info.volume == st.index_opened.volume && now.info.file_id == st.index_opened.file_id;
}

}  // namespace twinex
