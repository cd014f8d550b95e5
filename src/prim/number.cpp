#include "prim/number.hpp"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "prim/error.hpp"

namespace twinex {

namespace {

constexpr int kDigits = 7;  // significant digits of a single-precision text form

// Zero in digits and exponent form: 12.5 is digits "125" with exponent 1.
struct Decimal {
  std::string digits;  // significant digits, no trailing zeros, at least one
  int exponent = 0;    // value = d.ddd x 10^exponent
};

// The value's exact decimal expansion cut to 7 digits, rounding up on a first dropped digit >= 5.
Decimal seven_digits(double magnitude) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%.40e", magnitude);
  std::string all;
  const char* p = buf;
  for (; *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') all.push_back(*p);
  }
  Decimal d;
  d.exponent = std::atoi(p + 1);
  d.digits = all.substr(0, kDigits);
  // The eighth digit decides the rounding. The carry runs left through nines, turning them to
  // zeros.
  if (all[kDigits] >= '5') {
    int i = kDigits - 1;
    while (i >= 0 && d.digits[static_cast<std::size_t>(i)] == '9') {
      d.digits[static_cast<std::size_t>(i)] = '0';
      --i;
    }
    // All seven were nines: 9.9999996 becomes 1000000 with exponent 1, and the last zero is
    // dropped to keep seven digits.
    if (i < 0) {
      d.digits.insert(d.digits.begin(), '1');
      d.digits.pop_back();
      ++d.exponent;
    } else {
      ++d.digits[static_cast<std::size_t>(i)];
    }
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// No zero is written before the point: digits "5" with exponent -2 give ".05".
std::string fixed_form(const Decimal& d) {
  if (d.exponent < 0) {
    return "." + std::string(static_cast<std::size_t>(-d.exponent - 1), '0') + d.digits;
  }
  const auto whole = static_cast<std::size_t>(d.exponent) + 1;
  std::string out = d.digits.substr(0, std::min(whole, d.digits.size()));
  // Rounding can leave fewer digits than the whole part needs: 1000000.0625 has the single digit
  // "1" with exponent 6, and six zeros are put back.
  if (whole > d.digits.size()) out.append(whole - d.digits.size(), '0');
  if (whole < d.digits.size()) out += "." + d.digits.substr(whole);
  return out;
}

std::string exponent_form(const Decimal& d) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  char buf[24];
  std::snprintf(buf, sizeof buf, "E%c%02d", d.exponent < 0 ? '-' : '+', std::abs(d.exponent));
  return out + buf;
}

// Infinity and NaN raise the error; a value too small for a single quietly becomes zero.
Real to_single(double value) {
  const auto single = static_cast<Real>(value);
  if (std::isinf(single) || std::isnan(single)) raise_error(err::kOverflow);
  return single;
}

bool is_blank_before(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}
bool is_blank_inside(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// 99 is above every base used, so a character that is no digit ends the loop in radix_number.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 99;
}

// &H and &O numbers read as unsigned values: &HFFFF is 65535.
Real radix_number(std::string_view s, std::size_t i, int base) {
  double value = 0;
  for (; i < s.size() && digit_value(s[i]) < base; ++i) value = value * base + digit_value(s[i]);
  return to_single(value);
}

// Rebuilds the number without blanks and with a plain "e" exponent, since strtod would stop at a
// blank or at D. "1 2D1" is read as 120, and a second point ends the number.
Real decimal_number(std::string_view s, std::size_t i) {
  std::string number;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) number.push_back(s[i++]);
  bool any_digit = false;
  bool point = false;
  bool exponent = false;
  long exp_value = 0;
  bool exp_negative = false;
  bool exp_sign_allowed = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (is_blank_inside(c)) {
      if (c == '\r' && number.empty()) break;  // a carriage return cannot start a number
      continue;
    }
    if (!exponent && c >= '0' && c <= '9') {
      number.push_back(c);
      any_digit = true;
    } else if (!exponent && c == '.' && !point) {
      number.push_back(c);
      point = true;
    } else if (!exponent && any_digit && (c == 'E' || c == 'e' || c == 'D' || c == 'd')) {
      exponent = true;
      exp_sign_allowed = true;
    } else if (exponent && exp_sign_allowed && (c == '+' || c == '-')) {
      exp_negative = c == '-';
      exp_sign_allowed = false;
    } else if (exponent && c >= '0' && c <= '9') {
      exp_sign_allowed = false;
      // The cap keeps a long run of exponent digits from overflowing the long; such an exponent is
      // already far outside the range of a double.
      if (exp_value < 100000) exp_value = exp_value * 10 + (c - '0');
    } else {
      break;
    }
  }
  if (!any_digit) return 0;
  // An exponent letter with no digits after it counts as exponent 0, so "5E" is 5.
  number += "e" + std::string(exp_negative ? "-" : "") + std::to_string(exp_value);
  const double value = std::strtod(number.c_str(), nullptr);
  if (std::isinf(value)) raise_error(err::kOverflow);
  return to_single(value) + 0.0f;  // + 0.0f turns a negative zero into zero
}

}  // namespace

// The first character is the sign place, a space for zero and above.
Text number_to_text(double x) {
  const Real single = to_single(x);
  const char sign = single < 0 ? '-' : ' ';
  const double magnitude = std::fabs(static_cast<double>(single));
  if (magnitude == std::floor(magnitude) && magnitude < 1e7) {
    return Text(sign + std::to_string(static_cast<long>(magnitude)));
  }
  const Decimal d = seven_digits(magnitude);
  // The power of ten of the last digit kept. Fixed form may reach seven places after the point:
  // .0000012 ends at -7 and stays fixed, while .01234567 would end at -8 and is shown as
  // 1.234567E-02.
  const int last_place = d.exponent - static_cast<int>(d.digits.size()) + 1;
  const bool fixed = d.exponent < kDigits && last_place >= -kDigits;
  return Text(sign + (fixed ? fixed_form(d) : exponent_form(d)));
}

namespace {
// The digits of a whole number below ten million, two at a time from the last, into the end of
// the first eight bytes of a buffer; the eight bytes from the first digit on are then copied as
// one block: a message number is shown for every record examined.
Text digits_of(uint32_t whole) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  constexpr std::size_t kMost = 8;
  char buffer[2 * kMost];
  char* const end = buffer + kMost;
  char* at = end;
  for (; whole >= 10; whole /= 100) {
    at -= 2;
    std::memcpy(at, kPairs + std::size_t{2} * (whole % 100), 2);
  }
  // An odd count of digits leaves the first one; an even count a pair that began with it.
  if (whole > 0 || at == end) *--at = static_cast<char>('0' + whole);
  const auto count = static_cast<std::size_t>(end - at);
  return Text::written(kMost, [&](char* out) {
    std::memcpy(out, at, kMost);
    return count;
  });
}
}  // namespace

Text msg_text(Real number) {
  // A message number is a whole number from 0 to 65535: its digits, as number_to_text shows them
  // after the sign space. Anything else takes the general way.
  if (number >= 0 && number < 1e7f) {
    // Converted only after the range check, as a float outside the range of the integer type has
    // no defined conversion. The comparison that follows sends fractions the general way.
    const auto whole = static_cast<uint32_t>(number);  // unsigned: its digits are cheaper to take
    if (static_cast<Real>(whole) == number) return digits_of(whole);
  }
  return trim_left(number_to_text(static_cast<double>(number)));
}

namespace {
// A text that is only up to seven digits after its leading blanks, as a message number is: its
// value is the whole number they make, which single precision holds exactly, as the general way
// finds it. Anything else: none.
std::optional<Real> plain_digits(std::string_view s, std::size_t i) {
  constexpr std::size_t kMostDigits = 7;
  if (i == s.size() || s.size() - i > kMostDigits) return std::nullopt;
  uint32_t value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(s[i] - '0');
  }
  return static_cast<Real>(value);
}
}  // namespace

Real text_to_number(const Text& text) {
  const std::string_view s = text.view();
  std::size_t i = 0;
  while (i < s.size() && is_blank_before(s[i])) ++i;
  if (const std::optional<Real> plain = plain_digits(s, i)) return *plain;
  if (i < s.size() && s[i] == '&') {
    if (i + 1 < s.size() && (s[i + 1] == 'H' || s[i + 1] == 'h')) return radix_number(s, i + 2, 16);
    if (i + 1 < s.size() && (s[i + 1] == 'O' || s[i + 1] == 'o')) return radix_number(s, i + 2, 8);
    return radix_number(s, i + 1, 8);
  }
  return decimal_number(s, i);
}

// Keeps the low 16 bits, low byte first: 258 gives the bytes 2 and 1, and -1 gives 255 and 255.
Text make16(long value) {
  const auto v = static_cast<uint16_t>(value);
  const char bytes[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  return Text(std::string_view(bytes, 2));
}

// Fills the whole field, left-justified: longer text is cut, shorter text is padded with spaces so
// that no old bytes remain. byte_at counts from 1.
void store_into_field(std::span<unsigned char> field, const Text& t) {
  for (std::size_t i = 0; i < field.size(); ++i) {
    field[i] = i < t.size() ? t.byte_at(i + 1) : static_cast<unsigned char>(' ');
  }
}

}  // namespace twinex
