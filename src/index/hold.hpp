// The hold of a duplicate in the host's index, in two steps. At the verdict the record is read
// again and, when it is still the message the walk examined, the hold is planned: the record's
// place, its message number, its key, and bytes 3 to 142 as they are and as the hold leaves them.
// At the end of the run the plan goes into the journal first, and only then is each hold written
// (apply_hold), by a rule that can be applied again after any crash: a record whose span holds
// the old bytes, the new ones or a mix of the two (a write torn part-way) gets the new bytes; one
// that holds anything else was changed by the host and is left alone.
//
// A hold changes three bytes of the span: the status word (bytes 3 and 4) and the marker (byte
// 142). The plan keeps those three bytes before and after, and one 64-bit hash (word_hash) of the
// key and of the span's other 137 bytes: 24 bytes a hold in memory and 49 in the journal, however
// many a run makes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "index/index_record.hpp"
#include "index/scan.hpp"
#include "prim/text.hpp"

namespace twinex {
struct Io;

// What the run does with a duplicate besides reporting it: hold it by status byte A (/H) or by
// status byte B (/V, which wins over /H).
enum class RunMode { kReportOnly, kHoldByStatusA, kHoldByStatusB };

// Bytes 3 to 142, the status word to the hold marker: all that a hold changes, and no byte of
// the host's beside them, so that what the host wrote elsewhere in the record meanwhile stays.
inline constexpr std::size_t kHeldFrom = field::kStatusA;
inline constexpr std::size_t kHeldLength = field::kHoldMarker + 1 - field::kStatusA;

// The span's bytes that a hold changes, by their place in the span: status bytes A and B, the
// marker.
inline constexpr std::array<std::size_t, 3> kChangedInSpan = {
    field::kStatusA - kHeldFrom, field::kStatusB - kHeldFrom, field::kHoldMarker - kHeldFrom};

struct PlannedHold {
  std::uint64_t hash = 0;           // hold_hash: the key, and the span's bytes a hold leaves alone
  std::uint32_t record_number = 0;  // an index has fewer than 2^32 records (kMaxIndexBytes)
  std::uint16_t message_number = 0;
  std::array<unsigned char, 3> old_bytes{};  // kChangedInSpan as planned
  std::array<unsigned char, 3> new_bytes{};  // and as the hold leaves them
  bool operator==(const PlannedHold&) const = default;
};

// The holds of a run, in the order planned: a deque grows a piece at a time and is never copied
// whole, however many holds a run makes.
using HoldPlan = std::deque<PlannedHold>;

// FNV-1a's step over 64-bit words: the bytes eight at a time as little-endian words, the last
// one filled out with zeros, then their count. The same bytes give the same hash in every build,
// as a journal read by another run needs, at an eighth of the steps of a byte at a time.
std::uint64_t word_hash(std::string_view bytes, std::uint64_t hash = 0xcbf29ce484222325ULL);

// What planning a hold found. kHeldAlready: the record carries the hold marker, and a second
// hold would raise its status again. kChanged: the message the walk examined is no longer in the
// index as it was (killed, edited, removed, cut off), and it is not held.
enum class HoldPlanned { kPlanned, kHeldAlready, kChanged };
struct HoldPlanning {
  HoldPlanned outcome = HoldPlanned::kChanged;
  PlannedHold hold;  // the hold, when planned
};

// Reads the bulletin's record again and plans its hold (by the run mode, which is not
// kReportOnly) when it still holds that message number and key, is still one the scan examines,
// is not marked and lies inside the file. When another message stands at its place (the host
// packed the index), the record with this number is looked for further down the file, where a
// pack moves it, and planned there under the same tests. The index is open on its channel.
HoldPlanning plan_hold(const WalkRules& rules, RunMode mode, Io& io, const Bulletin& bulletin);
// The same on the bulletin's record as just read again from the file (in_file of its bytes there).
HoldPlanning plan_hold_on(const WalkRules& rules, RunMode mode, Io& io, const Bulletin& bulletin,
                          IndexRecord record, std::size_t in_file);

// Opens the index for the holds of the commit, which it stays open for.
void open_index_for_holds(const Text& index_path, Io& io);
// Writes the planned holds into the index and syncs it, each where its record is found as the
// plan knew it (apply_hold). The host may meanwhile pack its index into a new file renamed over
// the old one: the holds then go into the file the name leads to now as well. Each hold the host's
// changes kept from being made is told; returns how many.
long write_planned_holds(const Text& index_path, Io& io, const HoldPlan& holds);

// Writes one planned hold into the index open on channel, where the record with its message
// number and key is found (at its place, or further down after a pack) and its span holds the old
// bytes, the new ones or a mix of them. Returns false, writing nothing, when no record is so.
bool apply_hold(Io& io, int channel, const PlannedHold& hold);

// Whether a record may be written over by the hold: its key and the bytes of its span that a hold
// leaves alone as planned, and each of the three it changes the old byte or the new one.
bool old_new_or_mixed(const IndexRecord& record, const PlannedHold& hold);
// The hash of a record's key and of the bytes of its span that a hold leaves alone.
std::uint64_t hold_hash(const IndexRecord& record);
}  // namespace twinex
