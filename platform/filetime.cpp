/*
 * Turns a file time, held as two 32-bit halves, into a local file time or into calendar fields.
 * Both conversions join the halves into one 64-bit tick count and work on it in integers. Bad
 * input sets ERROR_INVALID_PARAMETER and returns FALSE before the output is written.
 */
#include "platform/filetime.h"

#include <cstdint>
#include <ctime>

#include "platform/civil_date.h"

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerDay = kTicksPerSecond * 86400;
// Days from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kDaysTo1970 = 134774;

std::uint64_t value_of(const FILETIME& ft) {
  // The high half is widened first, because shifting a 32-bit value by 32 is undefined.
  return (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

FILETIME from_value(std::uint64_t v) {
  return {static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

}  // namespace

BOOL FileTimeToLocalFileTime(const FILETIME* file_time, FILETIME* local_file_time) {
  if (!file_time || !local_file_time) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::int64_t offset = static_cast<std::int64_t>(local.tm_gmtoff) * kTicksPerSecond;
  const std::uint64_t v = value_of(*file_time);
  // Checked before adding, since unsigned arithmetic would wrap silently. At UTC-5 the offset is
  // -180,000,000,000 ticks, so a smaller v is refused.
  if ((offset < 0 && v < static_cast<std::uint64_t>(-offset)) ||
      (offset > 0 && v > UINT64_MAX - static_cast<std::uint64_t>(offset))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *local_file_time = from_value(v + static_cast<std::uint64_t>(offset));
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* file_time, SYSTEMTIME* system_time) {
  if (!file_time || !system_time) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::uint64_t v = value_of(*file_time);
  // Keeps the signed cast below non-negative, so the quotient and remainders are too.
  if (v >> 63) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto ticks = static_cast<std::int64_t>(v);
  const std::int64_t days = ticks / kTicksPerDay;
  std::int64_t rest = ticks % kTicksPerDay;

  std::int64_t year;
  unsigned month, day;
  zenq::civil::civil_from_days(days - kDaysTo1970, &year, &month, &day);

  system_time->wYear = static_cast<WORD>(year);
  system_time->wMonth = static_cast<WORD>(month);
  system_time->wDay = static_cast<WORD>(day);
  system_time->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  // Each remainder feeds the next smaller unit: 36,615,000,000 ticks give 1 h, 1 min, 1 s and 500
  // ms. Ticks short of a millisecond are dropped.
  system_time->wHour = static_cast<WORD>(rest / (kTicksPerSecond * 3600));
  rest %= kTicksPerSecond * 3600;
  system_time->wMinute = static_cast<WORD>(rest / (kTicksPerSecond * 60));
  rest %= kTicksPerSecond * 60;
  system_time->wSecond = static_cast<WORD>(rest / kTicksPerSecond);
  rest %= kTicksPerSecond;
  system_time->wMilliseconds = static_cast<WORD>(rest / 10'000);
  return TRUE;
}
