// Element-level pieces shared by the SignedData decoder and encoder: header
// reading and the extent of a complete element. Every function bounds itself
// by the `avail` bytes it is given and reports CRYPT_E_ASN1_* codes.
#pragma once

#include <cstddef>

#include "platform/crypt_types.h"
#include "platform/types.h"

namespace zenq::asn1 {

// Internal steps report the platform result code they fail with.
using Status = DWORD;
constexpr Status kOk = 0;
constexpr Status kInvalidArg = static_cast<DWORD>(E_INVALIDARG);

// Indefinite-length elements nested deeper than this are refused as corrupt.
constexpr unsigned kMaxIndefiniteDepth = 64;

struct Header {
  BYTE tag = 0;               // the first identifier byte
  bool indefinite = false;
  std::size_t header_len = 0;  // identifier and length octets
  std::size_t content_len = 0; // definite lengths only
};

constexpr bool is_constructed(BYTE tag) { return (tag & 0x20) != 0; }

// Reads the identifier and length octets of the element at p, of which
// `avail` bytes up to the end of the enclosing data may be read.
//  - fewer than two bytes, or a length cut short: CRYPT_E_ASN1_CORRUPT;
//  - more than four length octets: CRYPT_E_ASN1_LARGE;
//  - an indefinite length on a primitive element: CRYPT_E_ASN1_CORRUPT;
//  - a definite length running past `avail`: CRYPT_E_ASN1_EOD.
// High tag numbers (identifier 0x1F and continuation bytes) are read whole.
Status read_header(const BYTE* p, std::size_t avail, Header& h);

// As read_header, and an indefinite length is refused as corrupt.
Status read_definite_header(const BYTE* p, std::size_t avail, Header& h);

// The full extent of the element at p (header, content and, for an
// indefinite length, everything up to its matching end-of-contents marker).
// An element still open at the end of `avail` gives CRYPT_E_ASN1_EOD; a
// non-zero end-of-contents marker or nesting deeper than kMaxIndefiniteDepth
// gives CRYPT_E_ASN1_CORRUPT.
Status element_extent(const BYTE* p, std::size_t avail, std::size_t& extent);

// Whether the two bytes at p are an end-of-contents marker (00 00).
inline bool at_end_of_contents(const BYTE* p, std::size_t avail) {
  return avail >= 2 && p[0] == 0 && p[1] == 0;
}

}  // namespace zenq::asn1
