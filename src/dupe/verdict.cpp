#include "dupe/verdict.hpp"

#include <cstring>

#include "index/index_record.hpp"
#include "index/scan.hpp"
#include "prim/error.hpp"
#include "run/run_state.hpp"

namespace twinex {

const Text* matching_entry(std::span<const Text> list, std::string_view subject) {
  if (list.empty()) return nullptr;
  const Text padded = Text::written(subject.size() + 2, [&](char* at) {
    at[0] = ' ';
    if (!subject.empty()) std::memcpy(at + 1, subject.data(), subject.size());
    at[subject.size() + 1] = ' ';
    return subject.size() + 2;
  });
  for (const Text& entry : list) {
    if (contains(padded, entry)) return &entry;
  }
  return nullptr;
}

namespace {
// The host keeps working while a run goes on: it kills, edits and packs its index. A hold is
// written only on the message the walk examined, as the file holds it now.
bool still_to_hold(const RunState& st, const IndexRecord& now, const Bulletin& bulletin) {
  return msg_text(now.message_number()) == bulletin.msg_text && bulletin_key(now) == bulletin.key &&
         is_bulletin_to_check(st, now) &&
         // A record held before keeps its status bytes: a second hold would raise A again.
         now.hold_marker() != kHeldMarker;
}

// Bytes 3 to 142, the status word to the hold marker: all that a hold changes, and no byte of
// the host's beside them, so that what the host wrote elsewhere in the record meanwhile stays.
constexpr std::size_t kHeldFrom = field::kStatusA;
constexpr std::size_t kHeldLength = field::kHoldMarker + 1 - field::kStatusA;

std::string_view held_span(const IndexRecord& record) {
  return record.bytes().substr(kHeldFrom, kHeldLength);
}
}  // namespace

void hold_record(RunState& st, Io& io, const Bulletin& bulletin) {
  st.last_file = st.index_path;
  const int64_t number = bulletin.record_number;
  IndexRecord record;
  const std::size_t in_file = io.files.read_record(channel::kIndex, number, record.raw());
  if (!still_to_hold(st, record, bulletin)) return;
  // A record cut off by a pack is not written: that would make the index longer. The read tells
  // it by the bytes the file still held, without asking the file's length at every hold.
  if (in_file < record.bytes().size()) return;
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
    io.files.write_record_span(channel::kIndex, number, kHeldFrom, held_span(record));
    ++st.held_count;
  } catch (const RunError&) {
    // A write that stored part of the span would leave new status bytes without the marker,
    // and the next run would hold the record again: put back the bytes as they were read.
    try {
      io.files.write_record_span(channel::kIndex, number, kHeldFrom, held_span(as_read));
    } catch (const RunError&) {
      // The first failure is the one to tell.
    }
    throw;
  }
}

void sync_holds(RunState& st, Io& io) {
  if (st.held_count == 0) return;
  st.last_file = st.index_path;
  io.files.sync_data(channel::kIndex);
}

Verdict decide(RunState& st, const Bulletin& bulletin, const HitList& hits) {
  Verdict verdict;
  // A bulletin judged by an earlier run (its checkpoint since moved back: LAST.DUP removed or
  // reset) keeps that verdict: judging it again would hold the other copies, originals included.
  if (hits.judged_before || hits.count() == 0) return verdict;
  if (matching_entry(st.subject_exemptions, bulletin.subject()) != nullptr) {
    ++st.exempt_count;
    return verdict;
  }
  ++st.reported_count;
  verdict.report = true;
  const Text* no_hold = matching_entry(st.no_hold, bulletin.subject());
  if (no_hold != nullptr) {
    ++st.not_held_count;
    verdict.no_hold_entry = *no_hold;
  }
  verdict.hold = no_hold == nullptr && st.run_mode != RunMode::kReportOnly;
  return verdict;
}

}  // namespace twinex
