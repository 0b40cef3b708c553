#include "Common/Format.h"

#include <gtest/gtest.h>

using namespace Common;

TEST(FormatTest, Conversions) {
  EXPECT_EQ(Format("Client error, code %.8x. Details: %s", {0x2070D, "Quota limit exceeded"}),
            "Client error, code 0002070D. Details: Quota limit exceeded");
  EXPECT_EQ(Format("%.8x", {-1}), "FFFFFFFF");  // a 32-bit value prints as its pattern
  EXPECT_EQ(Format("%d bytes, %d%%", {int64_t(5000000000LL), 7}), "5000000000 bytes, 7%");
  EXPECT_EQ(Format("%.4d-%.2d", {2009, 5}), "2009-05");
  EXPECT_EQ(Format("%.2f Mo", {1.5}), "1.50 Mo");
  EXPECT_EQ(Format("missing %s and %d", {"one"}), "missing one and ");
  EXPECT_EQ(Format("unknown %q stays", {1}), "unknown %q stays");
}
