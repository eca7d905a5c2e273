// Shared by the DER fuzz targets: decoding through the size protocol into a
// block of exactly the reported size, and reading every byte a description
// points to, so that the sanitizers see any pointer that leaves its block.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "asn1/decode.h"

namespace zenq_fuzz {

// A decoded block; info() is null when decoding failed.
struct Block {
  std::unique_ptr<std::uint64_t[]> mem;
  DWORD size = 0;
  const SignedInfo* info() const { return reinterpret_cast<const SignedInfo*>(mem.get()); }
};

inline bool decode(const std::uint8_t* data, std::size_t len, DWORD flags, Block& b) {
  DWORD size = 0;
  if (!DecodeSignedInfo(data, static_cast<DWORD>(len), flags, nullptr, nullptr, &size)) return false;
  if (size < sizeof(SignedInfo) || size % 8 != 0) std::abort();
  b.mem.reset(new std::uint64_t[size / 8]);
  DWORD filled = size;
  // The size query succeeded, so filling must too, with the same size.
  if (!DecodeSignedInfo(data, static_cast<DWORD>(len), flags, nullptr, b.mem.get(), &filled)) std::abort();
  if (filled != size) std::abort();
  b.size = size;
  return true;
}

inline unsigned touch(const CRYPT_DATA_BLOB& blob) {
  if (blob.cbData && !blob.pbData) std::abort();
  unsigned sum = 0;
  for (DWORD i = 0; i < blob.cbData; ++i) sum += blob.pbData[i];
  return sum;
}

inline unsigned touch(const char* text) {
  if (!text) std::abort();
  return static_cast<unsigned>(std::strlen(text));
}

inline unsigned touch(const CRYPT_ATTRIBUTES& attrs) {
  unsigned sum = 0;
  for (DWORD i = 0; i < attrs.cAttr; ++i) {
    sum += touch(attrs.rgAttr[i].pszObjId);
    for (DWORD k = 0; k < attrs.rgAttr[i].cValue; ++k) sum += touch(attrs.rgAttr[i].rgValue[k]);
  }
  return sum;
}

inline unsigned touch(const SignedInfo& si) {
  unsigned sum = static_cast<unsigned>(si.version);
  for (DWORD i = 0; i < si.cert_count; ++i) sum += touch(si.certs[i]);
  for (DWORD i = 0; i < si.crl_count; ++i) sum += touch(si.crls[i]);
  sum += touch(si.content.pszObjId) + touch(si.content.Content);
  for (DWORD i = 0; i < si.signer_count; ++i) {
    const CMSG_SIGNER_INFO& s = si.signers[i];
    sum += s.dwVersion + touch(s.Issuer) + touch(s.SerialNumber) + touch(s.HashAlgorithm.pszObjId) +
           touch(s.HashAlgorithm.Parameters) + touch(s.HashEncryptionAlgorithm.pszObjId) +
           touch(s.HashEncryptionAlgorithm.Parameters) + touch(s.EncryptedHash) + touch(s.AuthAttrs) +
           touch(s.UnauthAttrs);
  }
  return sum;
}

}  // namespace zenq_fuzz
