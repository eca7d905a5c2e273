/*
 * Walks BER and DER elements by their headers and converts object identifiers between content
 * octets and dotted text. Both the extent finder and DerReader advance by the lengths
 * read_ber_header reports, so its bounds check is what keeps them inside the buffer. For
 * identifiers, each number passes through an OidArc, a little-endian array of 32-bit limbs: octets
 * are read into it and printed as decimal, or digits are parsed into it and written as base-128.
 * Functions returning DWORD give 0 on success.
 */
#include "platform/crypt/der_reader.h"

namespace zenq::crypt {

// The caller's cut_short is returned when the header itself is incomplete; content running past
// avail gives CRYPT_E_ASN1_EOD instead, with h already filled in.
DWORD read_ber_header(const BYTE* p, std::size_t avail, DWORD cut_short, BerHeader& h) {
  if (avail < 2) return cut_short;
  h.tag = p[0];
  std::size_t i = 1;
  if ((p[0] & 0x1F) == 0x1F) {
    // High tag number: base-128 continuation bytes; tag numbers beyond 28
    // bits are of no use to anything read here.
    for (;;) {
      if (i >= avail) return cut_short;
      if (i > 4) return CRYPT_E_ASN1_LARGE;
      if ((p[i++] & 0x80) == 0) break;
    }
    if (i >= avail) return cut_short;
  }
  const BYTE first = p[i++];
  if (first == 0x80) {
    // A primitive element has no children to walk, so its end could not be found without a length.
    if (!is_constructed(h.tag)) return CRYPT_E_ASN1_CORRUPT;
    h.indefinite = true;
    h.header_len = i;
    h.content_len = 0;
    return 0;
  }
  std::size_t len = first;
  if (first & 0x80) {
    const std::size_t n = first & 0x7F;
    // With n at most 4 the length fits 32 bits. After a one-octet tag, 82 01 00 gives n = 2, a
    // content length of 256 and a header length of 4.
    if (n > 4) return CRYPT_E_ASN1_LARGE;
    if (n > avail - i) return cut_short;
    len = 0;
    for (std::size_t k = 0; k < n; ++k) len = (len << 8) | p[i++];
  }
  h.indefinite = false;
  h.header_len = i;
  h.content_len = len;
  // Comparing with the remainder avoids an addition that might overflow; i never exceeds avail
  // here.
  if (len > avail - i) return CRYPT_E_ASN1_EOD;
  return 0;
}

// For 30 80 02 01 05 00 00, pos starts at 2, the integer moves it to 5, and the end marker moves
// it to 7, the extent.
DWORD ber_element_extent(const BYTE* p, std::size_t avail, DWORD cut_short, std::size_t& extent) {
  BerHeader h;
  if (DWORD s = read_ber_header(p, avail, cut_short, h)) return s;
  if (!h.indefinite) {
    extent = h.header_len + h.content_len;
    return 0;
  }
  // Definite children are stepped over whole, indefinite ones open a level
  // that an end-of-contents marker closes.
  std::size_t pos = h.header_len;
  unsigned depth = 1;
  while (depth > 0) {
    // The subtraction cannot wrap: each step was checked against the octets left, so pos stays
    // within avail.
    if (avail - pos < 2) return CRYPT_E_ASN1_EOD;
    if (p[pos] == 0) {
      if (p[pos + 1] != 0) return CRYPT_E_ASN1_CORRUPT;
      pos += 2;
      --depth;
      continue;
    }
    BerHeader c;
    if (DWORD s = read_ber_header(p + pos, avail - pos, cut_short, c)) return s;
    if (c.indefinite) {
      // Nesting is a counter, not recursion, so deep input costs no stack; the limit bounds it.
      if (++depth > kMaxIndefiniteDepth) return CRYPT_E_ASN1_CORRUPT;
      pos += c.header_len;
    } else {
      pos += c.header_len + c.content_len;
    }
  }
  extent = pos;
  return 0;
}

// An empty result means either the end of the data or a failure. Failure is sticky: once failed_
// is set, later calls return nothing.
std::optional<DerElement> DerReader::next() {
  if (failed_ || pos_ >= data_.size()) return std::nullopt;
  BerHeader h;
  // Multi-octet tags and indefinite lengths do not occur in what is read here.
  if (read_ber_header(data_.data() + pos_, data_.size() - pos_, CRYPT_E_ASN1_CORRUPT, h) != 0 ||
      (h.tag & 0x1F) == 0x1F || h.indefinite) {
    failed_ = true;
    return std::nullopt;
  }
  DerElement e;
  e.tag = h.tag;
  // Both spans point into the reader's data, so they are valid only as long as that buffer is.
  e.content = data_.subspan(pos_ + h.header_len, h.content_len);
  e.whole = data_.subspan(pos_, h.header_len + h.content_len);
  pos_ += h.header_len + h.content_len;
  return e;
}

std::vector<std::uint8_t> tlv(std::uint8_t tag, std::span<const std::uint8_t> content) {
  std::vector<std::uint8_t> out = {tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    std::uint8_t len[sizeof(std::size_t)];
    int k = 0;
    // Length octets are collected least significant first and emitted in reverse: 300 becomes 82
    // 01 2C.
    for (std::size_t v = n; v; v >>= 8) len[k++] = static_cast<std::uint8_t>(v & 0xFF);
    out.push_back(static_cast<std::uint8_t>(0x80 | k));
    while (k) out.push_back(len[--k]);
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// ---- object identifiers -----------------------------------------------------

bool OidArc::mul_add_small(std::uint32_t m, std::uint32_t v) {
  // A limb times m plus a carry is at most (2^32 - 1) * 2^32, so 64 bits suffice and the carry
  // fits a limb.
  std::uint64_t carry = v;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = static_cast<std::uint64_t>(limb[i]) * m + carry;
    limb[i] = static_cast<std::uint32_t>(x);
    carry = x >> 32;
  }
  if (carry) {
    if (n == kLimbs) return false;
    limb[n++] = static_cast<std::uint32_t>(carry);
  }
  return true;
}

// The number must be at least v. Trimming zero top limbs afterwards keeps the form base128_len
// relies on.
void OidArc::sub_small(std::uint32_t v) {
  std::uint64_t borrow = v;
  for (std::size_t i = 0; i < n && borrow; ++i) {
    const std::uint64_t x = limb[i];
    limb[i] = static_cast<std::uint32_t>(x - borrow);
    borrow = x < borrow ? 1 : 0;
  }
  while (n > 1 && limb[n - 1] == 0) --n;
}

// 840 takes 10 bits, hence 2 octets; zero still takes one.
std::size_t OidArc::base128_len() const {
  std::size_t bits = 32 * (n - 1);
  for (std::uint32_t top = limb[n - 1]; top; top >>= 1) ++bits;
  return bits == 0 ? 1 : (bits + 6) / 7;
}

DWORD read_subidentifier(const BYTE* c, std::size_t n, std::size_t& pos, OidArc& arc) {
  arc.clear();
  // A leading 0x80 adds only zero bits, so the encoding is not the shortest one.
  if (pos < n && c[pos] == 0x80) return CRYPT_E_ASN1_CORRUPT;
  for (std::size_t octets = 1;; ++octets) {
    if (pos >= n) return CRYPT_E_ASN1_CORRUPT;
    if (octets > kMaxSubidentifierOctets) return CRYPT_E_ASN1_LARGE;
    const BYTE b = c[pos++];
    // At most 7 * kMaxSubidentifierOctets bits: the shift never overflows.
    arc.mul_add_small(0x80, b & 0x7F);
    if ((b & 0x80) == 0) return 0;
  }
}

void write_subidentifier(const OidArc& arc, BYTE* out) {
  const std::size_t len = arc.base128_len();
  for (std::size_t i = 0; i < len; ++i) {
    // Bits [7k, 7k + 7) of the number, k counted from the least significant group.
    const std::size_t k = len - 1 - i, bit = 7 * k;
    const std::size_t w = bit / 32, off = bit % 32;
    std::uint32_t v = w < arc.n ? arc.limb[w] >> off : 0;
    // A group starting above bit 25 straddles two limbs: at k = 4, off is 28, so four bits come
    // from this limb and three from the next.
    if (off > 25 && w + 1 < arc.n) v |= arc.limb[w + 1] << (32 - off);
    out[i] = static_cast<BYTE>((v & 0x7F) | (k ? 0x80 : 0));
  }
}

// Returns the digit count and writes no terminator; a null out only measures.
std::size_t arc_decimal(const OidArc& arc, char* out) {
  if (arc.n <= 2) {
    std::uint64_t v = arc.n == 2 ? (static_cast<std::uint64_t>(arc.limb[1]) << 32 | arc.limb[0]) : arc.limb[0];
    char tmp[20];
    std::size_t k = 0;
    do {
      tmp[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    if (out)
      for (std::size_t i = 0; i < k; ++i) out[i] = tmp[k - 1 - i];
    return k;
  }
  // Repeated division by 10^9: nine digits a step, least significant first.
  OidArc q = arc;
  // Each division by 10^9 removes at least 29 bits, which bounds the number of chunks.
  std::array<std::uint32_t, OidArc::kLimbs * 32 / 29 + 1> chunks{};
  std::size_t m = 0;
  while (!(q.n == 1 && q.limb[0] == 0)) {
    std::uint64_t rem = 0;
    for (std::size_t i = q.n; i-- > 0;) {
      const std::uint64_t x = rem << 32 | q.limb[i];
      // The quotient fits a limb because rem is below 10^9.
      q.limb[i] = static_cast<std::uint32_t>(x / 1000000000u);
      rem = x % 1000000000u;
    }
    while (q.n > 1 && q.limb[q.n - 1] == 0) --q.n;
    chunks[m++] = static_cast<std::uint32_t>(rem);
  }
  std::size_t len = 0;
  for (std::size_t i = m; i-- > 0;) {
    char tmp[9];
    std::uint32_t v = chunks[i];
    std::size_t k = 0;
    do {
      tmp[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    // Every chunk below the top one has all nine digits.
    const std::size_t width = i + 1 == m ? k : 9;
    if (out) {
      for (std::size_t j = 0; j < width; ++j) out[len + j] = j < width - k ? '0' : tmp[width - 1 - j];
    }
    len += width;
  }
  return len;
}

bool parse_arc(const char*& s, OidArc& arc) {
  arc.clear();
  if (*s < '0' || *s > '9') return false;
  if (s[0] == '0' && s[1] >= '0' && s[1] <= '9') return false;  // a leading zero
  while (*s >= '0' && *s <= '9') {
    if (!arc.mul_add_small(10, static_cast<std::uint32_t>(*s++ - '0'))) return false;
    // Checking after every digit stops an overlong number early.
    if (arc.base128_len() > kMaxSubidentifierOctets) return false;
  }
  return true;
}

DWORD oid_text(const BYTE* c, std::size_t n, char* out, std::size_t& len) {
  if (n == 0) return CRYPT_E_ASN1_CORRUPT;
  len = 0;
  std::size_t i = 0;
  bool first = true;
  OidArc v;
  while (i < n) {
    if (DWORD s = read_subidentifier(c, n, i, v)) return s;
    if (first) {
      // The first subidentifier packs two arcs as 40 * a + b. From 80 upwards a is 2, so b may
      // exceed 39: 1079 gives 2.999.
      const std::uint32_t a = v.less_than(40) ? 0 : v.less_than(80) ? 1 : 2;
      v.sub_small(40 * a);
      len += 2;
      if (out) {
        *out++ = static_cast<char>('0' + a);
        *out++ = '.';
      }
      first = false;
    } else {
      len += 1;
      if (out) *out++ = '.';
    }
    const std::size_t digits = arc_decimal(v, out);
    len += digits;
    if (out) out += digits;
  }
  if (out) *out = '\0';
  return 0;
}

DWORD oid_text(std::span<const BYTE> content, std::string& text) {
  std::size_t len = 0;
  // The first pass validates and measures, so the second cannot fail; the extra character takes
  // the terminator and is then dropped.
  if (DWORD s = oid_text(content.data(), content.size(), nullptr, len)) return s;
  text.assign(len + 1, '\0');
  oid_text(content.data(), content.size(), text.data(), len);
  text.resize(len);
  return 0;
}

std::optional<std::string> oid_to_text(std::span<const std::uint8_t> content) {
  std::string text;
  if (oid_text(content, text) != 0) return std::nullopt;
  return text;
}

bool oid_content(const char* text, std::vector<BYTE>& out) {
  out.clear();
  return parse_oid_text(text, [&](const OidArc& v) {
    BYTE octets[kMaxSubidentifierOctets];
    write_subidentifier(v, octets);
    out.insert(out.end(), octets, octets + v.base128_len());
  });
}

}  // namespace zenq::crypt
