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
  return join(
      {record.addressee_bytes(), " < ", record.sender_bytes(), " = ", record.subject_bytes()});
}

}  // namespace twinex
