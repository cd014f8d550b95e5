#include "index/index_record.hpp"

#include <algorithm>
#include <cstring>

#include "prim/error.hpp"

namespace twinex {

IndexRecord::IndexRecord(std::string_view bytes) {
  if (bytes.size() != bytes_.size()) raise_error(err::kBadRecordLength);
  std::memcpy(bytes_.data(), bytes.data(), bytes_.size());
}

Real IndexRecord::message_number() const {
  return static_cast<Real>(bytes_[field::kNumber] | bytes_[field::kNumber + 1] << 8);
}

bool IndexRecord::examined_by_scan() const {
  if (status_a() <= kHighestStatusA) return true;
  return status_a() == kHighestStatusA + 1 && hold_marker() == kHeldMarker;
}

void IndexRecord::set_status_word(long value) {
  store_into_field(std::span(bytes_).subspan(field::kStatusA, 2), make16(value));
}

void IndexRecord::set_hold_marker(unsigned char value) {
  store_into_field(std::span(bytes_).subspan(field::kHoldMarker, 1), make16(value));
}

// Built in one piece: the key is made for every bulletin examined.
Text bulletin_key(const IndexRecord& record) {
  const std::string_view to = record.counted_bytes(field::kToLength, field::kTo, field::kToWidth);
  const std::string_view from =
      record.counted_bytes(field::kFromLength, field::kFrom, field::kFromWidth);
  const std::string_view subject =
      record.counted_bytes(field::kSubjectLength, field::kSubject, field::kSubjectWidth);
  char key[field::kToWidth + field::kFromWidth + field::kSubjectWidth + 6];
  char* at = key;
  for (const std::string_view piece :
       {to, std::string_view(" < "), from, std::string_view(" = "), subject}) {
    at = std::copy(piece.begin(), piece.end(), at);
  }
  return Text(std::string_view(key, static_cast<std::size_t>(at - key)));
}

}  // namespace twinex
