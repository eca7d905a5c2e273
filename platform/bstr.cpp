#include "platform/bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Block layout: [uint32 byte count][units ...][zero unit]. The returned pointer
// addresses the first unit, so the prefix sits four bytes before it.
BSTR allocate_bytes(const void* src, ULONG nbytes) {
  // Room for the prefix and a two-byte terminator; reject sizes that overflow.
  if (nbytes > std::numeric_limits<ULONG>::max() - 8u) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(sizeof(std::uint32_t) + nbytes + sizeof(WCHAR) + 1));
  if (!block) return nullptr;
  std::uint32_t len = nbytes;
  std::memcpy(block, &len, sizeof len);
  unsigned char* body = block + sizeof len;
  if (src) std::memcpy(body, src, nbytes);
  else std::memset(body, 0, nbytes);
  body[nbytes] = 0;
  body[nbytes + 1] = 0;
  body[nbytes + 2] = 0;
  return reinterpret_cast<BSTR>(body);
}

unsigned char* block_of(BSTR s) { return reinterpret_cast<unsigned char*>(s) - sizeof(std::uint32_t); }

}  // namespace

BSTR SysAllocString(const WCHAR* text) {
  if (!text) return nullptr;
  ULONG n = 0;
  while (text[n]) ++n;
  return SysAllocStringLen(text, n);
}

BSTR SysAllocStringLen(const WCHAR* text, ULONG n) {
  if (n > (std::numeric_limits<ULONG>::max() - 8u) / sizeof(WCHAR)) return nullptr;
  return allocate_bytes(text, n * static_cast<ULONG>(sizeof(WCHAR)));
}

BSTR SysAllocStringByteLen(const char* bytes, ULONG n) { return allocate_bytes(bytes, n); }

void SysFreeString(BSTR s) {
  if (s) std::free(block_of(s));
}

ULONG SysStringByteLen(BSTR s) {
  if (!s) return 0;
  std::uint32_t len;
  std::memcpy(&len, block_of(s), sizeof len);
  return len;
}

ULONG SysStringLen(BSTR s) { return SysStringByteLen(s) / sizeof(WCHAR); }
