#include "index/index_record.hpp"

#include <algorithm>
#include <cstring>

#include "prim/error.hpp"

namespace twinex {

IndexRecord::IndexRecord(std::string_view bytes) {
  if (bytes.size() != bytes_.size()) raise_error(err::kBadRecordLength);
  std::memcpy(bytes_.data(), bytes.data(), bytes_.size());
}

void IndexRecord::set_status_word(long value) {
  store_into_field(std::span(bytes_).subspan(field::kStatusA, 2), make16(value));
}

void IndexRecord::set_hold_marker(unsigned char value) {
  store_into_field(std::span(bytes_).subspan(field::kHoldMarker, 1), make16(value));
}

namespace {
constexpr std::size_t kKeyRoom =
    field::kToWidth + 3 + field::kFromWidth + 3 + field::kSubjectWidth;  // " < " and " = "

// Copies a field of a fixed width whole, and gives where the key goes on: after its counted
// bytes. A copy of a width known here is made without a call, where one of the counted length
// would call for one; the bytes past the count are written over by what follows, or lie past
// the key's end.
template <std::size_t kWidth>
char* put_field(char* at, std::string_view record, std::size_t offset, std::size_t counted) {
  std::memcpy(at, record.data() + offset, kWidth);
  return at + counted;
}
char* put_sign(char* at, const char (&sign)[4]) {
  std::memcpy(at, sign, 3);
  return at + 3;
}
}  // namespace

// Built in one piece, in place: the key is made for every bulletin examined.
Text bulletin_key(const IndexRecord& record) {
  const std::string_view bytes = record.bytes();
  const std::string_view subject = record.subject_bytes();
  return Text::written(kKeyRoom, [&](char* key) {
    char* at = key;
    at = put_field<field::kToWidth>(at, bytes, field::kTo, record.addressee_bytes().size());
    at = put_sign(at, " < ");
    at = put_field<field::kFromWidth>(at, bytes, field::kFrom, record.sender_bytes().size());
    at = put_sign(at, " = ");
    if (!subject.empty()) std::memcpy(at, subject.data(), subject.size());
    return static_cast<std::size_t>(at - key) + subject.size();
  });
}

}  // namespace twinex
