#pragma once
// UTC timestamp and date-stamp texts.
#include <cstdint>
#include <string>

namespace quillmere::host::clock {

// RFC 3339 UTC with a constant ".000" fraction, e.g. 2026-01-31T08:05:09.000Z.
std::string now_rfc3339();
// The same text for a given count of seconds since the epoch (negative → 0).
std::string rfc3339_from_unix(std::int64_t unix_seconds);
// The UTC calendar date YYYY-MM-DD of a count of seconds since the epoch.
std::string utc_date_from_unix(std::int64_t unix_seconds);
// Whole seconds since the epoch; a clock before the epoch reads 0.
std::uint64_t unix_now();

}  // namespace quillmere::host::clock
