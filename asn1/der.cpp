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
    if (n > 4) return CRYPT_E_ASN1_LARGE;
    if (n > avail - i) return CRYPT_E_ASN1_CORRUPT;
    len = 0;
    for (std::size_t k = 0; k < n; ++k) len = (len << 8) | p[i++];
  }
  h.indefinite = false;
  h.header_len = i;
  h.content_len = len;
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
  unsigned depth = 1;
  while (depth > 0) {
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

}  // namespace zenq::asn1
