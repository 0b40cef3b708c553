#include "Platform/Time.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace Platform;

TEST(TimeTest, CalendarRoundTrips) {
  struct Case {
    TDateTimeFields f;
    double value;
  } cases[] = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
      {{1900, 1, 1, 0, 0, 0, 0}, 2.0},
      {{1970, 1, 1, 0, 0, 0, 0}, 25569.0},
      {{2000, 2, 29, 12, 0, 0, 0}, 36585.5},
      {{2009, 12, 31, 23, 59, 59, 999}, -1},  // value checked by round trip only
      {{1899, 12, 29, 6, 0, 0, 0}, -1.25},
  };
  for (const Case& c : cases) {
    TDateTime t = 0;
    ASSERT_TRUE(TryEncodeDateTime(c.f, t));
    if (c.value != -1) {
      EXPECT_DOUBLE_EQ(t, c.value);
    }
    TDateTimeFields back = DecodeDateTime(t);
    EXPECT_EQ(back.Year, c.f.Year);
    EXPECT_EQ(back.Month, c.f.Month);
    EXPECT_EQ(back.Day, c.f.Day);
    EXPECT_EQ(back.Hour, c.f.Hour);
    EXPECT_EQ(back.Minute, c.f.Minute);
    EXPECT_EQ(back.Second, c.f.Second);
    EXPECT_EQ(back.Millisecond, c.f.Millisecond);
  }
  TDateTime t;
  EXPECT_FALSE(TryEncodeDateTime({2009, 2, 29, 0, 0, 0, 0}, t));
  EXPECT_FALSE(TryEncodeDateTime({2009, 13, 1, 0, 0, 0, 0}, t));
  EXPECT_FALSE(TryEncodeDateTime({2009, 1, 1, 24, 0, 0, 0}, t));
}

TEST(TimeTest, UnixAndFileTimes) {
  EXPECT_DOUBLE_EQ(UnixToDateTime(0), kUnixEpochDays);
  EXPECT_DOUBLE_EQ(DateTimeToUnix(UnixToDateTime(1262303999.5)), 1262303999.5);
  EXPECT_EQ(UnixToFileTime(0).Value(), kFileTimeUnixEpoch);
  EXPECT_DOUBLE_EQ(FileTimeToUnix(UnixToFileTime(1262303999.25)), 1262303999.25);
}

TEST(TimeTest, LocalTimeFollowsTheZone) {
  const char* saved = std::getenv("TZ");
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_EQ(StandardBiasSeconds(), -3600);
  // 2009-07-01 12:00 UTC is 14:00 in summer time.
  double unix = 1246449600.0;
  TDateTimeFields f = DecodeDateTime(UnixToLocalDateTime(unix));
  EXPECT_EQ(f.Hour, 14);
  EXPECT_DOUBLE_EQ(LocalDateTimeToUnix(UnixToLocalDateTime(unix)), unix);
  // The same local time read again right after the zone changed is read in
  // the new zone: two hours later in UTC than in summer-time CET.
  const TDateTime local = UnixToLocalDateTime(unix);
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_DOUBLE_EQ(LocalDateTimeToUnix(local), unix + 7200);
  if (saved) setenv("TZ", saved, 1); else unsetenv("TZ");
  tzset();
}
