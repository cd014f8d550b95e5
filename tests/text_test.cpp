#include <gtest/gtest.h>

#include "prim/text.hpp"

TEST(Text, Placeholder) { EXPECT_EQ(twinex::find(twinex::Text("AB"), twinex::Text(""), 2), 2); }
