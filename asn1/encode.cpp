// DER encoder of a SignedInfo. Every element is sized first (with all sizes
// checked against the 32-bit limit of a DER length here), then written into
// the caller's buffer; every SET OF comes out in DER order.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "asn1/decode.h"
#include "asn1/der.h"

namespace zenq::asn1 {
namespace {

// Totals are held to 32 bits because sizes are reported through a DWORD, which also keeps a length
// field to four octets after its first byte.
constexpr std::size_t kMaxLen = std::numeric_limits<DWORD>::max();
constexpr DWORD kEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

#define ZQ_TRY(expr)            \
  do {                          \
    const Status hr_ = (expr); \
    if (hr_ != kOk) return hr_; \
  } while (0)

// acc += n, refusing totals past the largest length DER can carry here.
Status add(std::size_t& acc, std::size_t n) {
  // acc never exceeds kMaxLen on entry, so the subtraction cannot wrap, whereas testing acc + n
  // could where size_t is 32 bits wide.
  if (n > kMaxLen - acc) return CRYPT_E_ASN1_LARGE;
  acc += n;
  return kOk;
}

// Counts the whole length field, including the leading 0x80 | k byte of the long form: 127 takes 1
// octet, 200 takes 2 and 256 takes 3.
std::size_t length_octets(std::size_t n) {
  if (n < 0x80) return 1;
  std::size_t k = 1;
  while (n) {
    ++k;
    n >>= 8;
  }
  return k;
}

// The size of a whole element with one identifier byte around `content`.
Status tlv(std::size_t content, std::size_t& total) {
  // content comes by value and total is set last, so callers may pass one variable for both, as in
  // tlv(part, part). A content of 200 bytes gives 1 + 2 + 200 = 203.
  std::size_t n = 0;
  ZQ_TRY(add(n, 1 + length_octets(content)));
  ZQ_TRY(add(n, content));
  total = n;
  return kOk;
}

// A bounded writer; the sizes computed beforehand make the bound a safety net.
class Writer {
 public:
  Writer(BYTE* p, std::size_t n) : p_(p), end_(p + n) {}
  bool ok() const { return ok_; }
  BYTE* pos() const { return p_; }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

  void byte(BYTE b) {
    if (!room(1)) return;
    *p_++ = b;
  }
  void bytes(const BYTE* src, std::size_t n) {
    // The test for zero comes first so that an empty blob with a null pointer never reaches
    // memcpy.
    if (n == 0 || !room(n)) return;
    std::memcpy(p_, src, n);
    p_ += n;
  }
  void header(BYTE tag, std::size_t len) {
    byte(tag);
    if (len < 0x80) {
      byte(static_cast<BYTE>(len));
      return;
    }
    // Drops the leading octet from the count, leaving the big-endian length bytes: 300 gives n = 2
    // and is written as 82 01 2C.
    const std::size_t n = length_octets(len) - 1;
    byte(static_cast<BYTE>(0x80 | n));
    for (std::size_t i = n; i-- > 0;) byte(static_cast<BYTE>(len >> (8 * i)));
  }

 private:
  // Failure is sticky: once a write does not fit, later ones are refused too, even if they are
  // smaller. Writers can therefore run on without checking, and encode tests ok() once at the end.
  bool room(std::size_t n) {
    if (ok_ && n <= left()) return true;
    ok_ = false;
    return false;
  }
  BYTE* p_;
  BYTE* end_;
  bool ok_ = true;
};

// ---- checks on the caller's description -----------------------------------

bool blob_ok(const CRYPT_DATA_BLOB& b) { return b.cbData == 0 || b.pbData != nullptr; }

// A blob that is written as it is must hold exactly one complete element.
Status check_element(const CRYPT_DATA_BLOB& b) {
  if (b.cbData == 0 || !b.pbData) return kInvalidArg;
  std::size_t extent;
  // Bytes left over after the element are refused as well as a broken header, since either would
  // upset the structure around the blob. The reader's own error code is replaced by the
  // invalid-argument one.
  if (element_extent(b.pbData, b.cbData, extent) != kOk || extent != b.cbData) return kInvalidArg;
  return kOk;
}

// ---- OBJECT IDENTIFIER ----------------------------------------------------

// Parses dotted text into subidentifiers, handing each to emit (see
// crypt::parse_oid_text); text that is not an identifier is
// CRYPT_E_ASN1_ERROR.
template <class Emit>
Status parse_oid(const char* text, Emit&& emit) {
  return parse_oid_text(text, emit) ? kOk : CRYPT_E_ASN1_ERROR;
}

Status oid_content_size(const char* text, std::size_t& n) {
  n = 0;
  return parse_oid(text, [&](const Arc& v) { n += v.base128_len(); });
}

// For 1.3.14.3.2.26 the content is 2B 0E 03 02 1A, 5 octets, so the total is 7 with the identifier
// and length.
Status size_oid(const char* text, std::size_t& total) {
  std::size_t n;
  ZQ_TRY(oid_content_size(text, n));
  return tlv(n, total);
}

void write_oid(Writer& w, const char* text) {
  std::size_t n = 0;
  // The status is ignored because the sizing pass has already parsed this same text and stopped on
  // an error. The text is parsed twice here since the length has to precede the octets.
  oid_content_size(text, n);
  w.header(0x06, n);
  parse_oid(text, [&](const Arc& v) {
    BYTE octets[kMaxSubidentifierOctets];
    write_subidentifier(v, octets);
    w.bytes(octets, v.base128_len());
  });
}

// ---- INTEGER --------------------------------------------------------------

// The minimal two's-complement form of a least-significant-first byte string:
// how many of its bytes are kept (from the bottom).
std::size_t int_keep(const BYTE* le, std::size_t n) {
  // A top byte can go only if the next one already carries the same sign. {05, 00, 00, 00} shrinks
  // to 1 byte, but {80, 00} keeps both, as 128 would otherwise read as -128. At least one byte of
  // a non-empty input is kept.
  while (n > 1) {
    const BYTE top = le[n - 1], next = le[n - 2];
    if ((top == 0x00 && !(next & 0x80)) || (top == 0xFF && (next & 0x80))) {
      --n;
    } else {
      break;
    }
  }
  return n;
}

void write_int(Writer& w, const BYTE* le, std::size_t n) {
  const std::size_t keep = int_keep(le, n);
  w.header(0x02, keep);
  // Input is least significant first and DER wants the reverse, so {34, 12} is written as 02 02 12
  // 34. This is also the order in which decode_serial stores a serial number.
  for (std::size_t i = keep; i-- > 0;) w.byte(le[i]);
}

Status size_int(const BYTE* le, std::size_t n, std::size_t& total) { return tlv(int_keep(le, n), total); }

// Shifts make the result independent of the host's byte order. Version 1 becomes {01, 00, 00, 00},
// which int_keep cuts to one byte, for 3 bytes in all once encoded.
void version_bytes(std::uint32_t v, BYTE (&le)[4]) {
  for (int i = 0; i < 4; ++i) le[i] = static_cast<BYTE>(v >> (8 * i));
}

Status size_version(std::uint32_t v, std::size_t& total) {
  BYTE le[4];
  version_bytes(v, le);
  return size_int(le, 4, total);
}

void write_version(Writer& w, std::uint32_t v) {
  BYTE le[4];
  version_bytes(v, le);
  write_int(w, le, 4);
}

// ---- SET OF in DER order --------------------------------------------------

bool der_less(const BYTE* a, std::size_t an, const BYTE* b, std::size_t bn) {
  // Bytes compare as unsigned values; when one member is a prefix of the other, the shorter sorts
  // first.
  const int c = std::memcmp(a, b, std::min(an, bn));
  return c < 0 || (c == 0 && an < bn);
}

// Writes `count` members (write_member(w, i)) as a SET OF with the given
// identifier byte and content length, then puts them in DER order. Members
// already in order, the usual case, are left where they are.
template <class WriteMember>
void write_set(Writer& w, BYTE tag, std::size_t content_len, std::size_t count, WriteMember&& write_member) {
  // The header can go out before the order is settled because sorting moves whole members and
  // leaves their total length alone. content_len must equal what the members will write.
  w.header(tag, content_len);
  BYTE* start = w.pos();
  if (count < 2) {
    for (std::size_t i = 0; i < count; ++i) write_member(w, i);
    return;
  }
  struct Span {
    std::size_t off, len;
  };
  std::vector<Span> spans(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t off = static_cast<std::size_t>(w.pos() - start);
    write_member(w, i);
    spans[i] = {off, static_cast<std::size_t>(w.pos() - start) - off};
  }
  // After an overrun the spans may describe members that were not fully written, so sorting is
  // skipped; encode then reports the failure.
  if (!w.ok()) return;
  auto less = [&](const Span& x, const Span& y) { return der_less(start + x.off, x.len, start + y.off, y.len); };
  bool sorted = true;
  // Equal neighbours count as in order, so duplicates do not trigger a sort, and they are kept.
  for (std::size_t i = 1; i < count && sorted; ++i) sorted = !less(spans[i], spans[i - 1]);
  if (sorted) return;
  const std::size_t total = static_cast<std::size_t>(w.pos() - start);
  // The members are rearranged from a copy, because moving them within the output would overwrite
  // ones still to be placed.
  std::vector<BYTE> copy(start, start + total);
  const BYTE* base = copy.data();
  std::stable_sort(spans.begin(), spans.end(),
                   [&](const Span& x, const Span& y) { return der_less(base + x.off, x.len, base + y.off, y.len); });
  BYTE* dst = start;
  // Offsets refer to the copy, not the output. If spans {0, 7} and {7, 5} sort into the opposite
  // order, the 5 bytes land at offset 0 and the 7 bytes at offset 5.
  for (const Span& s : spans) {
    std::memcpy(dst, base + s.off, s.len);
    dst += s.len;
  }
}

// ---- blobs written as they are --------------------------------------------

Status blobs_content(const CRYPT_DATA_BLOB* blobs, DWORD count, std::size_t& n) {
  // A null array is accepted when count is 0, and the content size is then 0.
  if (count && !blobs) return kInvalidArg;
  n = 0;
  for (DWORD i = 0; i < count; ++i) {
    ZQ_TRY(check_element(blobs[i]));
    ZQ_TRY(add(n, blobs[i].cbData));
  }
  return kOk;
}

// content has to be the size blobs_content gave for these same blobs, as it goes into the header
// unchecked.
void write_blob_set(Writer& w, BYTE tag, const CRYPT_DATA_BLOB* blobs, DWORD count, std::size_t content) {
  write_set(w, tag, content, count, [&](Writer& wr, std::size_t i) { wr.bytes(blobs[i].pbData, blobs[i].cbData); });
}

// ---- AlgorithmIdentifier ----------------------------------------------------

Status algorithm_content(const CRYPT_ALGORITHM_IDENTIFIER& a, std::size_t& n) {
  // size_oid assigns n rather than adding to it, so it has to come first. The sum is the content
  // of the SEQUENCE, without its own header.
  ZQ_TRY(size_oid(a.pszObjId, n));
  if (a.Parameters.cbData == 0) return add(n, 2);  // NULL
  ZQ_TRY(check_element(a.Parameters));
  return add(n, a.Parameters.cbData);
}

Status size_algorithm(const CRYPT_ALGORITHM_IDENTIFIER& a, std::size_t& total) {
  std::size_t n;
  ZQ_TRY(algorithm_content(a, n));
  return tlv(n, total);
}

// The sizing pass must have accepted the algorithm already, since the status of the repeated
// computation is dropped. An OID element of 7 bytes with empty parameters gives n = 9, so the
// output starts 30 09 and ends with 05 00.
void write_algorithm(Writer& w, const CRYPT_ALGORITHM_IDENTIFIER& a) {
  std::size_t n = 0;
  algorithm_content(a, n);
  w.header(0x30, n);
  write_oid(w, a.pszObjId);
  if (a.Parameters.cbData == 0) {
    w.byte(0x05);
    w.byte(0x00);
  } else {
    w.bytes(a.Parameters.pbData, a.Parameters.cbData);
  }
}

// ---- attributes -----------------------------------------------------------

Status attribute_content(const CRYPT_ATTRIBUTE& a, std::size_t& n, std::size_t& values) {
  if (!a.pszObjId) return kInvalidArg;
  ZQ_TRY(size_oid(a.pszObjId, n));
  ZQ_TRY(blobs_content(a.rgValue, a.cValue, values));
  std::size_t set;
  ZQ_TRY(tlv(values, set));
  return add(n, set);
}

Status attributes_content(const CRYPT_ATTRIBUTES& attrs, std::size_t& n) {
  // A list with no attributes passes even with a null array and yields 0; signer_content and
  // write_signer avoid that case by testing cAttr first.
  if (attrs.cAttr && !attrs.rgAttr) return kInvalidArg;
  n = 0;
  for (DWORD i = 0; i < attrs.cAttr; ++i) {
    std::size_t content, values, total;
    ZQ_TRY(attribute_content(attrs.rgAttr[i], content, values));
    ZQ_TRY(tlv(content, total));
    ZQ_TRY(add(n, total));
  }
  return kOk;
}

void write_attribute(Writer& w, const CRYPT_ATTRIBUTE& a) {
  std::size_t n = 0, values = 0;
  // Nested sizes are worked out again at every level instead of being stored, so the caller's
  // structures must not change between sizing and writing.
  attribute_content(a, n, values);
  w.header(0x30, n);
  write_oid(w, a.pszObjId);
  write_blob_set(w, 0x31, a.rgValue, a.cValue, values);
}

// [0] or [1] IMPLICIT SET OF Attribute.
void write_attributes(Writer& w, BYTE tag, const CRYPT_ATTRIBUTES& attrs) {
  std::size_t n = 0;
  attributes_content(attrs, n);
  // The attributes may come out in a different order from rgAttr, because write_set sorts their
  // encodings. The values inside an attribute are sorted first, as part of writing it, so the
  // comparison sees final bytes.
  write_set(w, tag, n, attrs.cAttr, [&](Writer& wr, std::size_t i) { write_attribute(wr, attrs.rgAttr[i]); });
}

// ---- SignerInfo -----------------------------------------------------------

Status issuer_serial_content(const CMSG_SIGNER_INFO& s, std::size_t& n) {
  if (s.Issuer.cbData == 0) return kInvalidArg;
  ZQ_TRY(check_element(s.Issuer));
  // An empty serial would become an INTEGER without content, which decode_serial rejects as
  // corrupt.
  if (s.SerialNumber.cbData == 0 || !s.SerialNumber.pbData) return kInvalidArg;
  n = s.Issuer.cbData;
  std::size_t serial;
  ZQ_TRY(size_int(s.SerialNumber.pbData, s.SerialNumber.cbData, serial));
  return add(n, serial);
}

// The parts summed here, and the conditions on the optional ones, must match write_signer exactly;
// otherwise the SEQUENCE length disagrees with the bytes that follow it.
Status signer_content(const CMSG_SIGNER_INFO& s, std::size_t& n) {
  std::size_t part;
  ZQ_TRY(size_version(s.dwVersion, n));
  ZQ_TRY(issuer_serial_content(s, part));
  ZQ_TRY(tlv(part, part));
  ZQ_TRY(add(n, part));
  ZQ_TRY(size_algorithm(s.HashAlgorithm, part));
  ZQ_TRY(add(n, part));
  // An empty attribute list is left out entirely rather than written as an empty set, so a decoded
  // signer whose list was present but empty does not encode back to the same bytes.
  if (s.AuthAttrs.cAttr) {
    ZQ_TRY(attributes_content(s.AuthAttrs, part));
    ZQ_TRY(tlv(part, part));
    ZQ_TRY(add(n, part));
  }
  ZQ_TRY(size_algorithm(s.HashEncryptionAlgorithm, part));
  ZQ_TRY(add(n, part));
  // An empty hash is allowed and comes out as 04 00; what is refused is a length without a
  // pointer.
  if (!blob_ok(s.EncryptedHash)) return kInvalidArg;
  ZQ_TRY(tlv(s.EncryptedHash.cbData, part));
  ZQ_TRY(add(n, part));
  if (s.UnauthAttrs.cAttr) {
    ZQ_TRY(attributes_content(s.UnauthAttrs, part));
    ZQ_TRY(tlv(part, part));
    ZQ_TRY(add(n, part));
  }
  return kOk;
}

void write_signer(Writer& w, const CMSG_SIGNER_INFO& s) {
  std::size_t n = 0, is = 0;
  signer_content(s, n);
  // The issuer and serial pair has a SEQUENCE header of its own, so its content size is needed
  // apart from n, which already includes that pair with its header.
  issuer_serial_content(s, is);
  w.header(0x30, n);
  write_version(w, s.dwVersion);
  w.header(0x30, is);
  w.bytes(s.Issuer.pbData, s.Issuer.cbData);
  write_int(w, s.SerialNumber.pbData, s.SerialNumber.cbData);
  write_algorithm(w, s.HashAlgorithm);
  // The context tag stands in place of the SET's 0x31, so there is one header here and not two.
  if (s.AuthAttrs.cAttr) write_attributes(w, 0xA0, s.AuthAttrs);
  write_algorithm(w, s.HashEncryptionAlgorithm);
  w.header(0x04, s.EncryptedHash.cbData);
  w.bytes(s.EncryptedHash.pbData, s.EncryptedHash.cbData);
  if (s.UnauthAttrs.cAttr) write_attributes(w, 0xA1, s.UnauthAttrs);
}

// ---- SignedData -----------------------------------------------------------

struct Sizes {
  std::size_t digests = 0;  // content of the digest-algorithm SET
  // Content of the ContentInfo SEQUENCE: the OID and, when content is present, the [0] wrapper
  // around it.
  std::size_t content_info = 0;
  // Like crls, stays 0 when the count is 0, and no header is written for the field then.
  std::size_t certs = 0;
  std::size_t crls = 0;
  std::size_t signers = 0;
  std::size_t total = 0;  // content of the SignedData SEQUENCE
};

Status content_info_content(const CRYPT_CONTENT_INFO& c, std::size_t& n) {
  ZQ_TRY(size_oid(c.pszObjId, n));
  // Detached content: the [0] wrapper is omitted altogether, leaving just the OID.
  if (c.Content.cbData == 0) return kOk;
  ZQ_TRY(check_element(c.Content));
  std::size_t part;
  // The tag is explicit, so the element keeps its own header and gains a second one around it: a
  // 200-byte element adds 203 bytes.
  ZQ_TRY(tlv(c.Content.cbData, part));
  return add(n, part);
}

Status size_signed_info(const SignedInfo& info, Sizes& z) {
  if (info.signer_count && !info.signers) return kInvalidArg;
  std::size_t part;
  // This sets z.total rather than adding to it, so it has to run before the additions below.
  ZQ_TRY(size_version(static_cast<std::uint32_t>(info.version), z.total));
  // The digest-algorithm SET is not optional in SignedData: without signers
  // it is written empty.
  for (DWORD i = 0; i < info.signer_count; ++i) {
    ZQ_TRY(size_algorithm(info.signers[i].HashAlgorithm, part));
    // There is one entry per signer, without merging: two signers using the same hash algorithm
    // contribute two identical entries.
    ZQ_TRY(add(z.digests, part));
  }
  ZQ_TRY(tlv(z.digests, part));
  ZQ_TRY(add(z.total, part));
  ZQ_TRY(content_info_content(info.content, z.content_info));
  ZQ_TRY(tlv(z.content_info, part));
  ZQ_TRY(add(z.total, part));
  // The count decides whether the field exists, and write_signed_info makes the same test; an
  // empty [0] is not produced.
  if (info.cert_count) {
    ZQ_TRY(blobs_content(info.certs, info.cert_count, z.certs));
    ZQ_TRY(tlv(z.certs, part));
    ZQ_TRY(add(z.total, part));
  }
  if (info.crl_count) {
    ZQ_TRY(blobs_content(info.crls, info.crl_count, z.crls));
    ZQ_TRY(tlv(z.crls, part));
    ZQ_TRY(add(z.total, part));
  }
  // Nor is the SignerInfo SET.
  for (DWORD i = 0; i < info.signer_count; ++i) {
    // part is first the signer's content size and then, after tlv, its full size with the SEQUENCE
    // header.
    ZQ_TRY(signer_content(info.signers[i], part));
    ZQ_TRY(tlv(part, part));
    ZQ_TRY(add(z.signers, part));
  }
  ZQ_TRY(tlv(z.signers, part));
  ZQ_TRY(add(z.total, part));
  return kOk;
}

// z must come from size_signed_info on the same info. The order of the writes is the order of the
// fields in SignedData, the one decode.cpp's kSignedDataItems table expects.
void write_signed_info(Writer& w, const SignedInfo& info, const Sizes& z) {
  w.header(0x30, z.total);
  write_version(w, static_cast<std::uint32_t>(info.version));
  write_set(w, 0x31, z.digests, info.signer_count,
            [&](Writer& wr, std::size_t i) { write_algorithm(wr, info.signers[i].HashAlgorithm); });
  w.header(0x30, z.content_info);
  write_oid(w, info.content.pszObjId);
  if (info.content.Content.cbData) {
    w.header(0xA0, info.content.Content.cbData);
    w.bytes(info.content.Content.pbData, info.content.Content.cbData);
  }
  if (info.cert_count) write_blob_set(w, 0xA0, info.certs, info.cert_count, z.certs);
  if (info.crl_count) write_blob_set(w, 0xA1, info.crls, info.crl_count, z.crls);
  // Signers are sorted by their encoded bytes, so their order, like that of the digest entries,
  // need not follow info.signers. With no signers this writes 31 00.
  write_set(w, 0x31, z.signers, info.signer_count,
            [&](Writer& wr, std::size_t i) { write_signer(wr, info.signers[i]); });
}

Status encode(DWORD encoding_type, const SignedInfo* info, BYTE* out, DWORD* out_len) {
  if (!info || !out_len) return kInvalidArg;
  if ((encoding_type & PKCS_7_ASN_ENCODING) == 0) return kInvalidArg;
  Sizes z;
  // The caller's data is checked in this pass, before anything is written, so a size query reports
  // bad input just as a full encode does.
  ZQ_TRY(size_signed_info(*info, z));
  std::size_t total;
  ZQ_TRY(tlv(z.total, total));
  if (!out) {
    *out_len = static_cast<DWORD>(total);
    return kOk;
  }
  // *out_len is read as the buffer's capacity, so it must be set whenever out is given; a size
  // query does not read it.
  if (*out_len < total) {
    *out_len = static_cast<DWORD>(total);
    return ERROR_MORE_DATA;
  }
  // The writer is bounded by the computed total, not by the caller's capacity. Spare room in the
  // buffer therefore stays untouched, and the test below catches a disagreement between sizing and
  // writing in either direction.
  Writer w(out, total);
  write_signed_info(w, *info, z);
  if (!w.ok() || w.left() != 0) return CRYPT_E_ASN1_INTERNAL;
  *out_len = static_cast<DWORD>(total);
  return kOk;
}

}  // namespace
}  // namespace zenq::asn1

BOOL EncodeSignedInfo(const SignedInfo* info, BYTE* out, DWORD* out_len) {
  const zenq::asn1::Status hr = zenq::asn1::encode(zenq::asn1::kEncodingType, info, out, out_len);
  // ERROR_MORE_DATA arrives by this path too, with *out_len already updated. On success the
  // last-error value is not reset here.
  if (hr != zenq::asn1::kOk) {
    SetLastError(hr);
    return FALSE;
  }
  return TRUE;
}
