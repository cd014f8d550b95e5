#include "index/scan.hpp"

#include "run/run_state.hpp"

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

IndexRecord read_index_record(RunState& st, Io& io, long record_number) {
  st.last_file = st.index_path;
  return IndexRecord(io.files.read_record(channel::kIndex, record_number));
}

long open_index(RunState& st, Io& io) {
  st.last_file = st.index_path;
  // The host makes its index; a name that finds none is a mistake in PARMS.ZQ, not an empty index.
  io.files.open(st.index_path, channel::kIndex, OpenMode::kRandom, kRecordLength, IfMissing::kFail);
  return io.files.length(channel::kIndex) / kRecordLength;
}

Visit visit_record(RunState& st, Io& io, long record_number, const IndexRecord& record,
                   Bulletin& bulletin) {
  if (!record.examined_by_scan()) return Visit::kNext;
  const Real number = record.message_number();
  if (!st.first_record_seen) {
    st.new_checkpoint = number;
    st.first_record_seen = true;
  }
  if (!(number > st.last_checked)) return Visit::kStop;
  if (is_operator_to_operator(st, record) || is_excluded_type(st, record)) return Visit::kNext;
  const Text shown = msg_text(number);
  io.screen.show_progress(shown);
  ++st.examined_count;
  bulletin = Bulletin{record_number, shown, record.subject(), bulletin_key(record)};
  return Visit::kExamine;
}

void close_index(RunState& st, Io& io) {
  st.last_file = st.index_path;
  io.files.close_all();
}

}  // namespace twinex
