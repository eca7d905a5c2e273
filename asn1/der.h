// Element-level pieces shared by the SignedData decoder and encoder: header
// reading and the extent of a complete element. Every function bounds itself
// by the `avail` bytes it is given and reports CRYPT_E_ASN1_* codes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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

// ---- object identifier arcs -------------------------------------------------
//
// Arcs are numbers of any size (2.25.<UUID> identifiers carry 128-bit arcs).
// A subidentifier is bounded only to keep the work linear in the input: one
// of more than kMaxSubidentifierOctets octets (7168 bits) is refused as
// CRYPT_E_ASN1_LARGE.
constexpr std::size_t kMaxSubidentifierOctets = 1024;

// An unsigned number of up to 7 * kMaxSubidentifierOctets bits.
struct Arc {
  static constexpr std::size_t kLimbs = (7 * kMaxSubidentifierOctets + 31) / 32;
  std::array<std::uint32_t, kLimbs> limb{};  // least significant first
  std::size_t n = 1;                         // limbs in use (at least one)

  // Zero (only the limbs in use are ever read).
  void clear() {
    n = 1;
    limb[0] = 0;
  }
  bool fits_u32() const { return n == 1; }
  std::uint32_t low() const { return limb[0]; }
  // this += v; false when the result no longer fits.
  bool add_small(std::uint32_t v);
  // this = this * m + v; false when the result no longer fits.
  bool mul_add_small(std::uint32_t m, std::uint32_t v);
  // this -= v for this >= v.
  void sub_small(std::uint32_t v);
  bool less_than(std::uint32_t v) const { return n == 1 && limb[0] < v; }
  // Octets of its base-128 form (at least one).
  std::size_t base128_len() const;
};

// Reads the subidentifier at c[pos, n) into `arc` and advances pos past it.
// Cut short (its last octet has the high bit set): CRYPT_E_ASN1_CORRUPT; a
// leading 0x80 octet (not the shortest form, refused by X.690):
// CRYPT_E_ASN1_CORRUPT; too long: CRYPT_E_ASN1_LARGE.
Status read_subidentifier(const BYTE* c, std::size_t n, std::size_t& pos, Arc& arc);
// Writes arc.base128_len() octets of the base-128 form.
void write_subidentifier(const Arc& arc, BYTE* out);
// The decimal digits of arc; written to out when it is given (no terminator).
std::size_t arc_decimal(const Arc& arc, char* out);
// Parses decimal digits at s (at least one) and advances s past them; false
// for no digit or a number that does not fit an Arc.
bool parse_arc(const char*& s, Arc& arc);

}  // namespace zenq::asn1
