// Code-page conversions, the platform's narrow/wide text services. The system
// ANSI code page and the calling thread's ANSI code page are both 936 (GBK)
// unless the setting ZENQ_ACP names another (65001 for UTF-8, 1252, ...).
// The setting is read on every call; an unknown value means 936.
//
// Both conversions follow the measure-then-convert protocol: with a zero
// output size they return the number of units the output needs; otherwise
// they convert into the output and return the units written, or 0 with
// ERROR_INSUFFICIENT_BUFFER when it does not fit. srclen = -1 converts a
// zero-terminated source including its terminator. Characters the target
// code page cannot represent become its default character ('?', or the
// caller's; unpaired surrogates likewise, U+FFFD for UTF-8). In a single-byte
// code page every byte is a character. Input bytes a multi-byte code page
// rejects become U+FFFD, one per rejected byte; a character
// cut off at the very end of the source becomes one U+FFFD in all. Zero units
// inside the source convert like any other. When the output does not fit,
// the part of it that does may have been written.
//
// The conversions keep one converter per code page and direction for each
// thread, and copy the runs of 7-bit units unit for byte in every code page
// whose bytes below 0x80 are the characters of the same value.
#pragma once

#include "platform/types.h"

using UINT = unsigned int;

constexpr UINT CP_ACP = 0;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;

// What a code page is: the longest character in bytes (1 for the single-byte
// pages, whose 256 bytes each map to a character and back) and its default
// character. Unknown code pages fail with ERROR_INVALID_PARAMETER.
struct CPINFO {
  UINT MaxCharSize;
  BYTE DefaultChar[2];
  BYTE LeadByte[12];
};
BOOL GetCPInfo(UINT codepage, CPINFO* info);

UINT GetACP();        // the system ANSI code page
UINT GetThreadACP();  // the calling thread's ANSI code page

int MultiByteToWideChar(UINT codepage, DWORD flags, const char* src, int srclen, WCHAR* dst, int dstlen);
int WideCharToMultiByte(UINT codepage, DWORD flags, const WCHAR* src, int srclen, char* dst, int dstlen,
                        const char* default_char, BOOL* used_default);

namespace zenq::codepage {

// The two conversions above by either lane: fast (as they run) or general:
// a converter of its own over the whole text, without the 7-bit runs. The
// results are the same; the general lane is what tests and benchmarks hold
// the fast one against.
enum class Lane { fast, general };
int to_wide(Lane lane, UINT codepage, const char* src, int srclen, WCHAR* dst, int dstlen);
int to_narrow(Lane lane, UINT codepage, const WCHAR* src, int srclen, char* dst, int dstlen, const char* default_char,
              BOOL* used_default);

// Whether the code page (CP_ACP and CP_THREAD_ACP as the setting names it
// now) reads each byte below 0x80 as the character of the same value and
// writes each such character as that byte, so that a text of 7-bit units
// is its own conversion both ways. False for an unknown code page.
bool keeps_ascii(UINT codepage);

}  // namespace zenq::codepage
