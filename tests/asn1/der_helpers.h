// Helpers shared by the DER codec tests: building DER by hand, running the
// decoder and encoder through their size protocol, and a text description of
// a SignedInfo that tests compare.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "asn1/decode.h"
#include "platform/hex.h"

namespace der_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes len_octets(std::size_t n) {
  if (n < 0x80) return {static_cast<std::uint8_t>(n)};
  Bytes b;
  for (std::size_t v = n; v; v >>= 8) b.insert(b.begin(), static_cast<std::uint8_t>(v));
  b.insert(b.begin(), static_cast<std::uint8_t>(0x80 | b.size()));
  return b;
}

// One definite-length element.
inline Bytes tlv(std::uint8_t tag, const Bytes& content) {
  return cat({{tag}, len_octets(content.size()), content});
}
// One indefinite-length element (content followed by 00 00).
inline Bytes indef(std::uint8_t tag, const Bytes& content) { return cat({{tag, 0x80}, content, {0, 0}}); }

inline Bytes seq(std::initializer_list<Bytes> items) { return tlv(0x30, cat(items)); }

inline std::string hex(const std::uint8_t* p, std::size_t n) { return zenq::hex::encode(p, n); }
inline std::string hex(const CRYPT_DATA_BLOB& b) { return hex(b.pbData, b.cbData); }
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// A decoded block, owned; info() is null when the decode failed.
struct Decoded {
  std::vector<std::uint64_t> aligned;  // the block, kept 8-byte aligned
  BOOL ok = FALSE;
  DWORD error = 0;
  DWORD size = 0;
  const SignedInfo* info() const {
    return ok ? reinterpret_cast<const SignedInfo*>(aligned.data()) : nullptr;
  }
};

// Size query, then the filling call into a block of exactly that size. Checks
// that the filling call reports the same size the query gave.
inline Decoded decode(const Bytes& der, DWORD flags = 0) {
  Decoded d;
  DWORD size = 0;
  SetLastError(0);
  if (!DecodeSignedInfo(der.data(), static_cast<DWORD>(der.size()), flags, nullptr, nullptr, &size)) {
    d.error = GetLastError();
    return d;
  }
  d.aligned.assign((size + 7) / 8 + 1, 0);
  DWORD filled = size;
  d.ok = DecodeSignedInfo(der.data(), static_cast<DWORD>(der.size()), flags, nullptr, d.aligned.data(), &filled);
  d.error = d.ok ? 0 : GetLastError();
  d.size = size;
  EXPECT_TRUE(d.ok) << "size query passed but filling failed: " << std::hex << d.error;
  EXPECT_EQ(filled, size);
  return d;
}

inline DWORD decode_error(const Bytes& der) {
  Decoded d = decode(der);
  EXPECT_FALSE(d.ok);
  return d.error;
}

// Size query, then encoding into exactly that size. Empty with *error set on failure.
inline Bytes encode(const SignedInfo& info, DWORD* error = nullptr) {
  DWORD size = 0;
  SetLastError(0);
  if (!EncodeSignedInfo(&info, nullptr, &size)) {
    if (error) *error = GetLastError();
    return {};
  }
  Bytes out(size);
  DWORD written = size;
  const BOOL ok = EncodeSignedInfo(&info, out.data(), &written);
  EXPECT_TRUE(ok);
  EXPECT_EQ(written, size);
  if (error) *error = ok ? 0 : GetLastError();
  return ok ? out : Bytes{};
}

inline std::string describe_attrs(const CRYPT_ATTRIBUTES& a, bool normalized) {
  std::vector<std::string> attrs;
  for (DWORD i = 0; i < a.cAttr; ++i) {
    std::vector<std::string> values;
    for (DWORD k = 0; k < a.rgAttr[i].cValue; ++k) values.push_back(hex(a.rgAttr[i].rgValue[k]));
    if (normalized) std::sort(values.begin(), values.end());
    std::string s = std::string(a.rgAttr[i].pszObjId) + "={";
    for (const auto& v : values) s += v + ",";
    attrs.push_back(s + "}");
  }
  if (normalized) std::sort(attrs.begin(), attrs.end());
  std::string s = "[";
  for (const auto& x : attrs) s += x;
  return s + "]";
}

inline std::string describe_alg(const CRYPT_ALGORITHM_IDENTIFIER& a, bool null_params) {
  const std::string params = hex(a.Parameters);
  return std::string(a.pszObjId ? a.pszObjId : "(null)") + "(" +
         (null_params && params.empty() ? std::string("0500") : params) + ")";
}

// A serial number (least significant first) in its minimal two's-complement form.
inline std::string minimal_serial(const CRYPT_INTEGER_BLOB& b) {
  std::size_t n = b.cbData;
  while (n > 1 && ((b.pbData[n - 1] == 0x00 && !(b.pbData[n - 2] & 0x80)) ||
                   (b.pbData[n - 1] == 0xFF && (b.pbData[n - 2] & 0x80))))
    --n;
  return hex(b.pbData, n);
}

// A text form of every field. With `normalized`, the lists that the encoder
// writes in DER order are sorted, serial numbers are minimal and an absent
// algorithm parameter reads as NULL, so that a description and the decoding of its encoding compare equal.
inline std::string describe(const SignedInfo& si, bool normalized = false) {
  auto sorted = [&](std::vector<std::string> v) {
    if (normalized) std::sort(v.begin(), v.end());
    std::string s;
    for (const auto& x : v) s += x + ";";
    return s;
  };
  std::vector<std::string> certs, crls, signers;
  for (DWORD i = 0; i < si.cert_count; ++i) certs.push_back(hex(si.certs[i]));
  for (DWORD i = 0; i < si.crl_count; ++i) crls.push_back(hex(si.crls[i]));
  for (DWORD i = 0; i < si.signer_count; ++i) {
    const CMSG_SIGNER_INFO& s = si.signers[i];
    signers.push_back("v" + std::to_string(s.dwVersion) + " issuer=" + hex(s.Issuer) +
                      " serial=" + (normalized ? minimal_serial(s.SerialNumber) : hex(s.SerialNumber)) + " hash=" + describe_alg(s.HashAlgorithm, normalized) +
                      " auth=" + describe_attrs(s.AuthAttrs, normalized) +
                      " enc=" + describe_alg(s.HashEncryptionAlgorithm, normalized) +
                      " sig=" + hex(s.EncryptedHash) + " unauth=" + describe_attrs(s.UnauthAttrs, normalized));
  }
  return "version=" + std::to_string(si.version) + "\ncerts=" + sorted(certs) + "\ncrls=" + sorted(crls) +
         "\ncontent=" + std::string(si.content.pszObjId ? si.content.pszObjId : "(null)") + ":" +
         hex(si.content.Content) + "\nsigners=" + sorted(signers) + "\n";
}

}  // namespace der_test
