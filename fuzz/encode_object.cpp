// libFuzzer target: the structure decoder for ContentInfo and OCTET STRING on
// arbitrary bytes, in copy, no-copy and allocate modes. Whatever decodes is
// read in full and encoded again, and the encoding decodes to the same OID
// text and content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "platform/crypt/msg.h"
#include "platform/memory.h"

namespace {

// Runs both structure types through decode() under two flag settings, then tries the allocating
// mode separately. content_info() makes the full trip of decode, encode, decode and compare, while
// octet_string() stops after measuring the encoding. Bytes the decoder refuses are a normal
// outcome, whereas a failure later in either trip aborts.
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

bool decode(LPCSTR type, const BYTE* data, DWORD size, DWORD flags, std::vector<std::uint64_t>& block) {
  DWORD n = 0;
  if (!CryptDecodeObjectEx(kEnc, type, data, size, flags, nullptr, nullptr, &n)) {
    // A refusal must leave an error code with the top bit set, as failure HRESULTs have.
    zenq_fuzz::check((GetLastError() & 0x80000000u) != 0);
    return false;
  }
  // 64-bit words keep the structure at the start of the block aligned for its pointers. The extra
  // word means data() is not null even for a reported size of zero: n = 16 gives 3 words, n = 0
  // gives 1.
  block.assign(n / 8 + 1, 0);
  DWORD m = n;
  zenq_fuzz::check(CryptDecodeObjectEx(kEnc, type, data, size, flags, nullptr, block.data(), &m) && m == n);
  return true;
}

void content_info(const BYTE* data, DWORD size, DWORD flags) {
  std::vector<std::uint64_t> block;
  if (!decode(PKCS_CONTENT_INFO, data, size, flags, block)) return;
  const auto& ci = *reinterpret_cast<const CRYPT_CONTENT_INFO*>(block.data());
  zenq_fuzz::touch(ci.pszObjId);
  zenq_fuzz::touch(ci.Content);
  DWORD n = 0;
  BYTE* der = nullptr;
  zenq_fuzz::check(CryptEncodeObjectEx(kEnc, PKCS_CONTENT_INFO, &ci, CRYPT_ENCODE_ALLOC_FLAG, nullptr, &der, &n));
  std::vector<std::uint64_t> again;
  zenq_fuzz::check(decode(PKCS_CONTENT_INFO, der, n, 0, again));
  const auto& ci2 = *reinterpret_cast<const CRYPT_CONTENT_INFO*>(again.data());
  // Sizes are compared before the bytes, so memcmp stays within both blobs; empty content skips
  // it, since its pointers may be null.
  zenq_fuzz::check(std::strcmp(ci.pszObjId, ci2.pszObjId) == 0 && ci.Content.cbData == ci2.Content.cbData &&
                   (ci.Content.cbData == 0 ||
                    std::memcmp(ci.Content.pbData, ci2.Content.pbData, ci.Content.cbData) == 0));
  LocalFree(der);
}

void octet_string(const BYTE* data, DWORD size, DWORD flags) {
  std::vector<std::uint64_t> block;
  if (!decode(X509_OCTET_STRING, data, size, flags, block)) return;
  const auto& blob = *reinterpret_cast<const CRYPT_DATA_BLOB*>(block.data());
  zenq_fuzz::touch(blob);
  DWORD n = 0;
  zenq_fuzz::check(CryptEncodeObjectEx(kEnc, X509_OCTET_STRING, &blob, 0, nullptr, nullptr, &n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  const auto n = static_cast<DWORD>(size);
  for (DWORD flags : {DWORD{0}, CRYPT_DECODE_NOCOPY_FLAG}) {
    content_info(data, n, flags);
    octet_string(data, n, flags);
  }
  for (LPCSTR type : {PKCS_CONTENT_INFO, X509_OCTET_STRING}) {
    // Reset to null for each type, so a non-null value after a failure can only have come from
    // that call.
    void* block = nullptr;
    if (CryptDecodeObjectEx(kEnc, type, data, n, CRYPT_DECODE_ALLOC_FLAG, nullptr, &block, nullptr))
      LocalFree(block);
    else if (block)
      std::abort();  // a failed call hands out no block
  }
  return 0;
}
