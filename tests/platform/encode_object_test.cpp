// The structure encoder and decoder for ContentInfo and OCTET STRING: the
// size protocol and allocation, DER written, BER read, OIDs of any arc size
// (checked against OpenSSL's own object encoding), and hostile input.
#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypt/der_reader.h"
#include "platform/crypt/msg.h"
#include "platform/memory.h"

namespace {

using Bytes = std::vector<BYTE>;
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Runs the two-call protocol: a null buffer asks for the size, then the same call fills a buffer
// of just that size and must report the same length again. An empty result means the size query
// failed, since even an empty element encodes to two octets. *error is written only in that case,
// so callers set it beforehand.
Bytes encode(LPCSTR type, const void* info, DWORD* error = nullptr) {
  DWORD n = 0;
  if (!CryptEncodeObjectEx(kEnc, type, info, 0, nullptr, nullptr, &n)) {
    if (error) *error = GetLastError();
    return {};
  }
  Bytes out(n);
  EXPECT_TRUE(CryptEncodeObjectEx(kEnc, type, info, 0, nullptr, out.data(), &n));
  EXPECT_EQ(n, out.size());
  return out;
}

// The content is passed as ready-made encoded bytes, not as a value to encode. An empty vector
// gives cbData 0, which stands for a ContentInfo without content. The casts are needed because the
// structure's pointers are not const.
Bytes encode_content_info(const char* oid, const Bytes& content, DWORD* error = nullptr) {
  CRYPT_CONTENT_INFO ci{const_cast<LPSTR>(oid), {static_cast<DWORD>(content.size()),
                                                 const_cast<BYTE*>(content.data())}};
  return encode(PKCS_CONTENT_INFO, &ci, error);
}

// A decoded block sized by the size query.
struct Decoded {
  // 64-bit words rather than bytes, so that the structure at the front of the block is aligned for
  // its pointers. Those pointers may lead into this same block: moving a Decoded keeps them valid,
  // copying one would leave them pointing into the source.
  std::vector<std::uint64_t> mem;
  DWORD error = 0;
  bool ok = false;
  // Usable only when ok is true and the type matches the one decoded; after a failed size query
  // mem is empty.
  const CRYPT_CONTENT_INFO& ci() const { return *reinterpret_cast<const CRYPT_CONTENT_INFO*>(mem.data()); }
  const CRYPT_DATA_BLOB& blob() const { return *reinterpret_cast<const CRYPT_DATA_BLOB*>(mem.data()); }
};

// Asks for the size, then decodes into a block of that size. error is set only when the size query
// fails. With CRYPT_DECODE_NOCOPY_FLAG the result may point into der, so der must then outlive the
// returned Decoded.
Decoded decode(LPCSTR type, const Bytes& der, DWORD flags = 0) {
  Decoded d;
  DWORD n = 0;
  if (!CryptDecodeObjectEx(kEnc, type, der.data(), static_cast<DWORD>(der.size()), flags, nullptr, nullptr, &n)) {
    d.error = GetLastError();
    return d;
  }
  // Rounds up to whole words: 17 bytes become (17 + 7) / 8 = 3 words, or 24 bytes. The call below
  // is still told the exact size n.
  d.mem.resize((n + 7) / 8);
  DWORD m = n;
  d.ok = CryptDecodeObjectEx(kEnc, type, der.data(), static_cast<DWORD>(der.size()), flags, nullptr, d.mem.data(), &m);
  EXPECT_EQ(m, n);
  return d;
}

Bytes blob_bytes(const CRYPT_DATA_BLOB& b) { return Bytes(b.pbData, b.pbData + b.cbData); }

// OpenSSL's DER of the OID's content octets.
Bytes openssl_oid(const char* text) {
  // The 1 restricts the text to dotted numbers, so a registered object name is not looked up.
  ASN1_OBJECT* obj = OBJ_txt2obj(text, 1);
  if (!obj) return {};
  Bytes out(OBJ_get0_data(obj), OBJ_get0_data(obj) + OBJ_length(obj));
  // Freed only after the copy, as the data pointer belongs to the object.
  ASN1_OBJECT_free(obj);
  return out;
}

TEST(EncodeObject, OctetStringIsDerWithDefiniteLengthsOfEveryForm) {
  // The lengths sit on both sides of each change of form: 127 is written as 7F, 128 as 81 80, 255
  // as 81 FF, 256 as 82 01 00 and 70000 as 83 01 11 70.
  for (std::size_t len : {0u, 1u, 127u, 128u, 255u, 256u, 70000u}) {
    SCOPED_TRACE(len);
    Bytes data(len, 0x5A);
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(len), data.data()};
    const Bytes der = encode(X509_OCTET_STRING, &blob);
    ASSERT_FALSE(der.empty());
    const unsigned char* p = der.data();
    ASN1_OCTET_STRING* os = d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(os, nullptr);
    // d2i moves p past what it read, so equality here proves that no byte follows the element.
    EXPECT_EQ(p, der.data() + der.size());
    EXPECT_EQ(static_cast<std::size_t>(ASN1_STRING_length(os)), len);
    ASN1_OCTET_STRING_free(os);
    const Decoded d = decode(X509_OCTET_STRING, der);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(blob_bytes(d.blob()), data);
  }
  // The empty message of an attached signature.
  CRYPT_DATA_BLOB empty{0, nullptr};
  // A null pointer is accepted with length 0; with a length above 0 it is refused, as the dangling
  // blob in a later test shows.
  EXPECT_EQ(encode(X509_OCTET_STRING, &empty), (Bytes{0x04, 0x00}));
}

TEST(EncodeObject, ContentInfoWrapsTheContentUnchanged) {
  const Bytes inner = {0x30, 0x03, 0x02, 0x01, 0x01};
  const Bytes der = encode_content_info("1.2.840.113549.1.7.2", inner);
  // The outer length 0x12 is 18: 11 octets for the OID element (06 09 and nine) plus 7 for the [0]
  // wrapper (A0 05 and the five inner octets).
  const Bytes expected = {0x30, 0x12, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02,
                          0xA0, 0x05, 0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(der, expected);
  for (DWORD flags : {DWORD{0}, CRYPT_DECODE_NOCOPY_FLAG}) {
    const Decoded d = decode(PKCS_CONTENT_INFO, der, flags);
    ASSERT_TRUE(d.ok);
    EXPECT_STREQ(d.ci().pszObjId, "1.2.840.113549.1.7.2");
    EXPECT_EQ(blob_bytes(d.ci().Content), inner);
    // No-copy points into the input; copy mode into the block.
    const bool in_input = d.ci().Content.pbData == der.data() + 15;
    // The content starts at offset 15: 2 octets of SEQUENCE header, 11 of OID and 2 of [0] header.
    // The comparison must hold in both directions, so a copy in no-copy mode fails as much as a
    // pointer into the input in copy mode.
    EXPECT_EQ(in_input, flags == CRYPT_DECODE_NOCOPY_FLAG);
  }
  // Without content: the OID alone.
  const Bytes bare = encode_content_info("1.2.840.113549.1.7.1", {});
  EXPECT_EQ(bare, (Bytes{0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01}));
  const Decoded d = decode(PKCS_CONTENT_INFO, bare);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.ci().Content.cbData, 0u);
}

TEST(EncodeObject, ObjectIdentifiersOfAnyArcSizeAgreeWithOpenSsl) {
  // The first two arcs share one subidentifier, 40 times the first plus the second: 2.999 gives
  // 1079, written 88 37. Arcs of 2^64 and more cannot pass through a 64-bit integer on the way in
  // or out.
  const char* oids[] = {
      "1.2.840.113549.1.7.2",
      "1.2.156.10197.1.401",
      "0.39",
      "1.39.4294967295",
      "2.999.1",
      "2.25.4294967296",
      "2.25.329800735698586629295641978511506172918",  // a UUID arc, 128 bits
      "2.340282366920938463463374607431768211535.7",     // first subidentifier beyond 128 bits
      "1.2.18446744073709551615.18446744073709551616",
  };
  for (const char* oid : oids) {
    SCOPED_TRACE(oid);
    const Bytes der = encode_content_info(oid, {});
    ASSERT_FALSE(der.empty());
    const Bytes ossl = openssl_oid(oid);
    ASSERT_FALSE(ossl.empty());
    ASSERT_GE(der.size(), 4u);
    // Skips the SEQUENCE and OID headers, two octets each. This holds only while both lengths stay
    // below 128, as they do for these identifiers.
    EXPECT_EQ(Bytes(der.begin() + 4, der.end()), ossl) << "content octets differ from OpenSSL's";
    const Decoded d = decode(PKCS_CONTENT_INFO, der);
    ASSERT_TRUE(d.ok);
    EXPECT_STREQ(d.ci().pszObjId, oid);
  }
}

TEST(EncodeObject, InvalidObjectIdentifierTextsAreRefused) {
  // Under the roots 0 and 1 the second arc ends at 39, because 1.40 would give 80, the same
  // subidentifier as 2.0. Empty arcs, leading zeros and anything but digits are refused too.
  for (const char* oid : {"", "1", "3.1", "1.40", "0.40", "1..2", "1.2.", ".1.2", "1.02", "1.2.x", "01.2",
                          "1.2.-3"}) {
    SCOPED_TRACE(oid);
    DWORD error = 0;
    EXPECT_TRUE(encode_content_info(oid, {}, &error).empty());
    EXPECT_EQ(error, static_cast<DWORD>(E_INVALIDARG));
  }
  CRYPT_CONTENT_INFO null_oid{nullptr, {0, nullptr}};
  DWORD n = 0;
  EXPECT_FALSE(CryptEncodeObjectEx(kEnc, PKCS_CONTENT_INFO, &null_oid, 0, nullptr, nullptr, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
}

TEST(EncodeObject, ContentMustBeExactlyOneElement) {
  // The encoder does not build the content, but it does check that the bytes are one complete
  // element. The first case announces two octets and brings one; the last lacks its 00 00 end
  // marker.
  const struct {
    Bytes content;
    DWORD error;
  } cases[] = {
      {{0x04, 0x02, 0x01}, CRYPT_E_ASN1_EOD},                   // cut short
      {{0x04, 0x01, 0x01, 0x00}, CRYPT_E_ASN1_CORRUPT},         // trailing byte
      {{0x24, 0x80, 0x04, 0x01, 0x01}, CRYPT_E_ASN1_EOD},       // open indefinite element
  };
  for (const auto& c : cases) {
    DWORD error = 0;
    EXPECT_TRUE(encode_content_info("1.2.3", c.content, &error).empty());
    EXPECT_EQ(error, c.error);
  }
  // A complete BER element goes in unchanged.
  const Bytes ber = {0x24, 0x80, 0x04, 0x01, 0x01, 0x00, 0x00};
  const Bytes der = encode_content_info("1.2.3", ber);
  ASSERT_FALSE(der.empty());
  // The indefinite form survives as it was given: the last seven octets are the input, not a DER
  // rewrite of it.
  EXPECT_EQ(Bytes(der.end() - 7, der.end()), ber);
}

TEST(EncodeObject, SizeProtocolAndAllocation) {
  const BYTE data[] = {1, 2, 3};
  CRYPT_DATA_BLOB blob{3, const_cast<BYTE*>(data)};
  DWORD n = 0;
  ASSERT_TRUE(CryptEncodeObjectEx(kEnc, X509_OCTET_STRING, &blob, 0, nullptr, nullptr, &n));
  // Two octets of header and three of data.
  EXPECT_EQ(n, 5u);
  BYTE small[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  DWORD short_len = 4;
  // Four bytes are one too few. The call must leave the buffer alone and report the full size, so
  // that the caller can retry with it.
  EXPECT_FALSE(CryptEncodeObjectEx(kEnc, X509_OCTET_STRING, &blob, 0, nullptr, small, &short_len));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(short_len, 5u);
  EXPECT_EQ(small[0], 0xEE);  // nothing written

  BYTE* allocated = nullptr;
  DWORD got = 0;
  // With the allocation flag the output argument is the address of a pointer, not a buffer.
  // Without an allocator the block is released with LocalFree.
  ASSERT_TRUE(CryptEncodeObjectEx(kEnc, X509_OCTET_STRING, &blob, CRYPT_ENCODE_ALLOC_FLAG, nullptr, &allocated, &got));
  EXPECT_EQ(Bytes(allocated, allocated + got), (Bytes{0x04, 0x03, 1, 2, 3}));
  LocalFree(allocated);

  // The caller's allocator.
  static int allocs = 0;
  // The counters are static because only lambdas without captures convert to the plain function
  // pointers the structure takes.
  static int frees = 0;
  CRYPT_ENCODE_PARA ep{sizeof(CRYPT_ENCODE_PARA), [](std::size_t s) { ++allocs; return std::malloc(s); },
                       [](void* p) { ++frees; std::free(p); }};
  ASSERT_TRUE(CryptEncodeObjectEx(kEnc, X509_OCTET_STRING, &blob, CRYPT_ENCODE_ALLOC_FLAG, &ep, &allocated, &got));
  EXPECT_EQ(allocs, 1);
  // Released with std::free, the counterpart of the allocator given; calling it directly leaves
  // frees untouched.
  std::free(allocated);

  const Bytes der = {0x04, 0x03, 1, 2, 3};
  CRYPT_DECODE_PARA dp{sizeof(CRYPT_DECODE_PARA), ep.pfnAlloc, ep.pfnFree};
  CRYPT_DATA_BLOB* decoded = nullptr;
  ASSERT_TRUE(CryptDecodeObjectEx(kEnc, X509_OCTET_STRING, der.data(), 5, CRYPT_DECODE_ALLOC_FLAG, &dp, &decoded,
                                  &got));
  // One more allocation for the whole result: the blob structure and its bytes share a block, so a
  // single free releases both.
  EXPECT_EQ(allocs, 2);
  EXPECT_EQ(blob_bytes(*decoded), (Bytes{1, 2, 3}));
  std::free(decoded);
  // The size argument may be null when the callee allocates.
  ASSERT_TRUE(CryptDecodeObjectEx(kEnc, X509_OCTET_STRING, der.data(), 5, CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded,
                                  nullptr));
  EXPECT_EQ(blob_bytes(*decoded), (Bytes{1, 2, 3}));
  LocalFree(decoded);

  // A short decode buffer: ERROR_MORE_DATA and the size.
  DWORD need = 0;
  ASSERT_TRUE(CryptDecodeObjectEx(kEnc, X509_OCTET_STRING, der.data(), 5, 0, nullptr, nullptr, &need));
  // need / 8 + 1 words always hold at least need bytes, so the refusal below comes from the stated
  // length and not from the real size of the block.
  std::vector<std::uint64_t> block(need / 8 + 1);
  DWORD shorter = need - 1;
  EXPECT_FALSE(CryptDecodeObjectEx(kEnc, X509_OCTET_STRING, der.data(), 5, 0, nullptr, block.data(), &shorter));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(shorter, need);
  // The free callback is not used when calls succeed; the blocks above belonged to the caller.
  EXPECT_EQ(frees, 0);
}

TEST(EncodeObject, EveryFailureSetsAValueWithTheFailureBit) {
  const BYTE data[] = {1};
  CRYPT_DATA_BLOB blob{1, const_cast<BYTE*>(data)};
  DWORD n = 0;
  const struct {
    DWORD enc;
    LPCSTR type;
    const void* info;
    DWORD* len;
    DWORD error;
  } cases[] = {
      {0, X509_OCTET_STRING, &blob, &n, static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))},
      {kEnc, reinterpret_cast<LPCSTR>(std::uintptr_t{26}), &blob, &n, CRYPT_E_BAD_ENCODE},
      {kEnc, "1.2.3", &blob, &n, CRYPT_E_BAD_ENCODE},
      {kEnc, X509_OCTET_STRING, nullptr, &n, static_cast<DWORD>(E_INVALIDARG)},
      {kEnc, X509_OCTET_STRING, &blob, nullptr, static_cast<DWORD>(E_INVALIDARG)},
  };
  for (const auto& c : cases) {
    // Cleared first so that a value left by the previous case cannot pass for this one's.
    SetLastError(0);
    EXPECT_FALSE(CryptEncodeObjectEx(c.enc, c.type, c.info, 0, nullptr, nullptr, c.len));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_NE(GetLastError() & 0x80000000u, 0u);
  }
  // Four bytes announced with no pointer to read them from.
  CRYPT_DATA_BLOB dangling{4, nullptr};
  EXPECT_FALSE(CryptEncodeObjectEx(kEnc, X509_OCTET_STRING, &dangling, 0, nullptr, nullptr, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));

  const BYTE der[] = {0x04, 0x01, 0x01};
  EXPECT_FALSE(CryptDecodeObjectEx(0, X509_OCTET_STRING, der, 3, 0, nullptr, nullptr, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
  // A valid pointer with length 0 counts as input that ends too early, while a null pointer with a
  // length is a bad argument.
  EXPECT_FALSE(CryptDecodeObjectEx(kEnc, X509_OCTET_STRING, der, 0, 0, nullptr, nullptr, &n));
  EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_EOD);
  EXPECT_FALSE(CryptDecodeObjectEx(kEnc, X509_OCTET_STRING, nullptr, 3, 0, nullptr, nullptr, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
}

TEST(EncodeObject, BerIsAcceptedOnDecode) {
  // ContentInfo with indefinite lengths outside, in [0] and in the content,
  // as OpenSSL's streaming output writes it.
  const Bytes ber = {0x30, 0x80, 0x06, 0x03, 0x2A, 0x03, 0x04, 0xA0, 0x80, 0x24, 0x80, 0x04, 0x02, 0xAA,
                     0xBB, 0x04, 0x01, 0xCC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const Decoded d = decode(PKCS_CONTENT_INFO, ber);
  ASSERT_TRUE(d.ok);
  EXPECT_STREQ(d.ci().pszObjId, "1.2.3.4");
  // Offsets 9 to 19 are the inner string with its own end marker, 24 80 up to its 00 00. The end
  // markers of [0] and of the SEQUENCE are left out, and the pieces are not joined as they are for
  // an OCTET STRING.
  EXPECT_EQ(blob_bytes(d.ci().Content), Bytes(ber.begin() + 9, ber.begin() + 20));

  // A constructed OCTET STRING is joined, in either mode.
  const Bytes pieces = {0x24, 0x80, 0x04, 0x02, 0xAA, 0xBB, 0x24, 0x03, 0x04, 0x01, 0xCC, 0x04, 0x00, 0x00, 0x00};
  // The pieces are AA BB, a nested constructed string holding CC, and an empty one. Their bytes
  // are not contiguous in the input, so even no-copy mode has to deliver a joined copy.
  for (DWORD flags : {DWORD{0}, CRYPT_DECODE_NOCOPY_FLAG}) {
    const Decoded o = decode(X509_OCTET_STRING, pieces, flags);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(blob_bytes(o.blob()), (Bytes{0xAA, 0xBB, 0xCC}));
  }
  // Bytes after the element are not examined.
  const Decoded t = decode(X509_OCTET_STRING, {0x04, 0x01, 0x07, 0xFF, 0xFF});
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(blob_bytes(t.blob()), (Bytes{0x07}));
}

TEST(EncodeObject, MalformedInputIsRefused) {
  // Each case pins the error value as well as the refusal. The length form 85 is refused for its
  // five length octets although they only say 1. In the last case the single 00 00 closes [0],
  // which leaves the SEQUENCE open.
  const struct {
    LPCSTR type;
    Bytes der;
    DWORD error;
  } cases[] = {
      {X509_OCTET_STRING, {0x04}, CRYPT_E_ASN1_EOD},
      {X509_OCTET_STRING, {0x04, 0x05, 0x01}, CRYPT_E_ASN1_EOD},
      {X509_OCTET_STRING, {0x04, 0x85, 0, 0, 0, 0, 1}, CRYPT_E_ASN1_LARGE},
      {X509_OCTET_STRING, {0x04, 0x80, 0x00, 0x00}, CRYPT_E_ASN1_CORRUPT},  // indefinite primitive
      {X509_OCTET_STRING, {0x02, 0x01, 0x00}, CRYPT_E_ASN1_BADTAG},
      {X509_OCTET_STRING, {0x24, 0x80, 0x02, 0x01, 0x00, 0x00, 0x00}, CRYPT_E_ASN1_BADTAG},  // foreign piece
      {X509_OCTET_STRING, {0x24, 0x80, 0x04, 0x01, 0x00}, CRYPT_E_ASN1_EOD},                // never closed
      {X509_OCTET_STRING, {0x24, 0x80, 0x04, 0x00, 0x00, 0x01}, CRYPT_E_ASN1_CORRUPT},      // bad end marker
      {X509_OCTET_STRING, {0x24, 0x04, 0x04, 0x03, 0x00, 0x00}, CRYPT_E_ASN1_EOD},          // piece overruns
      {PKCS_CONTENT_INFO, {0x31, 0x03, 0x06, 0x01, 0x2A}, CRYPT_E_ASN1_BADTAG},
      {PKCS_CONTENT_INFO, {0x30, 0x00}, CRYPT_E_ASN1_CORRUPT},
      {PKCS_CONTENT_INFO, {0x30, 0x03, 0x04, 0x01, 0x2A}, CRYPT_E_ASN1_BADTAG},
      {PKCS_CONTENT_INFO, {0x30, 0x02, 0x06, 0x00}, CRYPT_E_ASN1_CORRUPT},              // empty OID
      {PKCS_CONTENT_INFO, {0x30, 0x03, 0x06, 0x01, 0x81}, CRYPT_E_ASN1_CORRUPT},        // OID cut short
      {PKCS_CONTENT_INFO, {0x30, 0x04, 0x06, 0x02, 0x2A, 0x80}, CRYPT_E_ASN1_CORRUPT},  // OID arc cut short
      {PKCS_CONTENT_INFO, {0x30, 0x04, 0x06, 0x02, 0x80, 0x01}, CRYPT_E_ASN1_CORRUPT},  // not minimal
      {PKCS_CONTENT_INFO, {0x30, 0x05, 0x06, 0x01, 0x2A, 0xA0, 0x00}, CRYPT_E_ASN1_CORRUPT},  // empty [0]
      {PKCS_CONTENT_INFO, {0x30, 0x05, 0x06, 0x01, 0x2A, 0xA1, 0x00}, CRYPT_E_ASN1_BADTAG},
      {PKCS_CONTENT_INFO, {0x30, 0x0A, 0x06, 0x01, 0x2A, 0xA0, 0x05, 0x04, 0x01, 0x00, 0x05, 0x00},
       CRYPT_E_ASN1_CORRUPT},  // two elements in [0]
      {PKCS_CONTENT_INFO, {0x30, 0x0A, 0x06, 0x01, 0x2A, 0xA0, 0x03, 0x04, 0x01, 0x00, 0x05, 0x00},
       CRYPT_E_ASN1_CORRUPT},  // an element after [0]
      {PKCS_CONTENT_INFO, {0x30, 0x80, 0x06, 0x01, 0x2A}, CRYPT_E_ASN1_EOD},
      {PKCS_CONTENT_INFO, {0x30, 0x80, 0x06, 0x01, 0x2A, 0xA0, 0x80, 0x04, 0x00, 0x00, 0x00}, CRYPT_E_ASN1_EOD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.der));
    const Decoded d = decode(c.type, c.der);
    EXPECT_FALSE(d.ok);
    // decode() records an error only from the size query, so a match proves that malformed input
    // is refused there, before a caller allocates anything.
    EXPECT_EQ(d.error, c.error);
  }
  // An arc of one base-128 digit more than the bound the SignedData codec
  // shares is refused; one at the bound is taken.
  auto content_info_with_arc = [](std::size_t digits) {
    Bytes oid = {0x2A};
    // All octets but the last carry the continuation bit, so they form one arc: three digits give
    // FF FF 7F, or 2097151. The 2A in front is 1.2.
    oid.insert(oid.end(), digits - 1, 0xFF);
    oid.push_back(0x7F);
    return zenq::crypt::tlv(0x30, zenq::crypt::tlv(0x06, oid));
  };
  EXPECT_TRUE(decode(PKCS_CONTENT_INFO, content_info_with_arc(zenq::crypt::kMaxSubidentifierOctets)).ok);
  EXPECT_EQ(decode(PKCS_CONTENT_INFO, content_info_with_arc(zenq::crypt::kMaxSubidentifierOctets + 1)).error,
            CRYPT_E_ASN1_LARGE);

  // Deep indefinite nesting inside the content is refused, not recursed into.
  Bytes deep = {0x30, 0x80, 0x06, 0x01, 0x2A, 0xA0, 0x80};
  for (int i = 0; i < 100; ++i) deep.insert(deep.end(), {0x30, 0x80});
  // 102 end markers close the 100 inner levels, [0] and the outer SEQUENCE. The input is thus
  // complete, and depth is the only reason left to refuse it.
  for (int i = 0; i < 102; ++i) deep.insert(deep.end(), {0x00, 0x00});
  EXPECT_EQ(decode(PKCS_CONTENT_INFO, deep).error, CRYPT_E_ASN1_CORRUPT);
}

}  // namespace
