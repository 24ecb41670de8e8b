/*
 * Pins the two formatters to fixed Unix seconds and checks the live clock by shape alone. They
 * part ways before 1970: the timestamp form holds every negative input at the epoch, while the
 * date form goes on into 1969. Both tables also cover leap days and the end of year 9999.
 */
#include "host/clock.hpp"

#include <gtest/gtest.h>

namespace quillmere::host::clock {
namespace {

TEST(Clock, Rfc3339FromUnix) {
  // 4107499200 is noon on 28 February 2100; 43,200 seconds later it is already 1 March, because
  // 2100 is no leap year though 2000 was.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1970-01-01T00:00:00.000Z"},
      {-86'400 * 400LL, "1970-01-01T00:00:00.000Z"},
      {1769846709, "2026-01-31T08:05:09.000Z"},
      {1735689599, "2024-12-31T23:59:59.000Z"},
      {1735689600, "2025-01-01T00:00:00.000Z"},
      {1835395199, "2028-02-28T23:59:59.000Z"},
      {1835395200, "2028-02-29T00:00:00.000Z"},
      {1835395200 + 86'400, "2028-03-01T00:00:00.000Z"},
      {951782400, "2000-02-29T00:00:00.000Z"},
      {4107499200, "2100-02-28T12:00:00.000Z"},
      {4107542400, "2100-03-01T00:00:00.000Z"},
      {253402300799, "9999-12-31T23:59:59.000Z"},
  };
  for (const auto& [secs, text] : cases) {
    SCOPED_TRACE(secs);
    EXPECT_EQ(rfc3339_from_unix(secs), text);
  }
}

TEST(Clock, UtcDateFromUnix) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01"},
      {86'399, "1970-01-01"},
      {86'400, "1970-01-02"},
      {-1, "1969-12-31"},
      {1835395200, "2028-02-29"},
      {4107542399, "2100-02-28"},
      {4107542400, "2100-03-01"},
      {253402300799, "9999-12-31"},
  };
  for (const auto& [secs, text] : cases) {
    SCOPED_TRACE(secs);
    EXPECT_EQ(utc_date_from_unix(secs), text);
  }
}

TEST(Clock, NowHasTheFixedShape) {
  const std::string s = now_rfc3339();
  // Must stop the test on a wrong length: a shorter text could make substr(19) throw and s[10]
  // read out of range.
  ASSERT_EQ(s.size(), 24u);
  EXPECT_EQ(s.substr(19), ".000Z");
  EXPECT_EQ(s[10], 'T');
  EXPECT_GT(unix_now(), 1'600'000'000u);
}

}  // namespace
}  // namespace quillmere::host::clock
