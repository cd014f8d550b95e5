// The command line: the words that ask for help or the version, and the command tail a run reads
// its switch from.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "prim/cmdline.hpp"

namespace twinex {
namespace {

using Words = std::vector<std::string_view>;

TEST(ParseRequestTest, HelpAndVersionWordsAnywhere) {
  const struct {
    Words words;
    Request request;
  } cases[] = {
      {{}, Request::kRun},
      {{"/H"}, Request::kRun},
      {{"/h"}, Request::kRun},  // the hold switch, not help
      {{"/V"}, Request::kRun},
      {{"-H"}, Request::kRun},
      {{"help"}, Request::kRun},
      {{"--help"}, Request::kHelp},
      {{"-h"}, Request::kHelp},
      {{"/?"}, Request::kHelp},
      {{"/V", "-h"}, Request::kHelp},
      {{"x", "y", "/?"}, Request::kHelp},
      {{"--version"}, Request::kVersion},
      {{"/H", "--version"}, Request::kVersion},
      {{"--version", "--help"}, Request::kHelp},
      {{"--help", "--version"}, Request::kHelp},
      {{"/H--help"}, Request::kRun},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string_view w : c.words) shown += "[" + std::string(w) + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(parse_request(c.words), c.request);
  }
}

TEST(CommandTailTest, JoinedWithoutLeadingSpacesInUpperCase) {
  const struct {
    Words words;
    std::string tail;
  } cases[] = {
      {{}, ""},
      {{"/h"}, "/H"},
      {{"/v"}, "/V"},
      {{"  /v", "x"}, "/V X"},
      {{"a b", "c"}, "A B C"},
      {{"", "/h"}, "/H"},
      {{"/h  "}, "/H  "},  // trailing spaces stay
      {{"\xe4z\tq"}, "\xe4Z\tQ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    EXPECT_EQ(command_tail(c.words).str(), c.tail);
  }
}

TEST(CommandTailTest, CutAtTheTextLimit) {
  const std::string long_word(40000, 'x');
  const Words words = {long_word};
  EXPECT_EQ(command_tail(words).str(), std::string(kMaxTextLength, 'X'));
}

}  // namespace
}  // namespace twinex
