// Numbers and their text forms: what a single-precision value prints as, how a text is read back,
// rounding to whole numbers, and the 16-bit little-endian fields of the index record.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "prim/error.hpp"
#include "prim/number.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

using testing::raised;

struct ShownCase {
  double value;
  const char* text;
};

TEST(NumberToTextTest, WholeNumbersBelowTenMillionAreDigits) {
  const ShownCase cases[] = {
      {0, " 0"},          {53, " 53"},           {65535, " 65535"},      {-5, "-5"},
      {-65535, "-65535"}, {9999999, " 9999999"}, {-9999999, "-9999999"}, {-0.0, " 0"},
  };
  for (const ShownCase& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(number_to_text(c.value).str(), c.text);
  }
}

TEST(NumberToTextTest, FractionsHaveSevenDigitsAndNoLeadingZero) {
  const ShownCase cases[] = {
      {0.5, " .5"},
      {-0.5, "-.5"},
      {-0.25, "-.25"},
      {1.5, " 1.5"},
      {1.3, " 1.3"},  // stored as 1.29999995...: the 7-digit cut rounds it back
      {1.1, " 1.1"},
      {0.1, " .1"},
      {0.01, " .01"},  // stored as .00999999977...: the carry runs through every digit
      {123.456, " 123.456"},
      {1.0 / 3.0, " .3333333"},
      {2.0 / 3.0, " .6666667"},
      {3.14159265, " 3.141593"},
      {1234567.5, " 1234568"},
      {-12345.5, "-12345.5"},
      {0.000123, " .000123"},
      {1e-5, " .00001"},
      {1e-7, " .0000001"},  // the last digit 7 places from the point: still written out
  };
  for (const ShownCase& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(number_to_text(c.value).str(), c.text);
  }
}

TEST(NumberToTextTest, ExponentFormPastSevenDigits) {
  const ShownCase cases[] = {
      {1e7, " 1E+07"},
      {-1e7, "-1E+07"},
      {10000001, " 1E+07"},         // the eighth digit is cut
      {10000005, " 1.000001E+07"},  // and rounds up from 5
      {12345678, " 1.234568E+07"},
      {16777217, " 1.677722E+07"},  // stored as 16777216
      {123456789, " 1.234568E+08"},
      {1e11, " 1E+11"},
      {1e12, " 1E+12"},
      {1e38, " 1E+38"},
      {3.4e38, " 3.4E+38"},
      {-2.5e20, "-2.5E+20"},
      {1e-8, " 1E-08"},
      {1.2e-7, " 1.2E-07"},  // last digit 8 places from the point
      {1.234e-5, " 1.234E-05"},
      {1.5e-10, " 1.5E-10"},
      {-1.5e-10, "-1.5E-10"},
  };
  for (const ShownCase& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(number_to_text(c.value).str(), c.text);
  }
}

TEST(NumberToTextTest, ValuesBeyondSinglePrecisionRaise6) {
  EXPECT_EQ(raised([] { number_to_text(1e39); }), err::kOverflow);
  EXPECT_EQ(raised([] { number_to_text(-1e300); }), err::kOverflow);
  EXPECT_EQ(raised([] { number_to_text(std::nan("")); }), err::kOverflow);
}

TEST(NumberToTextTest, MessageNumberTextHasNoLeadingSpace) {
  EXPECT_EQ(msg_text(4711.0f).str(), "4711");
  EXPECT_EQ(msg_text(0.0f).str(), "0");
  EXPECT_EQ(msg_text(65535.0f).str(), "65535");
}

// Message numbers are written the quick way; every value must read as the general form does.
TEST(NumberToTextTest, MessageNumberTextIsTheNumberTextWithoutItsSign) {
  auto general = [](float x) { return trim_left(number_to_text(static_cast<double>(x))); };
  for (long n = 0; n <= 65536; ++n) {
    const auto x = static_cast<float>(n);
    ASSERT_EQ(msg_text(x), general(x)) << n;
  }
  for (const float x : {100000.0f, 999999.0f, 1000000.0f, 9999999.0f, 1e7f, 1.5e7f, 0.5f, 4711.25f,
                        -0.0f, -5.0f, -65535.0f}) {
    EXPECT_EQ(msg_text(x), general(x)) << x;
  }
}

struct ReadCase {
  std::string text;
  float value;
};

TEST(TextToNumberTest, ReadsTheLongestNumberAtTheStart) {
  const ReadCase cases[] = {
      {" 4711", 4711},
      {"", 0},
      {"12AB", 12},
      {"ABC", 0},
      {" \t\n 42", 42},         // blanks before
      {"\r42", 0},              // a carriage return cannot start a number
      {"1 2\t3\n4\r5", 12345},  // blanks inside are ignored
      {"12 AB", 12},
      {"+7", 7},
      {"-7", -7},
      {"- 7", -7},
      {"+-7", 0},
      {"3.25", 3.25f},
      {".5", 0.5f},
      {"-.5", -0.5f},
      {"1.2.3", 1.2f},
      {".", 0},
      {"-", 0},
      {"1,000", 1},
      {"1E3", 1000},
      {"1e3", 1000},
      {"1D3", 1000},
      {"1d3", 1000},
      {"2E+2", 200},
      {"25E-2", 0.25f},
      {"1d-2", 0.01f},
      {"1E", 1},
      {"1E+", 1},
      {"1E2E3", 100},
      {"E5", 0},
      {"1E-50", 0},  // too small for single precision: zero, no error
      {"1E38", 1e38f},
      {"-1E38", -1e38f},
      {"16777217", 16777216},  // rounded to single precision, ties to even
      {"16777219", 16777220.0f},
      {"9999999", 9999999},  // digits alone, up to seven and past them
      {"0000000", 0},
      {"007", 7},
      {"12345678", 12345678},
      {" 65535", 65535},
      {"65535 ", 65535},
      {"&HFFFF", 65535},  // hexadecimal and octal read unsigned
      {"&hff", 255},
      {"&H7fFf", 32767},
      {"&H10G", 16},
      {"&H", 0},
      {"&O17", 15},
      {"&o777", 511},
      {"&17", 15},
      {"&18", 1},
      {"&177777", 65535},
      {" &H20", 32},
      {"&X1", 0},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(text_to_number(Text(c.text)), c.value);
  }
}

TEST(TextToNumberTest, NegativeZeroReadsAsZero) {
  const Real zero = text_to_number(Text("-0"));
  EXPECT_EQ(zero, 0.0f);
  EXPECT_FALSE(std::signbit(zero));
  EXPECT_EQ(number_to_text(static_cast<double>(zero)).str(), " 0");
}

TEST(TextToNumberTest, TooLargeRaises6) {
  const std::string cases[] = {
      "1E39",
      "1E+39",
      "-1E39",
      "3.5E38",
      "1D400",
      "1E99999999",
      "&H" + std::string(300, 'F'),  // beyond the double range
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(raised([&] { text_to_number(Text(text)); }), err::kOverflow);
  }
}

TEST(TextToNumberTest, TextFormsReadBack) {
  for (const double v : {0.0, 53.0, 65535.0, -5.0, 0.5, -0.25, 1e7, 1.234568e8, 1.5e-10, 1.3}) {
    SCOPED_TRACE(v);
    const Text shown = number_to_text(v);
    EXPECT_EQ(number_to_text(static_cast<double>(text_to_number(shown))), shown);
  }
}

Text two(int low, int high) {
  const std::array<char, 2> b = {static_cast<char>(low), static_cast<char>(high)};
  return Text(std::string_view(b.data(), b.size()));
}

TEST(Field16Test, MakeWritesLowByteFirst) {
  EXPECT_EQ(make16(199), two(0xC7, 0x00));
  EXPECT_EQ(make16(4711), two(0x67, 0x12));
  EXPECT_EQ(make16(-1), two(0xFF, 0xFF));
  EXPECT_EQ(make16(65535), two(0xFF, 0xFF));
  EXPECT_EQ(make16(-32768), two(0x00, 0x80));
  EXPECT_EQ(make16(0), two(0x00, 0x00));
}

TEST(StoreIntoFieldTest, CopiesThePrefixAndPadsWithSpaces) {
  const struct {
    std::size_t width;
    Text text;
    std::string expected;
  } cases[] = {
      {1, make16(199), "\xC7"},  // the hold marker byte
      {2, make16(199), std::string("\xC7\0", 2)},
      {4, Text("AB"), "AB  "},
      {2, Text("ABC"), "AB"},
      {3, Text(), "   "},
      {3, Text("XYZ"), "XYZ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::array<unsigned char, 8> record;
    record.fill('#');
    store_into_field(std::span<unsigned char>(record).subspan(2, c.width), c.text);
    const std::string all(record.begin(), record.end());
    EXPECT_EQ(all, "##" + c.expected + std::string(6 - c.width, '#'));
  }
}

}  // namespace
}  // namespace twinex
