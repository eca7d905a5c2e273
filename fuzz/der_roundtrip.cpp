// libFuzzer target: whatever DecodeSignedInfo accepts must encode, and the
// encoding must decode again to the same description. The encoder writes DER,
// so the comparison allows for what DER fixes: SET OF members in DER order,
// minimal INTEGERs, and NULL for absent algorithm parameters. The second
// encoding must equal the first byte for byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"

namespace {

// Decodes the input, encodes the result, decodes that encoding and encodes once more, aborting at
// the first disagreement. The two descriptions are not compared field by field: canonical()
// flattens each into one string, using helpers that iron out the differences encoding may
// introduce, and the strings are compared. Input that the first decode refuses ends the run
// quietly; after that, a failed step aborts.
std::string bytes(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
std::string bytes(const CRYPT_DATA_BLOB& b) { return bytes(b.pbData, b.cbData); }

// Sorting makes member order irrelevant, and the length before each member keeps boundaries
// distinct: {a, bc} gives 1:a2:bc while {ab, c} gives 2:ab1:c.
std::string joined(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  std::string s;
  for (const auto& x : v) s += std::to_string(x.size()) + ":" + x;
  return s;
}

std::string serial(const CRYPT_INTEGER_BLOB& b) {
  std::size_t n = b.cbData;
  // The blob is little-endian, so redundant sign bytes sit at its end. 0A 00 shrinks to 0A, but 80
  // 00 stays whole, because 80 alone would read as negative. The last remaining byte is kept.
  while (n > 1 && ((b.pbData[n - 1] == 0x00 && !(b.pbData[n - 2] & 0x80)) ||
                   (b.pbData[n - 1] == 0xFF && (b.pbData[n - 2] & 0x80))))
    --n;
  return bytes(b.pbData, n);
}

std::string alg(const CRYPT_ALGORITHM_IDENTIFIER& a) {
  // The explicit length of 2 keeps the zero byte of the encoded NULL, which a plain C string would
  // lose.
  return std::string(a.pszObjId) + "(" + (a.Parameters.cbData ? bytes(a.Parameters) : std::string("\x05\x00", 2)) + ")";
}

std::string attrs(const CRYPT_ATTRIBUTES& a) {
  std::vector<std::string> v;
  for (DWORD i = 0; i < a.cAttr; ++i) {
    std::vector<std::string> values;
    for (DWORD k = 0; k < a.rgAttr[i].cValue; ++k) values.push_back(bytes(a.rgAttr[i].rgValue[k]));
    v.push_back(std::string(a.rgAttr[i].pszObjId) + "=" + joined(values));
  }
  return joined(v);
}

std::string canonical(const SignedInfo& si) {
  std::vector<std::string> certs, crls, signers;
  for (DWORD i = 0; i < si.cert_count; ++i) certs.push_back(bytes(si.certs[i]));
  for (DWORD i = 0; i < si.crl_count; ++i) crls.push_back(bytes(si.crls[i]));
  for (DWORD i = 0; i < si.signer_count; ++i) {
    const CMSG_SIGNER_INFO& s = si.signers[i];
    signers.push_back(std::to_string(s.dwVersion) + "|" + bytes(s.Issuer) + "|" + serial(s.SerialNumber) + "|" +
                      alg(s.HashAlgorithm) + "|" + attrs(s.AuthAttrs) + "|" + alg(s.HashEncryptionAlgorithm) + "|" +
                      bytes(s.EncryptedHash) + "|" + attrs(s.UnauthAttrs));
  }
  return std::to_string(si.version) + "|" + joined(certs) + "|" + joined(crls) + "|" + si.content.pszObjId + "|" +
         bytes(si.content.Content) + "|" + joined(signers);
}

std::vector<std::uint8_t> encode(const SignedInfo& si) {
  DWORD size = 0;
  if (!EncodeSignedInfo(&si, nullptr, &size)) std::abort();  // every decoded description encodes
  std::vector<std::uint8_t> out(size);
  // Goes in as the buffer's capacity and comes back as the length used.
  DWORD written = size;
  if (!EncodeSignedInfo(&si, out.data(), &written) || written != size) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  zenq_fuzz::Block first;
  if (!zenq_fuzz::decode(data, size, 0, first)) return 0;
  const std::vector<std::uint8_t> der = encode(*first.info());
  zenq_fuzz::Block second;
  // No-copy blobs may point into der, so der has to outlive second.
  if (!zenq_fuzz::decode(der.data(), der.size(), CRYPT_DECODE_NOCOPY_FLAG, second)) std::abort();
  if (canonical(*first.info()) != canonical(*second.info())) std::abort();
  if (encode(*second.info()) != der) std::abort();
  return 0;
}
