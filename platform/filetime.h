// Conversions of the platform's file times (100-nanosecond intervals since
// 1601-01-01) to local time and to calendar fields.
#pragma once

#include "platform/cert_types.h"  // FILETIME
#include "platform/com/date.h"    // SYSTEMTIME
#include "platform/types.h"

// Adds the local time zone's offset from UTC as it stands at the moment of
// the call (the offset of today, daylight saving included, whatever the
// date converted). FALSE (ERROR_INVALID_PARAMETER) when the result would
// leave the range of file times.
BOOL FileTimeToLocalFileTime(const FILETIME* file_time, FILETIME* local_file_time);
// The calendar fields of a file time, milliseconds included; FALSE
// (ERROR_INVALID_PARAMETER) for a value with the top bit set.
BOOL FileTimeToSystemTime(const FILETIME* file_time, SYSTEMTIME* system_time);
