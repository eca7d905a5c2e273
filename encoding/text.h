// Conversions between page strings (UTF-16 with a stored length) and bytes.
// Page strings go to bytes through the system's ANSI code page or UTF-8;
// narrow bytes come back through the calling thread's ANSI code page.
#pragma once

#include <cstdint>

#include "encoding/buffer.h"
#include "platform/bstr.h"

// The page string's units, U+0000 included, through the system ANSI code
// page; characters the code page lacks become its default character. No
// terminator is added. A null or empty page string gives an empty buffer.
void to_ansi_bytes(BSTR page, ByteBuffer& out);
// The same through UTF-8.
void to_utf8_bytes(BSTR page, ByteBuffer& out);
// to_ansi_bytes as a narrow string (the text ends at the first zero byte).
NarrowString to_ansi_string(BSTR page);

// n narrow bytes, zero bytes included, as a page string through the calling
// thread's ANSI code page; n = NarrowString::npos takes a zero-terminated
// text (without its terminator). Null bytes or n = 0 give no string (null),
// as does a failed allocation or conversion. The caller owns the result.
BSTR to_page_string(const char* bytes, std::uint32_t n);
inline BSTR to_page_string(const std::uint8_t* bytes, std::uint32_t n) {
  return to_page_string(reinterpret_cast<const char*>(bytes), n);
}
inline BSTR to_page_string(const NarrowString& text) { return to_page_string(text.data(), NarrowString::npos); }
