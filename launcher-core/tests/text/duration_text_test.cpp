/*
 * Checks that short_duration picks the largest unit in which the value is at least one, with the
 * shortest fraction: 1500ms gives 1.5s and 1250us gives 1.25ms, while 60s stays 60s because
 * seconds are the largest unit.
 */
#include "text/duration_text.hpp"

#include <gtest/gtest.h>

namespace launcher::text {
namespace {

using namespace std::chrono_literals;

TEST(ShortDurationTest, LargestWholeUnitWithMinimalFraction) {
  EXPECT_EQ(short_duration(5s), "5s");
  EXPECT_EQ(short_duration(500ms), "500ms");
  EXPECT_EQ(short_duration(1500ms), "1.5s");
  EXPECT_EQ(short_duration(1250us), "1.25ms");
  EXPECT_EQ(short_duration(7us), "7µs");
  EXPECT_EQ(short_duration(999ns), "999ns");
  EXPECT_EQ(short_duration(0ns), "0ns");
  EXPECT_EQ(short_duration(60s), "60s");
}

}  // namespace
}  // namespace launcher::text
