/*
 * Converts automation dates to and from calendar fields, Unix seconds and text. Two number forms
 * are in play: the date value, whose fraction counts forward even below zero, and a plain linear
 * count, the only one on which rounding, adding an offset or splitting off days works.
 * linear_seconds and from_linear_days cross between them. Text goes through SYSTEMTIME both ways,
 * so parse_date and format_date take their range rules from the two SYSTEMTIME functions at the
 * end. No state is kept.
 */
#include "platform/com/date.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "platform/civil_date.h"

namespace {

using zenq::civil::civil_from_days;
using zenq::civil::days_from_civil;

// 1899-12-30 relative to 1970-01-01.
constexpr std::int64_t kEpochOffsetDays = -25569;

// The Gregorian rule applied to every year: 1900 is not a leap year, 2000 is.
bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// The month indexes the table directly, so m must be checked to be 1 to 12 before the call.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Signed seconds since 1899-12-30 00:00 for a date value.
double linear_seconds(DATE d) {
  // trunc rounds toward zero, so -1.25 splits into day -1 and fraction 0.25, giving -86400 + 21600
  // = -64800 seconds, which is 18 hours before the base day.
  double day = std::trunc(d);
  double frac = std::fabs(d - day);
  return day * 86400.0 + frac * 86400.0;
}

DATE from_linear_days(double days) {
  // Linear day count to the date encoding: below zero the fraction counts
  // forward from midnight of the (earlier) day.
  if (days >= 0) return days;
  double day = std::floor(days);
  double frac = days - day;
  return day - frac;  // e.g. -0.75 (1899-12-29 06:00) -> -1.25
}

}  // namespace

namespace com {

// The first day's times lie below kMinDate (the fraction counts forward
// from its midnight), down to but not including the day before.
bool date_in_range(DATE d) { return std::isfinite(d) && d > kMinDate - 1.0 && d < 2958466.0; }

// Second 0 becomes 25569.0. The range is tested after encoding because date_in_range expects the
// date form, in which times on the first day lie below kMinDate.
std::optional<DATE> date_from_unix_seconds(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  double days = seconds / 86400.0 - static_cast<double>(kEpochOffsetDays);
  DATE d = from_linear_days(days);
  if (!date_in_range(d)) return std::nullopt;
  return d;
}

// Makes no range check; 25569.5 gives 43200, noon on 1970-01-01.
double unix_seconds_from_date(DATE d) { return linear_seconds(d) + static_cast<double>(kEpochOffsetDays) * 86400.0; }

// Returns an empty string for a date out of range. The midnight test sees the time after rounding,
// so a value 0.3 seconds past midnight prints as a bare date, and one 0.3 seconds before midnight
// prints as the next day.
std::string format_date(DATE d) {
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(d, &st)) return std::string();
  char buf[64];
  if (st.wHour == 0 && st.wMinute == 0 && st.wSecond == 0)
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", unsigned{st.wYear}, unsigned{st.wMonth}, unsigned{st.wDay});
  else
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{st.wYear}, unsigned{st.wMonth},
                  unsigned{st.wDay}, unsigned{st.wHour}, unsigned{st.wMinute}, unsigned{st.wSecond});
  return buf;
}

std::optional<DATE> parse_date(std::string_view text) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  // Trimming comes first because a blank after the day is otherwise read as the start of a time,
  // which must then follow.
  text = trim(text);
  std::size_t pos = 0;
  // Reads one to max_digits digits and leaves pos after them. The digit limit keeps values at 9999
  // or less, so the later casts to WORD lose nothing; "2024-1-5" is accepted as well.
  auto number = [&](std::size_t max_digits, unsigned* out) {
    std::size_t start = pos;
    unsigned v = 0;
    while (pos < text.size() && pos - start < max_digits && text[pos] >= '0' && text[pos] <= '9')
      v = v * 10 + static_cast<unsigned>(text[pos++] - '0');
    *out = v;
    return pos > start;
  };
  auto expect = [&](char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  unsigned y, m, d, hh = 0, mm = 0, ss = 0;
  if (!number(4, &y)) return std::nullopt;
  // The first separator found must also be the second, so "2024-01/05" is rejected.
  char sep = pos < text.size() ? text[pos] : 0;
  if (sep != '-' && sep != '/') return std::nullopt;
  ++pos;
  if (!number(2, &m) || !expect(sep) || !number(2, &d)) return std::nullopt;
  if (pos < text.size()) {
    if (text[pos] != ' ' && text[pos] != 'T') return std::nullopt;
    ++pos;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (!number(2, &hh) || !expect(':') || !number(2, &mm)) return std::nullopt;
    // Seconds may be left out, but a colon after the minutes must be followed by digits.
    if (expect(':') && !number(2, &ss)) return std::nullopt;
    if (pos != text.size()) return std::nullopt;
  }
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(d);
  st.wHour = static_cast<WORD>(hh);
  st.wMinute = static_cast<WORD>(mm);
  st.wSecond = static_cast<WORD>(ss);
  DATE out;
  // Ranges are checked here, not while scanning: "2023-02-29" scans well and fails at this call.
  if (!SystemTimeToVariantTime(&st, &out)) return std::nullopt;
  return out;
}

}  // namespace com

int SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* out) {
  if (!st || !out) return FALSE;
  // The month tests must stand before the day test, since short-circuiting is what keeps
  // days_in_month from being called with a month outside its table.
  if (st->wYear < 100 || st->wYear > 9999 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > days_in_month(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 ||
      st->wMilliseconds > 999)
    return FALSE;
  // Subtracting the negative offset adds 25569. For 1899-12-29 06:00 the day is -1 and the
  // fraction 0.25, which is subtracted below zero to give -1.25.
  double day = static_cast<double>(days_from_civil(st->wYear, st->wMonth, st->wDay) - kEpochOffsetDays);
  double frac = (st->wHour * 3600.0 + st->wMinute * 60.0 + st->wSecond + st->wMilliseconds / 1000.0) / 86400.0;
  *out = day >= 0 ? day + frac : day - frac;
  return TRUE;
}

int VariantTimeToSystemTime(DATE d, SYSTEMTIME* out) {
  if (!out || !com::date_in_range(d)) return FALSE;
  // Round to the nearest second on the linear time line.
  // The last half second of 9999 stays in its second, the last there is.
  const double last = linear_seconds(2958465.0) + 86399.0;
  // Without the cap, a value in the last half second of 9999 would round into year 10000 and be
  // refused below.
  double secs = std::min(std::round(linear_seconds(d)), last);
  std::int64_t total = static_cast<std::int64_t>(secs);
  // Division that rounds down, so that the remainder is never negative: -64800 gives day -1 and
  // remainder 21600, or 06:00.
  std::int64_t days = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
  std::int64_t rem = total - days * 86400;
  std::int64_t y;
  unsigned m, dd;
  civil_from_days(days + kEpochOffsetDays, &y, &m, &dd);
  if (y < 100 || y > 9999) return FALSE;
  std::int64_t unix_days = days + kEpochOffsetDays;
  out->wYear = static_cast<WORD>(y);
  out->wMonth = static_cast<WORD>(m);
  out->wDay = static_cast<WORD>(dd);
  // Adding 7 lifts the negative remainders of days before 1970, and 4 is Thursday: day -1 gives
  // (-1 + 7 + 4) % 7 = 3, Wednesday.
  out->wDayOfWeek = static_cast<WORD>(((unix_days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  out->wHour = static_cast<WORD>(rem / 3600);
  out->wMinute = static_cast<WORD>(rem / 60 % 60);
  out->wSecond = static_cast<WORD>(rem % 60);
  out->wMilliseconds = 0;
  return TRUE;
}
