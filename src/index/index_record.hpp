// The host's 272-byte message record. Only the fields below are read or written; every other byte
// is carried through unchanged when a record is written back.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "prim/number.hpp"
#include "prim/text.hpp"

namespace twinex {

inline constexpr long kRecordLength = 272;
// The largest index a run can walk: the channels measure a file in a signed 32-bit length, and a
// larger one fails with error 6 (Overflow) before any record is read. 7,895,160 whole records.
inline constexpr int64_t kMaxIndexBytes = 2147483647;
inline constexpr long kHighestMessageNumber = 65535;  // numbers are 16 bits

namespace field {
inline constexpr std::size_t kNumber = 0;  // 16-bit, little-endian
inline constexpr std::size_t kType = 2;
inline constexpr std::size_t kStatusA = 3;
inline constexpr std::size_t kStatusB = 4;
inline constexpr std::size_t kToLength = 9;
inline constexpr std::size_t kTo = 10;
inline constexpr std::size_t kToWidth = 6;
inline constexpr std::size_t kFromLength = 60;
inline constexpr std::size_t kFrom = 61;
inline constexpr std::size_t kFromWidth = 6;
inline constexpr std::size_t kHoldMarker = 142;
inline constexpr std::size_t kSubjectLength = 143;
inline constexpr std::size_t kSubject = 144;
inline constexpr std::size_t kSubjectWidth = 128;
}  // namespace field

inline constexpr unsigned char kHeldMarker = 199;  // 0xC7
inline constexpr int kHighestStatusA = 33;         // records above it are not examined

class IndexRecord {
 public:
  IndexRecord() : bytes_{} {}                    // all zero bytes
  explicit IndexRecord(std::string_view bytes);  // exactly kRecordLength bytes

  // The 16-bit number read as 0..65535.
  Real message_number() const {
    return static_cast<Real>(bytes_[field::kNumber] | bytes_[field::kNumber + 1] << 8);
  }
  unsigned char type() const { return byte(field::kType); }
  unsigned char status_a() const { return byte(field::kStatusA); }
  unsigned char status_b() const { return byte(field::kStatusB); }
  unsigned char hold_marker() const { return byte(field::kHoldMarker); }
  Text addressee() const { return Text(addressee_bytes()); }
  Text sender() const { return Text(sender_bytes()); }
  Text subject() const { return Text(subject_bytes()); }
  // The same fields as they stand in the record, for the tests made of every record.
  std::string_view addressee_bytes() const {
    return counted_bytes(field::kToLength, field::kTo, field::kToWidth);
  }
  std::string_view sender_bytes() const {
    return counted_bytes(field::kFromLength, field::kFrom, field::kFromWidth);
  }
  std::string_view subject_bytes() const {
    return counted_bytes(field::kSubjectLength, field::kSubject, field::kSubjectWidth);
  }

  // Whether the scan looks at the record. Status byte A above 33 passes it over, except for 34
  // with the hold marker set: a hold by status byte A raised it from 33, so the bulletin was
  // examined by a run that may not have got as far as recording it, and must be examined again.
  bool examined_by_scan() const {
    if (status_a() <= kHighestStatusA) return true;
    return status_a() == kHighestStatusA + 1 && hold_marker() == kHeldMarker;
  }

  // The 16-bit value over status bytes A (low) and B (high).
  void set_status_word(long value);
  void set_hold_marker(unsigned char value);

  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  std::array<unsigned char, kRecordLength>& raw() { return bytes_; }

 private:
  unsigned char byte(std::size_t offset) const { return bytes_[offset]; }
  std::string_view counted_bytes(std::size_t length_at, std::size_t text_at,
                                 std::size_t width) const {
    return bytes().substr(text_at, std::min<std::size_t>(bytes_[length_at], width));
  }

  std::array<unsigned char, kRecordLength> bytes_;  // set whole by each constructor
};

// addressee < sender = subject
Text bulletin_key(const IndexRecord& record);

}  // namespace twinex
