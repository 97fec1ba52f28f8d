#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace base {

// A point in time in UTC with nanosecond precision, wide enough for any four-digit year.
// The zero value (0001-01-01 00:00:00 UTC) stands for "no time"; later times compare greater.
struct Time {
  int64_t sec = 0;   // seconds since 0001-01-01 00:00:00 UTC
  int32_t nsec = 0;  // 0 to 999,999,999

  bool IsZero() const { return sec == 0 && nsec == 0; }
  auto operator<=>(const Time&) const = default;
};

// Reads an RFC 3339 date and time of day: "YYYY-MM-DDThh:mm:ss", an optional fraction of a
// second, then "Z" or a numeric offset "+hh:mm"/"-hh:mm". Dates are checked against the
// calendar (leap years included); a leap second is refused.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace base
