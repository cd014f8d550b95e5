#include "index/hold.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "prim/error.hpp"
#include "prim/io.hpp"
#include "prim/number.hpp"

namespace twinex {

namespace {
// The host numbers its messages in 16 bits that start again after 65535: a is before b when b
// lies 1 to 32767 steps after it.
bool serially_before(std::uint16_t a, std::uint16_t b) {
  const auto steps = static_cast<std::uint16_t>(b - a);
  return steps != 0 && steps < 0x8000;
}

std::uint16_t number_of(const RecordView& record) {
  return static_cast<std::uint16_t>(record.message_number());
}

std::string_view span_of(const IndexRecord& record) {
  return record.bytes().substr(kHeldFrom, kHeldLength);
}

// The place of the message numbered `number`: at `from`, whose bytes the caller has read into
// `record` (in_file of them in the file), or, when another message stands there or the file now
// ends before it, further down, where a pack (which keeps the records in their order) moves it.
// 0 when the file no longer holds the message there or below: a message numbered before it is
// met first, or record 2 is passed. A record that the file's end cuts off is never taken.
int64_t find_message(Io& io, int channel, int64_t from, std::uint16_t number, IndexRecord& record,
                     std::size_t in_file) {
  for (int64_t r = from; r >= 2;) {
    if (in_file < record.bytes().size()) {
      // On from the file's new end, or below this record.
      r = std::min(r - 1, io.files.length(channel) / kRecordLength);
    } else {
      const std::uint16_t there = number_of(record);
      if (there == number) return r;
      if (serially_before(there, number)) return 0;
      --r;
    }
    if (r < 2) break;
    in_file = io.files.reread_record(channel, r, record.raw());
  }
  return 0;
}

// The host keeps working while a run goes on: it kills, edits and packs its index. A hold is
// planned only on the message the walk examined, as the file holds it now.
bool still_to_hold(const WalkRules& rules, const IndexRecord& now, const Bulletin& bulletin) {
  return bulletin_key(now) == bulletin.key && is_bulletin_to_check(rules, now);
}

// Status bytes A and B are written as one little-endian word, as the host's own holds write
// them: A + 1 raises status byte A and makes B 0; A + 256 keeps A and makes B 1. Either way B's
// old value goes, as the host expects of a held record.
IndexRecord held_form(RunMode mode, IndexRecord record) {
  const long status_a = record.status_a();
  record.set_status_word(mode == RunMode::kHoldByStatusA ? status_a + 1 : status_a + 256);
  record.set_hold_marker(kHeldMarker);
  return record;
}

std::array<unsigned char, 3> changed_bytes(std::string_view span) {
  std::array<unsigned char, 3> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(span[kChangedInSpan[i]]);
  }
  return bytes;
}
}  // namespace

HoldPlanning plan_hold(const WalkRules& rules, RunMode mode, Io& io, const Bulletin& bulletin) {
  io.file_in_use.set(rules.index_path);
  IndexRecord record;
  const std::size_t in_file =
      io.files.read_record(channel::kIndex, bulletin.record_number, record.raw());
  return plan_hold_on(rules, mode, io, bulletin, record, in_file);
}

HoldPlanning plan_hold_on(const WalkRules& rules, RunMode mode, Io& io, const Bulletin& bulletin,
                          IndexRecord record, std::size_t in_file) {
  io.file_in_use.set(rules.index_path);
  const auto number = static_cast<std::uint16_t>(bulletin.message_number);
  const int64_t from = bulletin.record_number;
  const int64_t at = find_message(io, channel::kIndex, from, number, record, in_file);
  if (at == 0 || !still_to_hold(rules, record, bulletin)) return {HoldPlanned::kChanged, {}};
  // A record held before keeps its status bytes: a second hold would raise A again.
  if (record.hold_marker() == kHeldMarker) return {HoldPlanned::kHeldAlready, {}};
  const IndexRecord held = held_form(mode, record);
  return {HoldPlanned::kPlanned,
          PlannedHold{hold_hash(record), static_cast<std::uint32_t>(at), number,
                      changed_bytes(span_of(record)), changed_bytes(span_of(held))}};
}

std::uint64_t word_hash(std::string_view bytes, std::uint64_t hash) {
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
  // Little-endian in every build: on a little-endian machine the bytes as they stand, taken in
  // one load, whatever the optimiser makes of a loop.
  const auto word_at = [](const unsigned char* p, std::size_t n) {
    std::uint64_t word = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&word, p, n);
    } else {
      for (std::size_t i = n; i-- > 0;) word = word << 8 | p[i];
    }
    return word;
  };
  std::size_t left = bytes.size();
  for (; left >= 8; left -= 8, at += 8) hash = (hash ^ word_at(at, 8)) * kPrime;
  hash = (hash ^ word_at(at, left)) * kPrime;
  return (hash ^ bytes.size()) * kPrime;
}

std::uint64_t hold_hash(const IndexRecord& record) {
  // The changed bytes lie at the span's first two and its last.
  const std::string_view span = span_of(record);
  const std::string_view rest =
      span.substr(kChangedInSpan[1] + 1, kChangedInSpan[2] - kChangedInSpan[1] - 1);
  return word_hash(rest, word_hash(bulletin_key(record).view()));
}

bool old_new_or_mixed(const IndexRecord& record, const PlannedHold& hold) {
  if (hold_hash(record) != hold.hash) return false;
  const std::string_view span = span_of(record);
  for (std::size_t i = 0; i < kChangedInSpan.size(); ++i) {
    const auto b = static_cast<unsigned char>(span[kChangedInSpan[i]]);
    if (b != hold.old_bytes[i] && b != hold.new_bytes[i]) return false;
  }
  return true;
}

bool apply_hold(Io& io, int channel, const PlannedHold& hold) {
  IndexRecord record;
  const int64_t from = hold.record_number;
  const std::size_t in_file = io.files.reread_record(channel, from, record.raw());
  const int64_t at = find_message(io, channel, from, hold.message_number, record, in_file);
  if (at == 0 || !old_new_or_mixed(record, hold)) return false;
  std::array<char, kHeldLength> span{};
  std::copy_n(span_of(record).data(), kHeldLength, span.data());
  for (std::size_t i = 0; i < kChangedInSpan.size(); ++i) {
    span[kChangedInSpan[i]] = static_cast<char>(hold.new_bytes[i]);
  }
  try {
    io.files.write_record_span(channel, at, kHeldFrom, std::string_view(span.data(), span.size()));
  } catch (const RunError&) {
    // A write that stored part of the span would leave new status bytes without the marker
    // until the journal is finished: the bytes go back as they were read.
    try {
      io.files.write_record_span(channel, at, kHeldFrom, span_of(record));
    } catch (const RunError&) {
      // The first failure is the one to tell.
    }
    throw;
  }
  return true;
}

void open_index_for_holds(const Text& index_path, Io& io) {
  io.file_in_use.set(index_path);
  io.files.open_following_links(index_path, channel::kIndex, OpenMode::kRandom, kRecordLength,
                                IfMissing::kFail);
}

namespace {
void tell_hold_not_made(Io& io, const PlannedHold& hold) {
  io.screen.report_warning(Text("twinex: Msg. #") +
                           msg_text(static_cast<Real>(hold.message_number)) +
                           Text(" not held: the message changed during the run"));
}

// Each hold is written where its record is found as the plan knew it, and the index synced
// before anything after depends on it. A hold already written, or torn by a crash, is written
// again whole; a record the host changed meanwhile is left alone.
std::vector<const PlannedHold*> write_holds_once(const Text& index_path, Io& io,
                                                 const HoldPlan& holds) {
  io.file_in_use.set(index_path);
  if (!io.files.is_open(channel::kIndex)) open_index_for_holds(index_path, io);
  std::vector<const PlannedHold*> not_made;
  for (const PlannedHold& hold : holds) {
    if (!apply_hold(io, channel::kIndex, hold)) not_made.push_back(&hold);
  }
  io.files.sync_data(channel::kIndex);
  return not_made;
}

// Once written and synced, the index's name is looked up again, and the holds are written into
// the file it leads to now until it is the one written: a few times at most, since each pack
// copies the holds already made.
constexpr int kMostIndexReplacements = 3;
}  // namespace

long write_planned_holds(const Text& index_path, Io& io, const HoldPlan& holds) {
  if (holds.empty()) return 0;
  std::vector<const PlannedHold*> not_made;
  for (int round = 0; round <= kMostIndexReplacements; ++round) {
    not_made = write_holds_once(index_path, io, holds);
    const FileInfo written = io.files.info(channel::kIndex);
    io.files.close(channel::kIndex);
    if (index_named_as(index_path, io, written)) break;
  }
  for (const PlannedHold* hold : not_made) tell_hold_not_made(io, *hold);
  return static_cast<long>(not_made.size());
}

}  // namespace twinex
