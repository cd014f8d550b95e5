#include <gtest/gtest.h>

#include "test_support.hpp"

namespace twinex {
namespace {

TEST(RunSmoke, SampleLikeHostReportsAndHolds) {
  testing::ScratchDir dir;
  dir.build_host(
      "msg 10 B ALL W1AW : WEATHER NET\n"
      "msg 11 B ALL W1AW : WEATHER NET\n");
  testing::Machine m;
  EXPECT_EQ(m.run("/V"), 0);
  EXPECT_TRUE(dir.has("TWINEX.OUT"));
  EXPECT_EQ(dir.read("LAST.DUP"), " 11\r\n");
}

}  // namespace
}  // namespace twinex
