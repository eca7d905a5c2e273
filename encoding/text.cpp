/*
 * Converts between UTF-16 page strings and bytes in two passes, one to measure and one to fill
 * storage of that size. Both outbound forms share one helper and differ only in code page. Failure
 * shows only as an empty buffer or a null string.
 */
#include "encoding/text.h"

#include <climits>

#include "platform/codepage.h"

namespace {

void page_to_bytes(UINT codepage, BSTR page, ByteBuffer& out) {
  out.resize(0);
  ULONG units = SysStringLen(page);
  // The conversion call counts in int, so a longer string is refused before the cast.
  if (units == 0 || units > static_cast<ULONG>(INT_MAX)) return;
  int n = static_cast<int>(units);
  int need = WideCharToMultiByte(codepage, 0, page, n, nullptr, 0, nullptr, nullptr);
  if (need <= 0) return;
  out.resize(static_cast<std::uint32_t>(need));
  int got = WideCharToMultiByte(codepage, 0, page, n, reinterpret_cast<char*>(out.data()), need, nullptr, nullptr);
  // A shorter second pass keeps just the bytes it wrote; a failed one empties the buffer.
  if (got != need) out.resize(got > 0 && got < need ? static_cast<std::uint32_t>(got) : 0);
}

}  // namespace

void to_ansi_bytes(BSTR page, ByteBuffer& out) { page_to_bytes(CP_ACP, page, out); }

void to_utf8_bytes(BSTR page, ByteBuffer& out) { page_to_bytes(CP_UTF8, page, out); }

NarrowString to_ansi_string(BSTR page) {
  ByteBuffer bytes;
  to_ansi_bytes(page, bytes);
  return bytes.to_string();
}

BSTR to_page_string(const char* bytes, std::uint32_t n) {
  if (!bytes || n == 0) return nullptr;
  bool terminated = n == NarrowString::npos;
  if (!terminated && n > static_cast<std::uint32_t>(INT_MAX)) return nullptr;
  int srclen = terminated ? -1 : static_cast<int>(n);
  int need = MultiByteToWideChar(CP_THREAD_ACP, 0, bytes, srclen, nullptr, 0);
  if (need <= 0) return nullptr;
  // A zero-terminated source measures its terminator too; the page string
  // keeps its own terminator beyond the stored length.
  ULONG length = static_cast<ULONG>(terminated ? need - 1 : need);
  // For a zero-terminated "ab", need is 3 and length 2; the fill still writes 3 units, the last
  // into the terminator slot SysAllocStringLen adds.
  BSTR page = SysAllocStringLen(nullptr, length);
  if (!page) return nullptr;
  int got = MultiByteToWideChar(CP_THREAD_ACP, 0, bytes, srclen, page, need);
  if (got != need) {
    SysFreeString(page);
    return nullptr;
  }
  return page;
}
