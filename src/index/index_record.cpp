#include "index/index_record.hpp"

#include <algorithm>

#include "prim/error.hpp"

namespace twinex {

IndexRecord::IndexRecord() = default;

IndexRecord::IndexRecord(std::string_view bytes) {
  if (bytes.size() != bytes_.size()) raise_error(err::kBadRecordLength);
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

Real IndexRecord::message_number() const {
  const Text field(bytes().substr(field::kNumber, 2));
  long number = read16(field);
  if (number < 0) number += 65536;
  return static_cast<Real>(number);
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

Text IndexRecord::counted(std::size_t length_at, std::size_t text_at, std::size_t width) const {
  const std::size_t n = std::min<std::size_t>(bytes_[length_at], width);
  return Text(bytes().substr(text_at, n));
}

Text bulletin_key(const IndexRecord& record) {
  return record.addressee() + Text(" < ") + record.sender() + Text(" = ") + record.subject();
}

}  // namespace twinex
