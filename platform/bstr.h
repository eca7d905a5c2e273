// Page strings: the automation string type. A page string is a pointer to
// UTF-16 units preceded by a 32-bit byte count and followed by a zero unit. A
// null pointer is the null string, distinct from an allocated empty string;
// every function here treats the null string as length 0.
#pragma once

#include "platform/types.h"

using BSTR = WCHAR*;

BSTR SysAllocString(const WCHAR* text);              // copies up to the first zero unit
BSTR SysAllocStringLen(const WCHAR* text, ULONG n);  // n units; text may be null (contents zeroed)
BSTR SysAllocStringByteLen(const char* bytes, ULONG n);
void SysFreeString(BSTR s);
ULONG SysStringLen(BSTR s);      // units
ULONG SysStringByteLen(BSTR s);  // bytes

// Owns one page string; releases it on destruction.
class PageString {
 public:
  PageString() = default;
  explicit PageString(BSTR s) : s_(s) {}
  PageString(const PageString&) = delete;
  PageString& operator=(const PageString&) = delete;
  PageString(PageString&& o) noexcept : s_(o.release()) {}
  PageString& operator=(PageString&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~PageString() { SysFreeString(s_); }

  BSTR get() const { return s_; }
  BSTR* out() { reset(); return &s_; }
  BSTR release() { BSTR s = s_; s_ = nullptr; return s; }
  void reset(BSTR s = nullptr) { if (s != s_) SysFreeString(s_); s_ = s; }
  ULONG length() const { return SysStringLen(s_); }
  bool is_null() const { return s_ == nullptr; }

 private:
  BSTR s_ = nullptr;
};
