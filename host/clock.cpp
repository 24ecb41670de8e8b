/*
 * Turns second counts into UTC texts by pure integer arithmetic, without the C library's time zone
 * functions. Both text forms split off whole days and let `civil_from_days` find the date.
 */
#include "host/clock.hpp"

#include <chrono>
#include <cstdio>

namespace quillmere::host::clock {

namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
};

// Days since 1970-01-01 to the proleptic Gregorian date (eras of 400 years,
// years starting on 1 March so the leap day falls at the end).
CivilDate civil_from_days(std::int64_t z) {
  // Shifts day 0 to 0000-03-01. Day 0 of the epoch gives era 4, doe 135080, yoe 369, doy 306 and
  // mp 10, hence 1 January; the added year makes it 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);                     // [0, 146096]
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const unsigned mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Rounds towards negative infinity where C++ division truncates: -1 second over 86,400 gives day
// -1, so the date is 1969-12-31, not 1970-01-01.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::uint64_t unix_now() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string rfc3339_from_unix(std::int64_t unix_seconds) {
  // Clamping first keeps the remainder below non-negative, as its cast to unsigned needs.
  if (unix_seconds < 0) unix_seconds = 0;
  const std::int64_t days = unix_seconds / 86'400;
  // Second of the day: 29,109 prints as 08:05:09.
  const auto sod = static_cast<unsigned>(unix_seconds % 86'400);
  const CivilDate d = civil_from_days(days);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.000Z",
                static_cast<long long>(d.year), d.month, d.day, sod / 3600, sod / 60 % 60,
                sod % 60);
  return buf;
}

std::string utc_date_from_unix(std::int64_t unix_seconds) {
  const CivilDate d = civil_from_days(floor_div(unix_seconds, 86'400));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(d.year), d.month,
                d.day);
  return buf;
}

std::string now_rfc3339() {
  const std::uint64_t now = unix_now();
  return rfc3339_from_unix(static_cast<std::int64_t>(now));
}

}  // namespace quillmere::host::clock
