// Table-driven decoder of PKCS#7 SignedData into one SignedInfo block.
//
// The decoder runs twice over the input with the same code: first with no
// output block, only adding up the sizes of the pieces it would place, then
// into a block of that size. Every piece (the SignedInfo itself, each array,
// each OID text, each copied byte string) is taken from the block in turn and
// rounded up to the pointer alignment, so both runs account for exactly the
// same bytes.
#include "asn1/decode.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "asn1/der.h"
#include "platform/memory.h"

namespace zenq::asn1 {
namespace {

constexpr std::size_t kAlign = alignof(void*) < 4 ? 4 : alignof(void*);
static_assert(kAlign % 4 == 0, "pieces are rounded to a multiple of 4 bytes");
// The size of a block is reported in 32 bits.
constexpr std::size_t kMaxBlock = std::numeric_limits<DWORD>::max();

// The output block: sized when base is null, filled otherwise.
class Arena {
 public:
  Arena(BYTE* base, std::size_t cap) : base_(base), cap_(cap) {}

  bool filling() const { return base_ != nullptr; }
  std::size_t used() const { return used_; }

  // Reserves n bytes, rounded up to kAlign. When filling, `out` receives the
  // storage, zeroed when `zero` is set (the rounding bytes are always zeroed).
  Status take(std::size_t n, bool zero, BYTE*& out) {
    out = nullptr;
    if (n > kMaxBlock) return CRYPT_E_ASN1_LARGE;
    const std::size_t r = (n + kAlign - 1) & ~(kAlign - 1);
    if (r > kMaxBlock - used_) return CRYPT_E_ASN1_LARGE;
    if (base_) {
      // Both runs see the same input and take the same pieces; the check
      // keeps the block safe even if the input changed between them.
      if (r > cap_ - used_) return CRYPT_E_ASN1_INTERNAL;
      out = base_ + used_;
      if (zero) {
        std::memset(out, 0, r);
      } else if (r > n) {
        std::memset(out + n, 0, r - n);
      }
    }
    used_ += r;
    return kOk;
  }

 private:
  BYTE* base_;
  std::size_t cap_;
  std::size_t used_ = 0;
};

struct Ctx {
  Arena arena;
  bool no_copy;
};

// Decodes the element at p (at most `avail` bytes) into `field`, which is
// null while sizing; `consumed` receives the element's full extent.
using DecodeFn = Status (*)(Ctx& ctx, const BYTE* p, std::size_t avail, BYTE* field,
                             std::size_t& consumed);

#define ZQ_TRY(expr)                  \
  do {                                \
    const Status hr_ = (expr);       \
    if (hr_ != kOk) return hr_;       \
  } while (0)

template <class T>
void store(BYTE* field, const T& value) {
  std::memcpy(field, &value, sizeof value);
}

void store_blob(BYTE* field, std::size_t n, BYTE* bytes) {
  const CRYPT_DATA_BLOB blob{static_cast<DWORD>(n), n ? bytes : nullptr};
  store(field, blob);
}

// A byte string of the input as a blob: copied into the block, or pointing
// into the input in no-copy mode.
Status put_bytes(Ctx& ctx, const BYTE* src, std::size_t n, BYTE* field) {
  if (n > kMaxBlock) return CRYPT_E_ASN1_LARGE;
  if (ctx.no_copy) {
    if (field) store_blob(field, n, const_cast<BYTE*>(src));
    return kOk;
  }
  BYTE* dst;
  ZQ_TRY(ctx.arena.take(n, false, dst));
  if (field) {
    if (n) std::memcpy(dst, src, n);
    store_blob(field, n, dst);
  }
  return kOk;
}

// ---- primitives -----------------------------------------------------------

// Any element, kept whole (header included).
Status decode_element(Ctx& ctx, const BYTE* p, std::size_t avail, BYTE* field,
                       std::size_t& consumed) {
  ZQ_TRY(element_extent(p, avail, consumed));
  return put_bytes(ctx, p, consumed, field);
}

// OCTET STRING: its content bytes.
Status decode_octets(Ctx& ctx, const BYTE* p, std::size_t avail, BYTE* field,
                      std::size_t& consumed) {
  Header h;
  ZQ_TRY(read_definite_header(p, avail, h));
  consumed = h.header_len + h.content_len;
  return put_bytes(ctx, p + h.header_len, h.content_len, field);
}

// INTEGER into a 32-bit field, sign-extended from the top bit of its content.
Status decode_int32(Ctx&, const BYTE* p, std::size_t avail, BYTE* field, std::size_t& consumed) {
  Header h;
  ZQ_TRY(read_definite_header(p, avail, h));
  if (h.content_len == 0) return CRYPT_E_ASN1_CORRUPT;
  if (h.content_len > 4) return CRYPT_E_ASN1_LARGE;
  const BYTE* c = p + h.header_len;
  std::uint32_t v = (c[0] & 0x80) ? 0xFFFFFFFFu : 0u;
  for (std::size_t i = 0; i < h.content_len; ++i) v = (v << 8) | c[i];
  consumed = h.header_len + h.content_len;
  if (field) store(field, v);
  return kOk;
}

// INTEGER of any tag as its content bytes reversed (least significant first),
// the platform's form of a serial number. An empty one is corrupt.
Status decode_serial(Ctx& ctx, const BYTE* p, std::size_t avail, BYTE* field,
                      std::size_t& consumed) {
  Header h;
  ZQ_TRY(read_definite_header(p, avail, h));
  if (h.content_len == 0) return CRYPT_E_ASN1_CORRUPT;
  consumed = h.header_len + h.content_len;
  BYTE* dst;
  ZQ_TRY(ctx.arena.take(h.content_len, false, dst));
  if (field) {
    const BYTE* c = p + h.header_len;
    for (std::size_t i = 0; i < h.content_len; ++i) dst[i] = c[h.content_len - 1 - i];
    store_blob(field, h.content_len, dst);
  }
  return kOk;
}

// OBJECT IDENTIFIER as dotted text placed in the block; the field receives
// the pointer to it.
Status decode_oid(Ctx& ctx, const BYTE* p, std::size_t avail, BYTE* field, std::size_t& consumed) {
  Header h;
  ZQ_TRY(read_definite_header(p, avail, h));
  const BYTE* c = p + h.header_len;
  std::size_t len;
  ZQ_TRY(oid_text(c, h.content_len, nullptr, len));
  consumed = h.header_len + h.content_len;
  BYTE* dst;
  ZQ_TRY(ctx.arena.take(len + 1, false, dst));
  if (field) {
    char* text = reinterpret_cast<char*>(dst);
    ZQ_TRY(oid_text(c, h.content_len, text, len));
    store(field, text);
  }
  return kOk;
}

// ---- sequences ------------------------------------------------------------

struct SeqItem {
  BYTE tag;             // expected first identifier byte; 0 accepts any
  std::size_t offset;   // of the result within the structure being filled
  DecodeFn decode;      // null: the element is stepped over
  bool optional;
};

struct SeqTable {
  const SeqItem* items;
  std::size_t count;
};

template <std::size_t N>
constexpr SeqTable table(const SeqItem (&items)[N]) {
  return SeqTable{items, N};
}

// A SEQUENCE (tag 0x30) decoded item by item; `base` is the structure the
// item offsets refer to (null while sizing). Optional items whose tag does
// not match are skipped and stay zero.
Status decode_sequence(Ctx& ctx, const SeqTable& t, const BYTE* p, std::size_t avail, BYTE* base,
                        std::size_t& consumed) {
  Header h;
  ZQ_TRY(read_header(p, avail, h));
  if (h.tag != 0x30) return CRYPT_E_ASN1_BADTAG;
  const BYTE* q = p + h.header_len;
  const BYTE* end = h.indefinite ? p + avail : q + h.content_len;
  for (std::size_t k = 0; k < t.count; ++k) {
    const SeqItem& item = t.items[k];
    const std::size_t left = static_cast<std::size_t>(end - q);
    if (left == 0 || (h.indefinite && q[0] == 0)) {
      // Content exhausted (or an end-of-contents marker reached).
      if (item.optional) continue;
      return h.indefinite && left < 2 ? CRYPT_E_ASN1_EOD : CRYPT_E_ASN1_CORRUPT;
    }
    if (item.tag != 0 && q[0] != item.tag) {
      if (item.optional) continue;
      return CRYPT_E_ASN1_BADTAG;
    }
    std::size_t used;
    if (item.decode) {
      ZQ_TRY(item.decode(ctx, q, left, base ? base + item.offset : nullptr, used));
    } else {
      ZQ_TRY(element_extent(q, left, used));
    }
    q += used;
  }
  if (!h.indefinite) {
    if (q != end) return CRYPT_E_ASN1_CORRUPT;
    consumed = h.header_len + h.content_len;
    return kOk;
  }
  const std::size_t left = static_cast<std::size_t>(end - q);
  if (left < 2) return CRYPT_E_ASN1_EOD;
  if (q[0] != 0 || q[1] != 0) return CRYPT_E_ASN1_CORRUPT;
  consumed = static_cast<std::size_t>(q + 2 - p);
  return kOk;
}

template <const SeqTable& T>
Status sequence(Ctx& ctx, const BYTE* p, std::size_t avail, BYTE* field, std::size_t& consumed) {
  return decode_sequence(ctx, T, p, avail, field, consumed);
}

// [0] EXPLICIT around one element, definite or indefinite: the inner element
// kept whole.
Status decode_explicit(Ctx& ctx, const BYTE* p, std::size_t avail, BYTE* field,
                        std::size_t& consumed) {
  Header h;
  ZQ_TRY(read_header(p, avail, h));
  const BYTE* q = p + h.header_len;
  const BYTE* end = h.indefinite ? p + avail : q + h.content_len;
  std::size_t left = static_cast<std::size_t>(end - q);
  if (left == 0) return h.indefinite ? CRYPT_E_ASN1_EOD : CRYPT_E_ASN1_CORRUPT;
  if (h.indefinite && q[0] == 0) return left < 2 ? CRYPT_E_ASN1_EOD : CRYPT_E_ASN1_CORRUPT;
  std::size_t used;
  ZQ_TRY(decode_element(ctx, q, left, field, used));
  q += used;
  left -= used;
  if (!h.indefinite) {
    if (left != 0) return CRYPT_E_ASN1_CORRUPT;
    consumed = h.header_len + h.content_len;
    return kOk;
  }
  if (left < 2) return CRYPT_E_ASN1_EOD;
  if (q[0] != 0 || q[1] != 0) return CRYPT_E_ASN1_CORRUPT;
  consumed = static_cast<std::size_t>(q + 2 - p);
  return kOk;
}

// ---- arrays ---------------------------------------------------------------

// SET OF or a tagged list of like elements. The field it fills is a 32-bit
// count with the pointer to the element array after it.
struct ArraySpec {
  BYTE tag;  // 0 accepts any
  std::size_t elem_size;
  DecodeFn elem;
  std::size_t items_offset;  // of the array pointer, from the count
};

Status decode_array(Ctx& ctx, const ArraySpec& spec, const BYTE* p, std::size_t avail, BYTE* field,
                     std::size_t& consumed) {
  Header h;
  ZQ_TRY(read_header(p, avail, h));
  if (spec.tag != 0 && h.tag != spec.tag) return CRYPT_E_ASN1_BADTAG;
  const BYTE* begin = p + h.header_len;
  const BYTE* end = h.indefinite ? p + avail : begin + h.content_len;

  // Steps to the next element: false at the end of the content (for an
  // indefinite length, at its end-of-contents marker).
  auto more = [&](const BYTE* q, Status& hr) {
    hr = kOk;
    const std::size_t left = static_cast<std::size_t>(end - q);
    if (!h.indefinite) return left != 0;
    if (left < 2) {
      hr = CRYPT_E_ASN1_EOD;
      return false;
    }
    if (q[0] == 0) {
      if (q[1] != 0) hr = CRYPT_E_ASN1_CORRUPT;
      return false;
    }
    return true;
  };

  Status hr;
  const BYTE* q = begin;
  std::size_t count = 0;
  BYTE* items = nullptr;
  if (!ctx.arena.filling()) {
    // Sizing: each element's own pieces, then the array itself.
    while (more(q, hr)) {
      std::size_t used;
      ZQ_TRY(spec.elem(ctx, q, static_cast<std::size_t>(end - q), nullptr, used));
      q += used;
      ++count;
    }
    ZQ_TRY(hr);
    if (count > kMaxBlock / spec.elem_size) return CRYPT_E_ASN1_LARGE;
    ZQ_TRY(ctx.arena.take(count * spec.elem_size, true, items));
  } else {
    // Filling: count the elements, place the array, then decode each into
    // its slot; their own pieces follow the array.
    while (more(q, hr)) {
      std::size_t used;
      ZQ_TRY(element_extent(q, static_cast<std::size_t>(end - q), used));
      q += used;
      ++count;
    }
    ZQ_TRY(hr);
    if (count > kMaxBlock / spec.elem_size) return CRYPT_E_ASN1_LARGE;
    ZQ_TRY(ctx.arena.take(count * spec.elem_size, true, items));
    q = begin;
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t used;
      ZQ_TRY(spec.elem(ctx, q, static_cast<std::size_t>(end - q), items + i * spec.elem_size, used));
      q += used;
    }
    if (field) {
      store(field, static_cast<DWORD>(count));
      store(field + spec.items_offset, count ? static_cast<void*>(items) : nullptr);
    }
  }
  consumed = h.indefinite ? static_cast<std::size_t>(q + 2 - p) : h.header_len + h.content_len;
  return kOk;
}

template <const ArraySpec& S>
Status array(Ctx& ctx, const BYTE* p, std::size_t avail, BYTE* field, std::size_t& consumed) {
  return decode_array(ctx, S, p, avail, field, consumed);
}

// ---- the PKCS#7 tables ----------------------------------------------------

// Where each array's pointer lies from its count.
constexpr std::size_t kValuesOffset = offsetof(CRYPT_ATTRIBUTE, rgValue) - offsetof(CRYPT_ATTRIBUTE, cValue);
constexpr std::size_t kAttrsOffset = offsetof(CRYPT_ATTRIBUTES, rgAttr) - offsetof(CRYPT_ATTRIBUTES, cAttr);
constexpr std::size_t kCertsOffset = offsetof(SignedInfo, certs) - offsetof(SignedInfo, cert_count);
constexpr std::size_t kCrlsOffset = offsetof(SignedInfo, crls) - offsetof(SignedInfo, crl_count);
constexpr std::size_t kSignersOffset = offsetof(SignedInfo, signers) - offsetof(SignedInfo, signer_count);

constexpr ArraySpec kAttrValues{0x31, sizeof(CRYPT_ATTR_BLOB), decode_element, kValuesOffset};

constexpr SeqItem kAttributeItems[] = {
    {0x06, offsetof(CRYPT_ATTRIBUTE, pszObjId), decode_oid, false},
    {0x31, offsetof(CRYPT_ATTRIBUTE, cValue), array<kAttrValues>, false},
};
constexpr SeqTable kAttribute = table(kAttributeItems);

constexpr ArraySpec kAuthAttrs{0xA0, sizeof(CRYPT_ATTRIBUTE), sequence<kAttribute>, kAttrsOffset};
constexpr ArraySpec kUnauthAttrs{0xA1, sizeof(CRYPT_ATTRIBUTE), sequence<kAttribute>, kAttrsOffset};

constexpr SeqItem kAlgorithmItems[] = {
    {0x06, offsetof(CRYPT_ALGORITHM_IDENTIFIER, pszObjId), decode_oid, false},
    {0, offsetof(CRYPT_ALGORITHM_IDENTIFIER, Parameters), decode_element, true},
};
constexpr SeqTable kAlgorithm = table(kAlgorithmItems);

// IssuerAndSerialNumber fills two fields of the SignerInfo itself.
constexpr SeqItem kIssuerSerialItems[] = {
    {0, offsetof(CMSG_SIGNER_INFO, Issuer), decode_element, false},
    {0, offsetof(CMSG_SIGNER_INFO, SerialNumber), decode_serial, false},
};
constexpr SeqTable kIssuerSerial = table(kIssuerSerialItems);

constexpr SeqItem kSignerItems[] = {
    {0x02, offsetof(CMSG_SIGNER_INFO, dwVersion), decode_int32, false},
    {0x30, 0, sequence<kIssuerSerial>, false},
    {0x30, offsetof(CMSG_SIGNER_INFO, HashAlgorithm), sequence<kAlgorithm>, false},
    {0xA0, offsetof(CMSG_SIGNER_INFO, AuthAttrs), array<kAuthAttrs>, true},
    {0x30, offsetof(CMSG_SIGNER_INFO, HashEncryptionAlgorithm), sequence<kAlgorithm>, false},
    {0x04, offsetof(CMSG_SIGNER_INFO, EncryptedHash), decode_octets, false},
    {0xA1, offsetof(CMSG_SIGNER_INFO, UnauthAttrs), array<kUnauthAttrs>, true},
};
constexpr SeqTable kSigner = table(kSignerItems);

constexpr SeqItem kContentInfoItems[] = {
    {0x06, offsetof(CRYPT_CONTENT_INFO, pszObjId), decode_oid, false},
    {0xA0, offsetof(CRYPT_CONTENT_INFO, Content), decode_explicit, true},
};
constexpr SeqTable kContentInfo = table(kContentInfoItems);

constexpr ArraySpec kCerts{0xA0, sizeof(CRYPT_DER_BLOB), decode_element, kCertsOffset};
constexpr ArraySpec kCrls{0xA1, sizeof(CRYPT_DER_BLOB), decode_element, kCrlsOffset};
constexpr ArraySpec kSigners{0x31, sizeof(CMSG_SIGNER_INFO), sequence<kSigner>, kSignersOffset};

constexpr SeqItem kSignedDataItems[] = {
    {0x02, offsetof(SignedInfo, version), decode_int32, false},
    // The digest algorithms are not kept: each signer names its own.
    {0x31, 0, nullptr, true},
    {0x30, offsetof(SignedInfo, content), sequence<kContentInfo>, false},
    {0xA0, offsetof(SignedInfo, cert_count), array<kCerts>, true},
    {0xA1, offsetof(SignedInfo, crl_count), array<kCrls>, true},
    {0x31, offsetof(SignedInfo, signer_count), array<kSigners>, true},
};
constexpr SeqTable kSignedData = table(kSignedDataItems);

// One run over the input: sizing when block is null, filling otherwise.
Status run(const BYTE* data, std::size_t len, bool no_copy, BYTE* block, std::size_t cap,
            std::size_t& needed) {
  Ctx ctx{Arena(block, cap), no_copy};
  BYTE* info;
  ZQ_TRY(ctx.arena.take(sizeof(SignedInfo), true, info));
  std::size_t consumed;
  ZQ_TRY(decode_sequence(ctx, kSignedData, data, len, info, consumed));
  needed = ctx.arena.used();
  return kOk;
}

BOOL fail(Status hr) {
  SetLastError(hr);
  return FALSE;
}

}  // namespace
}  // namespace zenq::asn1

BOOL DecodeSignedInfo(const BYTE* data, DWORD len, DWORD flags,
                      const CRYPT_DECODE_PARA* decode_para, void* out, DWORD* out_len) {
  using namespace zenq::asn1;
  const bool allocate = (flags & CRYPT_DECODE_ALLOC_FLAG) != 0;
  const bool no_copy = (flags & CRYPT_DECODE_NOCOPY_FLAG) != 0;
  if ((!data && len) || (!out_len && !allocate) || (allocate && !out)) return fail(kInvalidArg);
  if (allocate) *static_cast<void**>(out) = nullptr;

  std::size_t needed = 0;
  Status hr = run(data, len, no_copy, nullptr, 0, needed);
  if (hr != kOk) return fail(hr);

  if (!allocate) {
    if (!out) {
      *out_len = static_cast<DWORD>(needed);
      return TRUE;
    }
    if (*out_len < needed) {
      *out_len = static_cast<DWORD>(needed);
      return fail(ERROR_MORE_DATA);
    }
    if (reinterpret_cast<std::uintptr_t>(out) % alignof(SignedInfo) != 0) return fail(kInvalidArg);
    std::size_t filled = 0;
    hr = run(data, len, no_copy, static_cast<BYTE*>(out), needed, filled);
    if (hr != kOk) return fail(hr);
    *out_len = static_cast<DWORD>(filled);
    return TRUE;
  }

  // Allocate mode: the caller's routine when it gave one, else local memory.
  const bool own_alloc = decode_para && decode_para->cbSize >= offsetof(CRYPT_DECODE_PARA, pfnFree) &&
                         decode_para->pfnAlloc;
  auto release = [&](void* block) {
    if (!own_alloc) {
      LocalFree(block);
    } else if (decode_para->cbSize >= sizeof(CRYPT_DECODE_PARA) && decode_para->pfnFree) {
      decode_para->pfnFree(block);
    }
  };
  void* block = own_alloc ? decode_para->pfnAlloc(needed) : LocalAlloc(LMEM_FIXED, needed);
  if (!block) return fail(ERROR_NOT_ENOUGH_MEMORY);
  if (reinterpret_cast<std::uintptr_t>(block) % alignof(SignedInfo) != 0) {
    release(block);
    return fail(kInvalidArg);
  }
  std::size_t filled = 0;
  hr = run(data, len, no_copy, static_cast<BYTE*>(block), needed, filled);
  if (hr != kOk) {
    release(block);
    return fail(hr);
  }
  *static_cast<void**>(out) = block;
  if (out_len) *out_len = static_cast<DWORD>(filled);
  return TRUE;
}
