// The byte-text operations at their edges: lengths, positions, empty texts and byte order.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "prim/error.hpp"
#include "prim/text.hpp"
#include "test_support.hpp"

namespace twinex {
namespace {

using testing::raised;

// Takes a std::string, which carries its length, so that a zero byte inside it does not end the
// text as it would in a plain literal.
Text bytes(const std::string& s) {
  return Text(s);
}

TEST(TextTest, HoldsUpTo32767Bytes) {
  EXPECT_EQ(Text(std::string(kMaxTextLength, 'x')).size(), kMaxTextLength);
  // One byte too many is refused when the text is built, not silently cut off.
  EXPECT_EQ(raised([] { Text(std::string(kMaxTextLength + 1, 'x')); }), err::kIllegalCall);
}

TEST(TextTest, KeepsEveryByteAsGiven) {
  const std::string all = [] {
    std::string s;
    // The counter is an int because a char could not reach 256, and the loop would not end.
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
    return s;
  }();
  const Text t = bytes(all);
  EXPECT_EQ(t.size(), 256u);
  EXPECT_EQ(t.str(), all);
}

// The limit applies to the joined length: kMaxTextLength - 1 bytes and one more just fit, and two
// more raise the error. Checking the last byte as well as the size shows that the added byte
// really arrived.
TEST(TextTest, JoinRaises5PastTheLimit) {
  const Text almost(std::string(kMaxTextLength - 1, 'a'));
  EXPECT_EQ(join(almost, Text("b")).size(), kMaxTextLength);
  EXPECT_EQ(join(almost, Text("b")).view().back(), 'b');
  EXPECT_EQ(join(Text(), Text()), Text());
  EXPECT_EQ(Text("AB") + Text("") + Text("C"), Text("ABC"));
  EXPECT_EQ(raised([&] { join(almost, Text("bc")); }), err::kIllegalCall);
  // The inner join comes to exactly kMaxTextLength and must succeed, so the error is raised by the
  // outer one.
  EXPECT_EQ(raised([&] { join(Text("b") + almost, Text("c")); }), err::kIllegalCall);
}

// The call is stored rather than its result, so that it runs inside the loop, under the trace that
// names its case.
struct CutCase {
  const char* what;
  std::function<Text()> call;
  std::string expected;
};

// Positions count from 1: mid("ABCDE", 2, 3) takes bytes 2 to 4, "BCD". A count that reaches past
// the end is clipped, and a start past the end gives an empty text without an error.
TEST(TextTest, LeftRightAndMidClipAtTheEnds) {
  const std::vector<CutCase> cases = {
      {"left longer than the text", [] { return left("ABC", 5); }, "ABC"},
      {"left of 0", [] { return left("ABC", 0); }, ""},
      {"left of 2", [] { return left("ABC", 2); }, "AB"},
      {"left of empty", [] { return left("", 3); }, ""},
      {"mid inside", [] { return mid("ABCDE", 2, 3); }, "BCD"},
      {"mid clipped at the end", [] { return mid("ABCDE", 4, 10); }, "DE"},
      {"mid at the last byte", [] { return mid("ABC", 3, 2); }, "C"},
      {"mid just past the end", [] { return mid("ABC", 4, 2); }, ""},
      {"mid far past the end", [] { return mid("ABC", 1000, 2); }, ""},
      {"mid of 0 bytes", [] { return mid("ABC", 2, 0); }, ""},
      {"mid of empty", [] { return mid("", 1, 1); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call().str(), c.expected);
  }
}

// mid checks its start even for an empty text, so a start of 0 raises there, whereas find on an
// empty text returns 0 whatever the start.
TEST(TextTest, CutsRaise5ForNegativeCountsAndStartBelow1) {
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"left -1", [] { left("ABC", -1); }},        {"mid count -1", [] { mid("ABC", 1, -1); }},
      {"mid start 0", [] { mid("ABC", 0, 1); }},   {"mid start 0 of empty", [] { mid("", 0, 1); }},
      {"mid start -3", [] { mid("ABC", -3, 1); }}, {"spaces -1", [] { spaces(-1); }},
      {"fit -1", [] { fit("AB", -1); }},
  };
  for (const auto& [what, call] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(raised(call), err::kIllegalCall);
  }
}

// Positions count from 1, which leaves 0 free to mean not found. The texts are C strings, so a
// search for a zero byte cannot be a row here and is checked after the loop.
struct FindCase {
  const char* s;
  const char* pattern;
  long start;
  long expected;
};

// In the first row "ALL < " takes positions 1 to 6, the call 7 to 12 and " = " 13 to 15, so TEST
// is at 16. An empty pattern matches at start itself as long as start lies within the text.
TEST(TextTest, FindGivesTheFirstPositionAtOrAfterStart) {
  const FindCase cases[] = {
      {"ALL < N0CALL = TEST", "TEST", 1, 16},
      {"", "X", 1, 0},
      {"", "", 1, 0},
      {"", "X", 0, 0},  // an empty text gives 0 before start is looked at
      {"AB", "", 2, 2},
      {"AB", "", 1, 1},
      {"AB", "", 3, 0},  // start past the end
      {"AB", "A", 3, 0},
      {"AB", "B", 2, 2},
      {"ABAB", "AB", 2, 3},
      {"ABAB", "AB", 4, 0},
      {"ABC", "abc", 1, 0},  // case matters
      {"ABC", "ABCD", 1, 0},
      {"ABC", "C", 3, 3},
      {"X\xe4Y", "\xe4", 1, 2},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(std::string("find(\"") + c.s + "\", \"" + c.pattern + "\", " +
                 std::to_string(c.start) + ")");
    EXPECT_EQ(find(Text(c.s), Text(c.pattern), c.start), c.expected);
  }
  // The explicit lengths keep the zero bytes, at which a literal alone would be cut short.
  EXPECT_EQ(find(bytes(std::string("A\0B", 3)), bytes(std::string("\0", 1))), 2);
}

TEST(TextTest, FindRaises5ForStartBelow1InATextWithBytes) {
  EXPECT_EQ(raised([] { find("AB", "A", 0); }), err::kIllegalCall);
  // An empty pattern does not get round the check of start.
  EXPECT_EQ(raised([] { find("AB", "", -1); }), err::kIllegalCall);
}

TEST(TextTest, UpperChangesOnlyAsciiLetters) {
  // The signs @, [, ` and { are the direct neighbours of the two letter ranges, so a range one too
  // wide at either end would change one of them.
  EXPECT_EQ(upper(Text("az AZ 09 @[`{ ~")), Text("AZ AZ 09 @[`{ ~"));
  // Bytes above 127 must come back unchanged; a conversion that followed the locale could take
  // some of them for letters.
  EXPECT_EQ(upper(bytes("\xe4\xf6\xfc\xe1\x7f\x80\xff")), bytes("\xe4\xf6\xfc\xe1\x7f\x80\xff"));
  EXPECT_EQ(upper(Text("n0call")), Text("N0CALL"));
  EXPECT_EQ(upper(Text()), Text());
}

// A trim stops at the first byte that is not a space: in " \t AB \r " the outer spaces go, but
// those behind the tab and before the CR stay.
TEST(TextTest, TrimsRemoveSpacesOnly) {
  const struct {
    const char* in;
    const char* left;
    const char* right;
  } cases[] = {
      {"  AB  ", "AB  ", "  AB"},
      {"\tAB\t", "\tAB\t", "\tAB\t"},
      {" \t AB \r ", "\t AB \r ", " \t AB \r"},
      {"    ", "", ""},
      {"", "", ""},
      {"A B", "A B", "A B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.in + "\"");
    EXPECT_EQ(trim_left(Text(c.in)), Text(c.left));
    EXPECT_EQ(trim_right(Text(c.in)), Text(c.right));
  }
  // A zero byte is neither a space nor the end of the text: the space after it goes and the byte
  // itself stays.
  EXPECT_EQ(trim_right(bytes(std::string("A\0 ", 3))), bytes(std::string("A\0", 2)));
}

TEST(TextTest, SpacesAndFit) {
  EXPECT_EQ(spaces(0), Text());
  EXPECT_EQ(spaces(3), Text("   "));
  EXPECT_EQ(spaces(static_cast<long>(kMaxTextLength)).size(), kMaxTextLength);
  EXPECT_EQ(raised([] { spaces(static_cast<long>(kMaxTextLength) + 1); }), err::kIllegalCall);

  // fit works at the right end, adding spaces to a short text and cutting a long one, so the
  // result always has the width asked for.
  EXPECT_EQ(fit("AB", 4), Text("AB  "));
  EXPECT_EQ(fit("ABCDE", 3), Text("ABC"));
  EXPECT_EQ(fit("ABC", 3), Text("ABC"));
  EXPECT_EQ(fit("", 2), Text("  "));
  EXPECT_EQ(fit("ABC", 0), Text());
}

struct CompareCase {
  std::string a;
  std::string b;
  int sign;  // -1: a sorts first, 0: equal, 1: b sorts first
};

// Every pair is compared in both directions, and == must agree with a result of 0. The rows with
// \x80 and \xff fail if bytes are compared as signed chars, where they would be negative and sort
// before ASCII. A zero byte counts like any other, so "A\0" is longer than "A" and sorts after it.
TEST(TextTest, CompareIsUnsignedByteOrderWithPrefixesFirst) {
  const CompareCase cases[] = {
      {"", " ", -1},
      {"", "", 0},
      {"  ", " ", 1},
      {"a", "B", 1},  // 0x42 < 0x61
      {"ABC", "ABC", 0},
      {"ABC", "ABD", -1},
      {"AB", "ABC", -1},
      {"ABC", "AB", 1},
      {"\x7f", "\x80", -1},  // bytes above 127 sort after ASCII
      {"\xff", "A", 1},
      {std::string("A\0", 2), "A", 1},
      {std::string("A\0", 2), "A\x01", -1},
      {"ALL < N0CALL = NET", "ALL < N0CALL = NEt", -1},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE("\"" + c.a + "\" vs \"" + c.b + "\"");
    const int got = compare(bytes(c.a), bytes(c.b));
    // Reduces the result to -1, 0 or 1, since only its sign is being tested, not its size.
    EXPECT_EQ((got > 0) - (got < 0), c.sign);
    const int back = compare(bytes(c.b), bytes(c.a));
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
    EXPECT_EQ(bytes(c.a) == bytes(c.b), c.sign == 0);
  }
}

}  // namespace
}  // namespace twinex
