// The structure encoder and decoder for the two structures the system writes
// and reads outside SignedData: a ContentInfo (PKCS_CONTENT_INFO) and a bare
// OCTET STRING (X509_OCTET_STRING).
//
// Encoding writes DER with definite lengths. Decoding accepts BER as peers
// send it (indefinite lengths, constructed OCTET STRINGs) and checks every
// length against the end of its input. Object identifiers are rendered arc by
// arc exactly, however large an arc is (UUID-based 2.25 identifiers carry
// 128-bit arcs), up to the bound on one arc's size that the SignedData codec
// shares (platform/crypt/der_reader.h).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/crypt/der_reader.h"
#include "platform/crypt/msg.h"
#include "platform/memory.h"

namespace {

using Status = DWORD;
constexpr Status kOk = 0;
constexpr Status kInvalidArg = static_cast<DWORD>(E_INVALIDARG);
// An encoding type naming neither ASN.1 encoding: the platform finds no
// encoder for it (its "file not found", as a result code).
constexpr Status kNoEncoder = static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

// Constructed OCTET STRINGs nested deeper than this are refused, as deep
// indefinite nesting is.
constexpr unsigned kMaxDepth = zenq::crypt::kMaxIndefiniteDepth;

constexpr std::size_t kAlign = alignof(void*);
constexpr std::size_t round_up(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

BOOL fail(Status e) {
  SetLastError(e);
  return FALSE;
}

bool has_asn_encoding(DWORD type) { return (type & (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)) != 0; }

// ---- reading ----------------------------------------------------------------

using Tlv = zenq::crypt::BerHeader;
using zenq::crypt::is_constructed;

// Identifier and length octets of the element at p, of which `avail` bytes
// may be read: a header cut short is an end of data here.
Status read_tlv(const BYTE* p, std::size_t avail, Tlv& t) {
  return zenq::crypt::read_ber_header(p, avail, CRYPT_E_ASN1_EOD, t);
}

// The whole extent of the element at p: header and content, or for an
// indefinite length everything up to its matching end-of-contents octets.
Status element_extent(const BYTE* p, std::size_t avail, std::size_t& extent) {
  return zenq::crypt::ber_element_extent(p, avail, CRYPT_E_ASN1_EOD, extent);
}

// Where a constructed element's content ends: for a definite length its
// last content octet; for an indefinite one the end of the input (the
// end-of-contents octets are looked for as the children are walked).
const BYTE* content_end(const BYTE* p, std::size_t avail, const Tlv& t) {
  return t.indefinite ? p + avail : p + t.header_len + t.content_len;
}

// Closes a constructed element after its children: a definite one must end
// exactly at q, an indefinite one with end-of-contents octets at q.
Status close_element(const BYTE* p, const BYTE* q, const BYTE* end, const Tlv& t, std::size_t& consumed) {
  if (!t.indefinite) {
    if (q != end) return CRYPT_E_ASN1_CORRUPT;
    consumed = t.header_len + t.content_len;
    return kOk;
  }
  const std::size_t left = static_cast<std::size_t>(end - q);
  if (left < 2) return CRYPT_E_ASN1_EOD;
  if (!zenq::crypt::at_end_of_contents(q, left)) return CRYPT_E_ASN1_CORRUPT;
  consumed = static_cast<std::size_t>(q + 2 - p);
  return kOk;
}

// Whether a constructed element has more children at q.
bool more_children(const BYTE* q, const BYTE* end, const Tlv& t) {
  const std::size_t left = static_cast<std::size_t>(end - q);
  if (left == 0) return false;
  return !(t.indefinite && q[0] == 0);
}

// The pieces of an OCTET STRING, primitive or constructed of OCTET STRINGs.
Status octet_pieces(const BYTE* p, std::size_t avail, unsigned depth, std::vector<std::span<const BYTE>>& pieces,
                    std::size_t& consumed) {
  Tlv t;
  if (Status s = read_tlv(p, avail, t); s != kOk) return s;
  if ((t.tag & ~0x20) != 0x04) return CRYPT_E_ASN1_BADTAG;
  if (!is_constructed(t.tag)) {
    pieces.emplace_back(p + t.header_len, t.content_len);
    consumed = t.header_len + t.content_len;
    return kOk;
  }
  if (depth >= kMaxDepth) return CRYPT_E_ASN1_CORRUPT;
  const BYTE* q = p + t.header_len;
  const BYTE* end = content_end(p, avail, t);
  while (more_children(q, end, t)) {
    std::size_t used = 0;
    if (Status s = octet_pieces(q, static_cast<std::size_t>(end - q), depth + 1, pieces, used); s != kOk) return s;
    q += used;
  }
  return close_element(p, q, end, t, consumed);
}

// ---- object identifiers -----------------------------------------------------

// Content octets of the OBJECT IDENTIFIER written as dotted text.
Status oid_content(const char* text, std::vector<BYTE>& out) {
  return zenq::crypt::oid_content(text, out) ? kOk : kInvalidArg;
}

// ---- writing ----------------------------------------------------------------

std::size_t length_octets(std::size_t len) {
  std::size_t n = 1;
  if (len >= 0x80)
    for (std::size_t v = len; v; v >>= 8) ++n;
  return n;
}

// Appends identifier and length octets.
void put_header(std::vector<BYTE>& out, BYTE tag, std::size_t len) {
  out.push_back(tag);
  if (len < 0x80) {
    out.push_back(static_cast<BYTE>(len));
    return;
  }
  const std::size_t n = length_octets(len) - 1;
  out.push_back(static_cast<BYTE>(0x80 | n));
  for (std::size_t k = n; k-- > 0;) out.push_back(static_cast<BYTE>(len >> (8 * k)));
}

void put(std::vector<BYTE>& out, const BYTE* p, std::size_t n) {
  if (n) out.insert(out.end(), p, p + n);
}

// An encoding as its header octets followed by the caller's bytes, which
// every structure here ends with: the encoder sizes it without copying and
// writes it straight into the destination.
struct Encoding {
  std::vector<BYTE> head;
  const BYTE* tail = nullptr;
  std::size_t tail_len = 0;
  std::size_t size() const { return head.size() + tail_len; }
  void write(BYTE* out) const {
    if (!head.empty()) std::memcpy(out, head.data(), head.size());
    if (tail_len) std::memcpy(out + head.size(), tail, tail_len);
  }
};

Status encode_octet_string(const void* info, Encoding& e) {
  const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(info);
  if (blob->cbData && !blob->pbData) return kInvalidArg;
  if (blob->cbData > 0xFFFFFFFFu - 6) return CRYPT_E_ASN1_LARGE;
  put_header(e.head, 0x04, blob->cbData);
  e.tail = blob->pbData;
  e.tail_len = blob->cbData;
  return kOk;
}

Status encode_content_info(const void* info, Encoding& e) {
  const auto* ci = static_cast<const CRYPT_CONTENT_INFO*>(info);
  std::vector<BYTE> oid;
  if (Status s = oid_content(ci->pszObjId, oid); s != kOk) return s;
  const std::size_t n = ci->Content.cbData;
  if (n) {
    // The content goes in unchanged and must be exactly one element.
    if (!ci->Content.pbData) return kInvalidArg;
    std::size_t extent = 0;
    if (Status s = element_extent(ci->Content.pbData, n, extent); s != kOk) return s;
    if (extent != n) return CRYPT_E_ASN1_CORRUPT;
  }
  const std::size_t oid_tlv = 1 + length_octets(oid.size()) + oid.size();
  const std::size_t explicit_tlv = n ? 1 + length_octets(n) + n : 0;
  const std::size_t body = oid_tlv + explicit_tlv;
  if (body > 0xFFFFFFFFu - 6) return CRYPT_E_ASN1_LARGE;
  put_header(e.head, 0x30, body);
  put_header(e.head, 0x06, oid.size());
  put(e.head, oid.data(), oid.size());
  if (n) {
    put_header(e.head, 0xA0, n);
    e.tail = ci->Content.pbData;
    e.tail_len = n;
  }
  return kOk;
}

// ---- decoding into a block --------------------------------------------------

// What a decoder found, before it is laid out in the caller's block.
struct Decoded {
  std::string oid;                          // content info only
  std::vector<std::span<const BYTE>> data;  // the blob's pieces
  bool contiguous_in_input = false;         // one piece that no-copy may point to
};

Status decode_octet_string(const BYTE* p, std::size_t n, Decoded& d) {
  std::size_t used = 0;
  if (Status s = octet_pieces(p, n, 0, d.data, used); s != kOk) return s;
  d.contiguous_in_input = (p[0] & 0x20) == 0;
  return kOk;
}

Status decode_content_info(const BYTE* p, std::size_t n, Decoded& d) {
  Tlv t;
  if (Status s = read_tlv(p, n, t); s != kOk) return s;
  if (t.tag != 0x30) return CRYPT_E_ASN1_BADTAG;
  const BYTE* q = p + t.header_len;
  const BYTE* end = content_end(p, n, t);
  if (!more_children(q, end, t)) return t.indefinite && end - q < 2 ? CRYPT_E_ASN1_EOD : CRYPT_E_ASN1_CORRUPT;
  Tlv o;
  if (Status s = read_tlv(q, static_cast<std::size_t>(end - q), o); s != kOk) return s;
  if (o.tag != 0x06) return CRYPT_E_ASN1_BADTAG;
  if (o.indefinite) return CRYPT_E_ASN1_CORRUPT;
  if (Status s = zenq::crypt::oid_text(std::span<const BYTE>(q + o.header_len, o.content_len), d.oid); s != kOk) return s;
  q += o.header_len + o.content_len;
  d.contiguous_in_input = true;
  if (more_children(q, end, t)) {
    Tlv x;
    if (Status s = read_tlv(q, static_cast<std::size_t>(end - q), x); s != kOk) return s;
    if (x.tag != 0xA0) return CRYPT_E_ASN1_BADTAG;
    const BYTE* inner = q + x.header_len;
    const BYTE* inner_end = content_end(q, static_cast<std::size_t>(end - q), x);
    if (!more_children(inner, inner_end, x)) return CRYPT_E_ASN1_CORRUPT;  // [0] holds one element
    std::size_t extent = 0;
    if (Status s = element_extent(inner, static_cast<std::size_t>(inner_end - inner), extent); s != kOk) return s;
    d.data.emplace_back(inner, extent);
    std::size_t used = 0;
    if (Status s = close_element(q, inner + extent, inner_end, x, used); s != kOk) return s;
    q += used;
  }
  std::size_t used = 0;
  return close_element(p, q, end, t, used);
}

std::size_t data_size(const Decoded& d) {
  std::size_t n = 0;
  for (const auto& piece : d.data) n += piece.size();
  return n;
}

// Bytes of the block: the structure, the OID text and (unless the blob may
// point into the input) the blob's bytes.
std::size_t block_size(std::size_t head, const Decoded& d, bool content_info, bool no_copy) {
  std::size_t n = round_up(head);
  if (content_info) n += round_up(d.oid.size() + 1);
  if (!(no_copy && d.contiguous_in_input)) n += data_size(d);
  return n;
}

// Lays the decoded structure out in `block` (of block_size bytes).
void fill_block(BYTE* block, const Decoded& d, bool content_info, bool no_copy) {
  const std::size_t head = content_info ? sizeof(CRYPT_CONTENT_INFO) : sizeof(CRYPT_DATA_BLOB);
  BYTE* free_space = block + round_up(head);
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(data_size(d)), nullptr};
  LPSTR oid = nullptr;
  if (content_info) {
    oid = reinterpret_cast<LPSTR>(free_space);
    std::memcpy(oid, d.oid.c_str(), d.oid.size() + 1);
    free_space += round_up(d.oid.size() + 1);
  }
  if (blob.cbData) {
    if (no_copy && d.contiguous_in_input) {
      blob.pbData = const_cast<BYTE*>(d.data.front().data());
    } else {
      blob.pbData = free_space;
      for (const auto& piece : d.data) {
        std::memcpy(free_space, piece.data(), piece.size());
        free_space += piece.size();
      }
    }
  }
  if (content_info) {
    auto* ci = reinterpret_cast<CRYPT_CONTENT_INFO*>(block);
    ci->pszObjId = oid;
    ci->Content = blob;
  } else {
    *reinterpret_cast<CRYPT_DATA_BLOB*>(block) = blob;
  }
}

// The allocation routine of an encode or decode parameter block, when the
// caller gave one that reaches it.
template <class Para>
PFN_CRYPT_ALLOC para_alloc(const Para* para) {
  if (!para || para->cbSize < offsetof(Para, pfnFree)) return nullptr;
  return para->pfnAlloc;
}

template <class Para>
void* allocate(const Para* para, std::size_t n) {
  const PFN_CRYPT_ALLOC alloc = para_alloc(para);
  return alloc ? alloc(n) : LocalAlloc(LMEM_FIXED, n);
}

template <class Para>
void release(const Para* para, void* block) {
  if (!para_alloc(para)) {
    LocalFree(block);
  } else if (para->cbSize >= sizeof(Para) && para->pfnFree) {
    para->pfnFree(block);
  }
}

bool is_type(LPCSTR type, LPCSTR known) { return type == known; }

}  // namespace

BOOL CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo, DWORD dwFlags,
                         PCRYPT_ENCODE_PARA pEncodePara, void* pvEncoded, DWORD* pcbEncoded) {
  const bool alloc = (dwFlags & CRYPT_ENCODE_ALLOC_FLAG) != 0;
  if (alloc && pvEncoded) *static_cast<BYTE**>(pvEncoded) = nullptr;
  if (!has_asn_encoding(dwCertEncodingType)) return fail(kNoEncoder);
  if (!is_type(lpszStructType, X509_OCTET_STRING) && !is_type(lpszStructType, PKCS_CONTENT_INFO))
    return fail(CRYPT_E_BAD_ENCODE);
  if (!pvStructInfo || (!alloc && !pcbEncoded) || (alloc && !pvEncoded)) return fail(kInvalidArg);

  Encoding e;
  const Status s = is_type(lpszStructType, X509_OCTET_STRING) ? encode_octet_string(pvStructInfo, e)
                                                              : encode_content_info(pvStructInfo, e);
  if (s != kOk) return fail(s);
  const auto size = static_cast<DWORD>(e.size());

  if (alloc) {
    void* block = allocate(pEncodePara, e.size());
    if (!block) return fail(static_cast<DWORD>(E_OUTOFMEMORY));
    e.write(static_cast<BYTE*>(block));
    *static_cast<BYTE**>(pvEncoded) = static_cast<BYTE*>(block);
    if (pcbEncoded) *pcbEncoded = size;
    return TRUE;
  }
  if (!pvEncoded) {
    *pcbEncoded = size;
    return TRUE;
  }
  if (*pcbEncoded < size) {
    *pcbEncoded = size;
    return fail(ERROR_MORE_DATA);
  }
  e.write(static_cast<BYTE*>(pvEncoded));
  *pcbEncoded = size;
  return TRUE;
}

BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                         DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara, void* pvStructInfo, DWORD* pcbStructInfo) {
  const bool alloc = (dwFlags & CRYPT_DECODE_ALLOC_FLAG) != 0;
  const bool no_copy = (dwFlags & CRYPT_DECODE_NOCOPY_FLAG) != 0;
  if (alloc && pvStructInfo) *static_cast<void**>(pvStructInfo) = nullptr;
  if (!has_asn_encoding(dwCertEncodingType)) return fail(kNoEncoder);
  const bool content_info = is_type(lpszStructType, PKCS_CONTENT_INFO);
  if (!content_info && !is_type(lpszStructType, X509_OCTET_STRING)) return fail(CRYPT_E_BAD_ENCODE);
  if ((!pbEncoded && cbEncoded) || (!alloc && !pcbStructInfo) || (alloc && !pvStructInfo)) return fail(kInvalidArg);
  if (cbEncoded == 0) return fail(CRYPT_E_ASN1_EOD);

  Decoded d;
  const Status s = content_info ? decode_content_info(pbEncoded, cbEncoded, d)
                                : decode_octet_string(pbEncoded, cbEncoded, d);
  if (s != kOk) return fail(s);
  const std::size_t head = content_info ? sizeof(CRYPT_CONTENT_INFO) : sizeof(CRYPT_DATA_BLOB);
  const std::size_t needed = block_size(head, d, content_info, no_copy);
  if (needed > 0xFFFFFFFFu) return fail(CRYPT_E_ASN1_LARGE);

  if (alloc) {
    void* block = allocate(pDecodePara, needed);
    if (!block) return fail(static_cast<DWORD>(E_OUTOFMEMORY));
    if (reinterpret_cast<std::uintptr_t>(block) % kAlign != 0) {
      release(pDecodePara, block);
      return fail(kInvalidArg);
    }
    fill_block(static_cast<BYTE*>(block), d, content_info, no_copy);
    *static_cast<void**>(pvStructInfo) = block;
    if (pcbStructInfo) *pcbStructInfo = static_cast<DWORD>(needed);
    return TRUE;
  }
  if (!pvStructInfo) {
    *pcbStructInfo = static_cast<DWORD>(needed);
    return TRUE;
  }
  if (*pcbStructInfo < needed) {
    *pcbStructInfo = static_cast<DWORD>(needed);
    return fail(ERROR_MORE_DATA);
  }
  if (reinterpret_cast<std::uintptr_t>(pvStructInfo) % kAlign != 0) return fail(kInvalidArg);
  fill_block(static_cast<BYTE*>(pvStructInfo), d, content_info, no_copy);
  *pcbStructInfo = static_cast<DWORD>(needed);
  return TRUE;
}
