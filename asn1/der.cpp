/*
 * Reads BER/DER element headers, finds where an element ends, and converts object identifier arcs
 * between base-128 octets, decimal digits and a multi-limb integer. read_header does the length
 * parsing, and read_definite_header and element_extent build on it. An Arc keeps its number in
 * 32-bit limbs, least significant first, with n of them in use. read_subidentifier and parse_arc
 * fill an Arc through mul_add_small, while write_subidentifier and arc_decimal turn one back into
 * octets or digits.
 */
#include "asn1/der.h"

namespace zenq::asn1 {

Status read_header(const BYTE* p, std::size_t avail, Header& h) {
  if (avail < 2) return CRYPT_E_ASN1_CORRUPT;
  h.tag = p[0];
  std::size_t i = 1;
  if ((p[0] & 0x1F) == 0x1F) {
    // High tag number: base-128 continuation bytes; tag numbers beyond 28
    // bits are of no use to anything read here.
    for (;;) {
      if (i >= avail) return CRYPT_E_ASN1_CORRUPT;
      // Index 0 is the identifier byte, so four continuation bytes of 7 bits are accepted;
      // reaching for a fifth fails here.
      if (i > 4) return CRYPT_E_ASN1_LARGE;
      if ((p[i++] & 0x80) == 0) break;
    }
    if (i >= avail) return CRYPT_E_ASN1_CORRUPT;
  }
  const BYTE first = p[i++];
  if (first == 0x80) {
    if (!is_constructed(h.tag)) return CRYPT_E_ASN1_CORRUPT;
    h.indefinite = true;
    h.header_len = i;
    h.content_len = 0;
    return kOk;
  }
  std::size_t len = first;
  if (first & 0x80) {
    const std::size_t n = first & 0x7F;
    // Four octets at most keep the shifts below within 32 bits. The octets 82 01 00 give n = 2 and
    // a length of 256; a longer form than needed, such as 81 05, is accepted as 5.
    if (n > 4) return CRYPT_E_ASN1_LARGE;
    if (n > avail - i) return CRYPT_E_ASN1_CORRUPT;
    len = 0;
    for (std::size_t k = 0; k < n; ++k) len = (len << 8) | p[i++];
  }
  h.indefinite = false;
  h.header_len = i;
  h.content_len = len;
  // Comparing with what is left, rather than adding len to i, cannot wrap. The header fields are
  // already filled in when this fails.
  if (len > avail - i) return CRYPT_E_ASN1_EOD;
  return kOk;
}

Status read_definite_header(const BYTE* p, std::size_t avail, Header& h) {
  const Status hr = read_header(p, avail, h);
  if (hr != kOk) return hr;
  return h.indefinite ? CRYPT_E_ASN1_CORRUPT : kOk;
}

Status element_extent(const BYTE* p, std::size_t avail, std::size_t& extent) {
  Header h;
  Status hr = read_header(p, avail, h);
  if (hr != kOk) return hr;
  if (!h.indefinite) {
    extent = h.header_len + h.content_len;
    return kOk;
  }
  // Walk the nested headers without recursion: definite children are
  // stepped over whole, indefinite ones open a level that an
  // end-of-contents marker closes.
  std::size_t pos = h.header_len;
  // The outer element is the first open level. For 30 80 02 01 05 00 00, pos goes from 2 to 5 over
  // the child, then the marker takes it to 7 and depth to 0.
  unsigned depth = 1;
  while (depth > 0) {
    // read_header has bounded each step by avail - pos, so pos stays within avail and this
    // subtraction does not wrap.
    if (avail - pos < 2) return CRYPT_E_ASN1_EOD;
    if (p[pos] == 0) {
      if (p[pos + 1] != 0) return CRYPT_E_ASN1_CORRUPT;
      pos += 2;
      --depth;
      continue;
    }
    Header c;
    hr = read_header(p + pos, avail - pos, c);
    if (hr != kOk) return hr;
    if (c.indefinite) {
      if (++depth > kMaxIndefiniteDepth) return CRYPT_E_ASN1_CORRUPT;
      pos += c.header_len;
    } else {
      pos += c.header_len + c.content_len;
    }
  }
  extent = pos;
  return kOk;
}

bool Arc::add_small(std::uint32_t v) { return mul_add_small(1, v); }

// The 64-bit product plus a 32-bit carry cannot overflow. On false the limbs have already been
// overwritten with the truncated result, so the number must not be used further.
bool Arc::mul_add_small(std::uint32_t m, std::uint32_t v) {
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

// v must not exceed the number, because a borrow out of the top limb is dropped. Limbs {0, 1}
// minus 1 become {0xFFFFFFFF, 0}, which is then trimmed to one limb.
void Arc::sub_small(std::uint32_t v) {
  std::uint64_t borrow = v;
  for (std::size_t i = 0; i < n && borrow; ++i) {
    const std::uint64_t x = limb[i];
    limb[i] = static_cast<std::uint32_t>(x - borrow);
    borrow = x < borrow ? 1 : 0;
  }
  while (n > 1 && limb[n - 1] == 0) --n;
}

std::size_t Arc::base128_len() const {
  std::size_t bits = 32 * (n - 1);
  for (std::uint32_t top = limb[n - 1]; top; top >>= 1) ++bits;
  // Rounds up to whole groups of 7 bits, zero still taking one octet: 127 needs 1, and 128 with
  // its 8 bits needs 2.
  return bits == 0 ? 1 : (bits + 6) / 7;
}

Status read_subidentifier(const BYTE* c, std::size_t n, std::size_t& pos, Arc& arc) {
  arc.clear();
  // A leading 0x80 adds only zero bits, so the form is not minimal. The octets 82 37 are read as 2
  // * 128 + 55 = 311.
  if (pos < n && c[pos] == 0x80) return CRYPT_E_ASN1_CORRUPT;
  for (std::size_t octets = 1;; ++octets) {
    if (pos >= n) return CRYPT_E_ASN1_CORRUPT;
    if (octets > kMaxSubidentifierOctets) return CRYPT_E_ASN1_LARGE;
    const BYTE b = c[pos++];
    // At most 7 * kMaxSubidentifierOctets bits: the shift never overflows.
    arc.mul_add_small(0x80, b & 0x7F);
    if ((b & 0x80) == 0) return kOk;
  }
}

void write_subidentifier(const Arc& arc, BYTE* out) {
  const std::size_t len = arc.base128_len();
  for (std::size_t i = 0; i < len; ++i) {
    // Bits [7k, 7k + 7) of the number, k counted from the least significant group.
    const std::size_t k = len - 1 - i, bit = 7 * k;
    const std::size_t w = bit / 32, off = bit % 32;
    std::uint32_t v = w < arc.n ? arc.limb[w] >> off : 0;
    // A group starting above bit 25 straddles two limbs: for k = 4, off is 28, so 4 bits come from
    // this limb and 3 from the next.
    if (off > 25 && w + 1 < arc.n) v |= arc.limb[w + 1] << (32 - off);
    out[i] = static_cast<BYTE>((v & 0x7F) | (k ? 0x80 : 0));
  }
}

// Returns the digit count and writes no terminator; a null out just measures.
std::size_t arc_decimal(const Arc& arc, char* out) {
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
  Arc q = arc;
  // Each division by 10^9 removes more than 29 bits, which bounds the number of chunks.
  std::array<std::uint32_t, Arc::kLimbs * 32 / 29 + 1> chunks{};
  std::size_t m = 0;
  while (!(q.n == 1 && q.limb[0] == 0)) {
    std::uint64_t rem = 0;
    for (std::size_t i = q.n; i-- > 0;) {
      const std::uint64_t x = rem << 32 | q.limb[i];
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

bool parse_arc(const char*& s, Arc& arc) {
  arc.clear();
  if (*s < '0' || *s > '9') return false;
  while (*s >= '0' && *s <= '9') {
    if (!arc.mul_add_small(10, static_cast<std::uint32_t>(*s++ - '0'))) return false;
    // Checked after each digit, so an overlong number stops early; s has then already moved past
    // the digits read.
    if (arc.base128_len() > kMaxSubidentifierOctets) return false;
  }
  return true;
}

}  // namespace zenq::asn1
