// The automation date: a double counting days since 1899-12-30 00:00, the
// fraction being the time of day. Before that day the integer part counts
// back and the fraction still counts forward from midnight (-1.25 is
// 1899-12-29 06:00). Valid from year 100 to 9999.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/types.h"

using DATE = double;

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;      // 1..12
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

// TRUE on success; FALSE for a field out of range or a date outside the range.
int SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* out);
// Rounds to the nearest second (milliseconds 0); FALSE outside the range.
int VariantTimeToSystemTime(DATE d, SYSTEMTIME* out);

namespace com {

constexpr DATE kMinDate = -657434.0;        // 0100-01-01
constexpr DATE kMaxDate = 2958465.99999;    // 9999-12-31 23:59:59
bool date_in_range(DATE d);

// Seconds since the Unix epoch (UTC), as an automation date and back.
std::optional<DATE> date_from_unix_seconds(double seconds);
double unix_seconds_from_date(DATE d);

// Text form "YYYY-MM-DD HH:MM:SS"; the time is left off at midnight.
std::string format_date(DATE d);
// Accepts "YYYY-MM-DD" or "YYYY/MM/DD", optionally followed by " HH:MM" or
// " HH:MM:SS" (or a 'T' before the time); surrounding blanks allowed.
std::optional<DATE> parse_date(std::string_view text);

}  // namespace com
