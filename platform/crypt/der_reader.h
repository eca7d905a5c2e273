// Bounds-checked BER/DER reading shared by every decoder the platform and the
// system have: element headers and extents (definite and indefinite lengths,
// high tag numbers), a small DER reader for the certificate services' own
// parsing (names, key-usage bits), and the text form of OBJECT IDENTIFIERs.
// Every read is checked against the end of its input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/crypt_types.h"
#include "platform/types.h"

namespace zenq::crypt {

// ---- element headers --------------------------------------------------------

// Indefinite-length elements nested deeper than this are refused as corrupt.
constexpr unsigned kMaxIndefiniteDepth = 64;

struct BerHeader {
  BYTE tag = 0;                 // the first identifier octet
  bool indefinite = false;
  std::size_t header_len = 0;   // identifier and length octets
  std::size_t content_len = 0;  // definite lengths only
};

constexpr bool is_constructed(BYTE tag) { return (tag & 0x20) != 0; }

// Reads the identifier and length octets of the element at p, of which
// `avail` bytes up to the end of the enclosing data may be read.
//  - fewer than two bytes, a high tag number or length octets cut short:
//    `cut_short` (the SignedData codec calls that corrupt, the ContentInfo
//    and OCTET STRING decoder an end of data);
//  - a tag number of more than 28 bits or more than four length octets:
//    CRYPT_E_ASN1_LARGE;
//  - an indefinite length on a primitive element: CRYPT_E_ASN1_CORRUPT;
//  - a definite length running past `avail`: CRYPT_E_ASN1_EOD.
DWORD read_ber_header(const BYTE* p, std::size_t avail, DWORD cut_short, BerHeader& h);

// The full extent of the element at p (header, content and, for an
// indefinite length, everything up to its matching end-of-contents marker),
// its headers read as read_ber_header does. An element still open at the end
// of `avail` gives CRYPT_E_ASN1_EOD; a non-zero end-of-contents marker or
// nesting deeper than kMaxIndefiniteDepth gives CRYPT_E_ASN1_CORRUPT. The
// walk does not recurse.
DWORD ber_element_extent(const BYTE* p, std::size_t avail, DWORD cut_short, std::size_t& extent);

// Whether the two bytes at p are an end-of-contents marker (00 00).
inline bool at_end_of_contents(const BYTE* p, std::size_t avail) {
  return avail >= 2 && p[0] == 0 && p[1] == 0;
}

// ---- a DER reader -----------------------------------------------------------

struct DerElement {
  std::uint8_t tag = 0;                  // the single identifier octet
  std::span<const std::uint8_t> content;  // the content octets
  std::span<const std::uint8_t> whole;    // identifier, length and content
};

class DerReader {
 public:
  explicit DerReader(std::span<const std::uint8_t> data) : data_(data) {}
  bool at_end() const { return pos_ >= data_.size(); }
  // The next element, or nothing when the input is exhausted or malformed
  // (multi-octet tags, indefinite or overlong lengths, truncation).
  std::optional<DerElement> next();
  bool failed() const { return failed_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// One element with a single identifier octet around content, its length in
// the shortest definite form.
std::vector<std::uint8_t> tlv(std::uint8_t tag, std::span<const std::uint8_t> content);

// ---- object identifiers -----------------------------------------------------
//
// Arcs are numbers of any size (2.25.<UUID> identifiers carry 128-bit arcs).
// A subidentifier is bounded only to keep the work linear in the input: one
// of more than kMaxSubidentifierOctets octets (7168 bits) is refused, read
// from DER or parsed from text.
constexpr std::size_t kMaxSubidentifierOctets = 1024;

// An unsigned number of up to 7 * kMaxSubidentifierOctets bits.
struct OidArc {
  static constexpr std::size_t kLimbs = (7 * kMaxSubidentifierOctets + 31) / 32;
  std::array<std::uint32_t, kLimbs> limb{};  // least significant first
  std::size_t n = 1;                         // limbs in use (at least one)

  // Zero (only the limbs in use are ever read).
  void clear() {
    n = 1;
    limb[0] = 0;
  }
  std::uint32_t low() const { return limb[0]; }
  // this += v; false when the result no longer fits.
  bool add_small(std::uint32_t v) { return mul_add_small(1, v); }
  // this = this * m + v; false when the result no longer fits.
  bool mul_add_small(std::uint32_t m, std::uint32_t v);
  // this -= v for this >= v.
  void sub_small(std::uint32_t v);
  bool less_than(std::uint32_t v) const { return n == 1 && limb[0] < v; }
  // Octets of its base-128 form (at least one).
  std::size_t base128_len() const;
};

// Reads the subidentifier at c[pos, n) into `arc` and advances pos past it.
// Cut short (its last octet has the high bit set) or with a leading 0x80
// octet (not the shortest form): CRYPT_E_ASN1_CORRUPT; more than
// kMaxSubidentifierOctets octets: CRYPT_E_ASN1_LARGE.
DWORD read_subidentifier(const BYTE* c, std::size_t n, std::size_t& pos, OidArc& arc);
// Writes arc.base128_len() octets of the base-128 form.
void write_subidentifier(const OidArc& arc, BYTE* out);
// The decimal digits of arc; written to out when it is given (no terminator).
std::size_t arc_decimal(const OidArc& arc, char* out);
// Parses decimal digits at s (at least one, no leading zero) and advances s
// past them; false for no digit, a leading zero or a number of more than
// kMaxSubidentifierOctets base-128 octets.
bool parse_arc(const char*& s, OidArc& arc);

// The dotted text of OBJECT IDENTIFIER content c[0, n): its length without
// the terminator, and the text itself (terminated) when `out` is given. The
// first subidentifier carries the first two arcs (0 and 1 take second arcs
// below 40, 2 takes the rest). Empty content or a subidentifier cut short or
// not in its shortest form: CRYPT_E_ASN1_CORRUPT; one too long:
// CRYPT_E_ASN1_LARGE.
DWORD oid_text(const BYTE* c, std::size_t n, char* out, std::size_t& len);
// The same into a string.
DWORD oid_text(std::span<const BYTE> content, std::string& text);

// Dotted text of an OBJECT IDENTIFIER's content, or nothing when malformed.
std::optional<std::string> oid_to_text(std::span<const std::uint8_t> content);

// Parses dotted text "a.b[.c...]" into subidentifiers, handing each to emit;
// false for text that is not an identifier. The first two arcs share the
// first subidentifier (40 * a + b) and must be a valid pair (a at most 2, b
// below 40 unless a is 2); every arc is decimal without leading zeros, of any
// size up to what a subidentifier can hold.
template <class Emit>
bool parse_oid_text(const char* text, Emit&& emit) {
  if (!text) return false;
  const char* s = text;
  OidArc first, v;
  if (!parse_arc(s, first) || *s++ != '.' || !parse_arc(s, v)) return false;
  if (!first.less_than(3) || (first.low() < 2 && !v.less_than(40))) return false;
  if (!v.add_small(40 * first.low()) || v.base128_len() > kMaxSubidentifierOctets) return false;
  emit(static_cast<const OidArc&>(v));
  while (*s) {
    if (*s++ != '.' || !parse_arc(s, v)) return false;
    emit(static_cast<const OidArc&>(v));
  }
  return true;
}

// Content octets of the OBJECT IDENTIFIER written as dotted text, as
// parse_oid_text reads it; false for text that is not an identifier.
bool oid_content(const char* text, std::vector<BYTE>& out);

}  // namespace zenq::crypt
