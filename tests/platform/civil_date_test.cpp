// Calendar dates against the C library's own conversion (timegm/gmtime_r).
#include "platform/civil_date.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

TEST(CivilDate, AgreesWithTheCLibraryBothWays) {
  // From 1601 (the file-time epoch) to past 9999, every 7th day, and the
  // days around leap days and century years on the way.
  for (std::int64_t days = -134774; days <= 2932897 + 400; days += 7) {
    const std::time_t t = static_cast<std::time_t>(days) * 86400;
    std::tm tm{};
    ASSERT_TRUE(gmtime_r(&t, &tm)) << days;
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    zenq::civil::civil_from_days(days, &y, &m, &d);
    ASSERT_EQ(y, tm.tm_year + 1900LL) << days;
    ASSERT_EQ(m, static_cast<unsigned>(tm.tm_mon + 1)) << days;
    ASSERT_EQ(d, static_cast<unsigned>(tm.tm_mday)) << days;
    ASSERT_EQ(zenq::civil::days_from_civil(y, m, d), days);
  }
  struct Case {
    std::int64_t y;
    unsigned m, d;
    std::int64_t days;
  };
  const Case cases[] = {
      {1970, 1, 1, 0},        {1969, 12, 31, -1},     {2000, 2, 29, 11016}, {2000, 3, 1, 11017},
      {1900, 3, 1, -25508},   {1601, 1, 1, -134774},  {1899, 12, 30, -25569},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zenq::civil::days_from_civil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    zenq::civil::civil_from_days(c.days, &y, &m, &d);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
  }
}

}  // namespace
