/*
 * Parses a timestamp from left to right and turns it into seconds since year 1 plus nanoseconds.
 * ParseRFC3339 checks the fixed positions, then the calendar ranges, then the optional fraction
 * and the required zone; each failure gives the same error, quoting the whole input. The month
 * must be known to be 1 to 12 before daysIn is called, because it indexes a table.
 */
#include "base/time.h"

#include "base/text.h"

namespace base {
namespace {

// Days from 1970-01-01 to the given civil date in the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day at the end of the year.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, hence the shift for negative years: y = -1 gives era -1 and
  // yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days before the month, counted from March: April gives (153 * 1 + 2) / 5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int64_t y, int64_t m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

// Reads exactly n decimal digits at s[pos].
bool digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Errorf("time {} is not in RFC 3339 form", Quote(s)); };
  int64_t year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Weight of the first digit: ".25" gives 200000000 + 50000000. After nine digits it reaches 0,
    // so further ones add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits past nanoseconds are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const int64_t days = daysFromCivil(year, month, day) - daysFromCivil(1, 1, 1);
  Time t;
  // Local time is ahead of UTC by offset, so it is subtracted: 02:00:00+02:00 becomes midnight
  // UTC.
  t.sec = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nsec = static_cast<int32_t>(nanos);
  return t;
}

}  // namespace base
