// libFuzzer target: the platform's date conversions, which pages reach
// through every date they pass or read (automation dates, calendar fields,
// file times, the "YYYY-MM-DD HH:MM:SS" text form). The input is an
// automation date, calendar fields, a file time and a text, and each
// conversion that succeeds must be consistent with its inverse: a date's
// fields make a date with the same fields, fields that make a date come back
// as they were, a date's text parses to the same fields, a parsed text
// prints and parses again alike.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_common.h"
#include "platform/com/date.h"
#include "platform/filetime.h"

namespace {

using zenq_fuzz::check;

bool same_fields(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
         a.wMinute == b.wMinute && a.wSecond == b.wSecond;
}

bool fields_in_range(const SYSTEMTIME& st) {
  return st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 && st.wDay <= 31 && st.wDayOfWeek <= 6 &&
         st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000;
}

// A date's fields, and the fields of the date those fields make.
void date_round_trip(DATE d) {
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(d, &st)) return;
  check(fields_in_range(st) && st.wMilliseconds == 0);
  DATE again = 0;
  check(SystemTimeToVariantTime(&st, &again));
  SYSTEMTIME st2{};
  check(VariantTimeToSystemTime(again, &st2) && same_fields(st, st2) && st.wDayOfWeek == st2.wDayOfWeek);
  // The text form names the same fields.
  const std::string text = com::format_date(d);
  const std::optional<DATE> parsed = com::parse_date(text);
  check(parsed.has_value());
  SYSTEMTIME st3{};
  check(VariantTimeToSystemTime(*parsed, &st3) && same_fields(st, st3));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 32 || size > 256) return 0;
  double d;
  std::memcpy(&d, data, sizeof d);
  SYSTEMTIME fields;
  std::memcpy(&fields, data + 8, sizeof fields);
  std::uint64_t ticks;
  std::memcpy(&ticks, data + 24, sizeof ticks);
  const std::string_view text(reinterpret_cast<const char*>(data + 32), size - 32);

  com::date_in_range(d);
  date_round_trip(d);

  DATE made = 0;
  if (SystemTimeToVariantTime(&fields, &made)) {
    check(com::date_in_range(made));
    SYSTEMTIME back{};
    check(VariantTimeToSystemTime(made, &back));
    // Milliseconds are rounded away, which may carry into the second.
    if (fields.wMilliseconds == 0) check(same_fields(fields, back));
    date_round_trip(made);
  }

  if (const std::optional<DATE> parsed = com::parse_date(text)) {
    check(com::date_in_range(*parsed));
    date_round_trip(*parsed);
  }

  if (std::isfinite(d)) {
    if (const std::optional<DATE> from_unix = com::date_from_unix_seconds(d)) {
      check(com::date_in_range(*from_unix));
      com::unix_seconds_from_date(*from_unix);
      date_round_trip(*from_unix);
    }
  }

  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME st{};
  if (FileTimeToSystemTime(&ft, &st)) check(fields_in_range(st));
  FILETIME local{};
  if (FileTimeToLocalFileTime(&ft, &local) && FileTimeToSystemTime(&local, &st)) check(fields_in_range(st));
  return 0;
}
