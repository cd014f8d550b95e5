#include "dupe/verdict.hpp"

#include "index/index_record.hpp"
#include "prim/error.hpp"
#include "run/run_state.hpp"

namespace twinex {

const Text* matching_entry(const std::vector<Text>& list, const Text& subject) {
  const Text padded = Text(" ") + subject + Text(" ");
  for (const Text& entry : list) {
    if (contains(padded, entry)) return &entry;
  }
  return nullptr;
}

void hold_record(RunState& st, Io& io, int64_t record_number) {
  st.last_file = st.index_path;
  IndexRecord record(io.files.read_record(channel::kIndex, record_number));
  // A record held before keeps its status bytes: a second hold would raise status byte A again.
  if (record.hold_marker() == kHeldMarker) return;
  if (st.dry_run) {
    ++st.held_count;  // would be held
    return;
  }
  const IndexRecord as_read = record;
  // Status bytes A and B are written as one little-endian word, as the host's own holds write
  // them: A + 1 raises status byte A and makes B 0; A + 256 keeps A and makes B 1. Either way
  // B's old value goes, as the host expects of a held record.
  const long status_a = record.status_a();
  record.set_status_word(st.run_mode == RunMode::kHoldByStatusA ? status_a + 1 : status_a + 256);
  record.set_hold_marker(kHeldMarker);
  try {
    io.files.write_record(channel::kIndex, record_number, record.bytes());
    ++st.held_count;
  } catch (const RunError&) {
    // A write that stored part of the record would leave new status bytes without the marker,
    // and the next run would hold the record again: put back the record as it was read.
    try {
      io.files.write_record(channel::kIndex, record_number, as_read.bytes());
    } catch (const RunError&) {
      // The first failure is the one to tell.
    }
    throw;
  }
}

void sync_holds(RunState& st, Io& io) {
  if (st.held_count == 0) return;
  st.last_file = st.index_path;
  io.files.sync(channel::kIndex);
}

Verdict decide(RunState& st, const Bulletin& bulletin, const HitList& hits) {
  Verdict verdict;
  // A bulletin judged by an earlier run (its checkpoint since moved back: LAST.DUP removed or
  // reset) keeps that verdict: judging it again would hold the other copies, originals included.
  if (hits.judged_before || hits.count() == 0) return verdict;
  if (matching_entry(st.subject_exemptions, bulletin.subject) != nullptr) {
    ++st.exempt_count;
    return verdict;
  }
  ++st.reported_count;
  verdict.report = true;
  const Text* no_hold = matching_entry(st.no_hold, bulletin.subject);
  if (no_hold != nullptr) {
    ++st.not_held_count;
    verdict.no_hold_entry = *no_hold;
  }
  verdict.hold = no_hold == nullptr && st.run_mode != RunMode::kReportOnly;
  return verdict;
}

}  // namespace twinex
