// Numbers as the host's tools write and read them: single-precision reals, their text forms,
// and the 16-bit little-endian fields of the message index.
#pragma once

#include <cstdint>
#include <span>

#include "prim/text.hpp"

namespace twinex {

using Real = float;  // counters, positions and message numbers are kept in single precision

// " 53", "-5", " .5", " 1E+07": a sign character (space or minus), then at most 7 digits.
// Error 6 for a value beyond single precision.
Text number_to_text(double x);
// The leading-space-free form of a message number, as used in keys and reports.
Text msg_text(Real number);
// Reads the longest number at the start of s; no number gives 0. Error 6 past single range.
Real text_to_number(const Text& s);
Text make16(long value);  // 2 bytes, low first
// Copies the start of t into the field and pads the rest of the field with spaces.
void store_into_field(std::span<unsigned char> field, const Text& t);

}  // namespace twinex
