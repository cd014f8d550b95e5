// The number forms: arbitrary text through text_to_number, and the value, and any single value
// given by its bits, through number_to_text and back.
//
// number_to_text keeps 7 significant digits, fewer than a single value may need (9), so a value
// does not always come back bit for bit from its text, and near a power of ten the value read back
// may even have another text (1.0000001E+28 is shown as 1E+28, which reads back as the single
// value just below, shown as 9.999999E+27). What must hold: the value read back from a value's
// text is within half a unit of its 7th digit, with the same sign; whole numbers below 10,000,000
// come back exactly; and a message number's text is its plain digits.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.hpp"
#include "prim/number.hpp"

namespace {

using twinex::Real;
using twinex::Text;
using twinex::fuzzing::check;

void check_form(const Text& t) {
  check(t.size() >= 2 && t.size() <= 14, "a number's text is a sign and at most 13 bytes");
  check(t.view()[0] == ' ' || t.view()[0] == '-', "a number's text starts with its sign");
  check(t.view().find(' ', 1) == std::string_view::npos, "only the sign may be a space");
  std::size_t digits = 0;
  for (const char c : t.view().substr(1, t.view().find('E'))) digits += c >= '0' && c <= '9';
  check(digits >= 1 && digits <= 7, "at most 7 digits");
}

Real read_back(const Text& t) {
  try {
    return twinex::text_to_number(t);
  } catch (const twinex::RunError&) {
    twinex::fuzzing::fail("a number's own text reads back without overflow");
  }
}

void round_trip(Real value) {
  const Text text = twinex::number_to_text(static_cast<double>(value));
  check_form(text);
  const Real back = read_back(text);
  check(std::signbit(back) == (value < 0), "the sign survives");
  const double magnitude = std::fabs(static_cast<double>(value));
  if (magnitude < 1e7 && magnitude == std::floor(magnitude)) {
    check(back == value, "a whole number below 10,000,000 comes back exactly");
    if (value >= 0 && value <= 65535) {
      check(twinex::msg_text(value).str() == std::to_string(static_cast<long>(value)),
            "a message number's text is its digits");
    }
  }
  if (value != 0) {
    const double relative =
        std::fabs(static_cast<double>(back) - static_cast<double>(value)) / magnitude;
    // Half a unit of the 7th digit, and the rounding of the text's value to single precision.
    check(relative <= 5.7e-7, "the value read back is within half a unit of its 7th digit");
  } else {
    check(back == 0, "zero comes back as zero");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data),
                               std::min(size, twinex::kMaxTextLength));
  try {
    const Real value = twinex::text_to_number(Text(bytes));
    check(std::isfinite(value), "a number read is finite");
    check(!std::signbit(value) || value != 0, "zero is never negative");
    round_trip(value);
  } catch (const twinex::RunError& e) {
    check(e.number() == twinex::err::kOverflow, "the only failure of text_to_number is overflow");
  }
  if (size >= sizeof(Real)) {
    Real bits_value;
    std::memcpy(&bits_value, data, sizeof bits_value);
    if (std::isfinite(bits_value)) round_trip(bits_value);
  }
  return 0;
}
