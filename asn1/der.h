// Element-level pieces shared by the SignedData decoder and encoder: header
// reading, the extent of a complete element and object identifiers, all the
// platform's own (platform/crypt/der_reader.h). Every function bounds itself
// by the `avail` bytes it is given and reports CRYPT_E_ASN1_* codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/crypt/der_reader.h"
#include "platform/crypt_types.h"
#include "platform/types.h"

namespace zenq::asn1 {

// Internal steps report the platform result code they fail with.
using Status = DWORD;
constexpr Status kOk = 0;
constexpr Status kInvalidArg = static_cast<DWORD>(E_INVALIDARG);

using crypt::at_end_of_contents;
using crypt::is_constructed;
using crypt::kMaxIndefiniteDepth;
using Header = crypt::BerHeader;

// The platform's element reader, a header cut short being corrupt:
//  - fewer than two bytes, or a length cut short: CRYPT_E_ASN1_CORRUPT;
//  - more than four length octets: CRYPT_E_ASN1_LARGE;
//  - an indefinite length on a primitive element: CRYPT_E_ASN1_CORRUPT;
//  - a definite length running past `avail`: CRYPT_E_ASN1_EOD.
// High tag numbers (identifier 0x1F and continuation bytes) are read whole.
inline Status read_header(const BYTE* p, std::size_t avail, Header& h) {
  return crypt::read_ber_header(p, avail, CRYPT_E_ASN1_CORRUPT, h);
}

// As read_header, and an indefinite length is refused as corrupt.
inline Status read_definite_header(const BYTE* p, std::size_t avail, Header& h) {
  const Status hr = read_header(p, avail, h);
  if (hr != kOk) return hr;
  return h.indefinite ? CRYPT_E_ASN1_CORRUPT : kOk;
}

// The full extent of the element at p (see crypt::ber_element_extent).
inline Status element_extent(const BYTE* p, std::size_t avail, std::size_t& extent) {
  return crypt::ber_element_extent(p, avail, CRYPT_E_ASN1_CORRUPT, extent);
}

// Object identifiers: the platform's codec, whose one bound on an arc's size
// the ContentInfo decoder shares.
using crypt::kMaxSubidentifierOctets;
using crypt::oid_text;
using crypt::parse_oid_text;
using crypt::write_subidentifier;
using Arc = crypt::OidArc;

}  // namespace zenq::asn1
