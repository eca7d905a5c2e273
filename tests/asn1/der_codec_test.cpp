// The SignedData codec on hand-built DER: the description it decodes to, the
// one-block layout, the size protocol and allocation modes, BER forms, the
// failure codes, and the encoder's DER rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asn1/decode.h"
#include "asn1/der.h"
#include "der_helpers.h"
#include "platform/memory.h"

using namespace der_test;
using zenq::asn1::kMaxSubidentifierOctets;

// Checks DecodeSignedInfo and EncodeSignedInfo against messages assembled octet by octet. Decoder
// tests join ready-made elements, damage or re-encode one of them, and compare the resulting
// description or error code. Encoder tests fill a description whose pointers lead into a fixture's
// own buffers, encode it and usually decode the result again. The two directions meet in the
// round-trip tests, where bytes or descriptions must survive both. The allocation counters are the
// one mutable state shared at file level, so a test that reads them resets them first.
constexpr DWORD kInvalidArg = static_cast<DWORD>(E_INVALIDARG);

namespace {

// These constants hold the content octets alone; oid() adds tag and length. The first octet packs
// two arcs as 40 * 1 + 2 = 0x2A, and larger arcs are split into 7-bit groups with the high bit set
// on all but the last: 840 = 6 * 128 + 72 gives 86 48.
const Bytes kOidData = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};  // 1.2.840.113549.1.7.1
const Bytes kOidSha1 = {0x2B, 0x0E, 0x03, 0x02, 0x1A};                          // 1.3.14.3.2.26
const Bytes kOidRsa = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};   // 1.2.840.113549.1.1.1
const Bytes kOidSm3 = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x11};         // 1.2.156.10197.1.401
const Bytes kOidContentType = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};  // 1.2.840.113549.1.9.3

Bytes oid(const Bytes& content) { return tlv(0x06, content); }
// The content goes in exactly as given, with no minimal-form correction, so callers can build
// empty, oversized or zero-padded INTEGERs on purpose.
Bytes integer(const Bytes& content) { return tlv(0x02, content); }
const Bytes kNull = {0x05, 0x00};

// A Name with one common name.
Bytes name(const std::string& cn) {
  return seq({tlv(0x31, seq({oid({0x55, 0x04, 0x03}), tlv(0x0C, Bytes(cn.begin(), cn.end()))}))});
}
// Stand-ins for certificates and CRLs: the codec keeps them whole.
Bytes fake_cert(std::uint8_t n) { return seq({seq({integer({n}), name("c" + std::to_string(n))})}); }

// Each member is a complete element, header included, so a test can leave out, reorder or replace
// one and the enclosing lengths are computed afresh. der() joins them in the order SignedData
// prescribes.
struct Parts {
  Bytes version = integer({0x01});
  Bytes digests = tlv(0x31, seq({oid(kOidSha1), kNull}));
  // The [0] wrapper is explicit: it surrounds a whole OCTET STRING, 04 02 68 69. The decoder is
  // expected to drop the wrapper and report those four octets.
  Bytes content_info = seq({oid(kOidData), tlv(0xA0, tlv(0x04, {'h', 'i'}))});
  Bytes certs = tlv(0xA0, cat({fake_cert(1), fake_cert(2)}));
  Bytes crls = tlv(0xA1, seq({name("crl")}));
  // The serial number needs its leading 00 because 80 01 alone would be negative. The hash
  // algorithm has no parameters while the encryption algorithm carries NULL, so one signer covers
  // both forms.
  Bytes signer = seq({integer({0x01}), seq({name("issuer"), integer({0x00, 0x80, 0x01})}), seq({oid(kOidSha1)}),
                      tlv(0xA0, seq({oid(kOidContentType), tlv(0x31, oid(kOidData))})),
                      seq({oid(kOidRsa), kNull}), tlv(0x04, {0xDE, 0xAD, 0xBE, 0xEF})});
  Bytes signers() const { return tlv(0x31, signer); }
  Bytes der() const { return seq({version, digests, content_info, certs, crls, signers()}); }
};

// Addresses are compared as integers because ordering pointers into unrelated buffers has no
// guaranteed result. The range is half-open, and just the address p itself is tested, not the
// extent of what it points to.
bool inside(const void* p, const void* base, std::size_t n) {
  auto a = reinterpret_cast<std::uintptr_t>(p), b = reinterpret_cast<std::uintptr_t>(base);
  return a >= b && a < b + n;
}

TEST(DerDecode, HandMadeSignedDataDecodesToItsFields) {
  Parts parts;
  const Bytes der = parts.der();
  Decoded d = decode(der);
  ASSERT_TRUE(d.info());
  const SignedInfo& si = *d.info();
  EXPECT_EQ(si.version, 1);
  ASSERT_EQ(si.cert_count, 2u);
  // The blob is the whole certificate element with its tag and length, not merely its content.
  EXPECT_EQ(hex(si.certs[0]), hex(fake_cert(1)));
  EXPECT_EQ(hex(si.certs[1]), hex(fake_cert(2)));
  ASSERT_EQ(si.crl_count, 1u);
  EXPECT_EQ(hex(si.crls[0]), hex(seq({name("crl")})));
  EXPECT_STREQ(si.content.pszObjId, "1.2.840.113549.1.7.1");
  EXPECT_EQ(hex(si.content.Content), "04026869");
  ASSERT_EQ(si.signer_count, 1u);
  const CMSG_SIGNER_INFO& s = si.signers[0];
  EXPECT_EQ(s.dwVersion, 1u);
  EXPECT_EQ(hex(s.Issuer), hex(name("issuer")));
  EXPECT_EQ(hex(s.SerialNumber), "018000");  // least significant first
  EXPECT_STREQ(s.HashAlgorithm.pszObjId, "1.3.14.3.2.26");
  EXPECT_EQ(s.HashAlgorithm.Parameters.cbData, 0u);
  EXPECT_STREQ(s.HashEncryptionAlgorithm.pszObjId, "1.2.840.113549.1.1.1");
  // Parameters are kept as an encoded element, so an explicit NULL shows up as two octets, whereas
  // the absent parameters of the hash algorithm above give a blob of length zero.
  EXPECT_EQ(hex(s.HashEncryptionAlgorithm.Parameters), "0500");
  EXPECT_EQ(hex(s.EncryptedHash), "deadbeef");
  ASSERT_EQ(s.AuthAttrs.cAttr, 1u);
  EXPECT_STREQ(s.AuthAttrs.rgAttr[0].pszObjId, "1.2.840.113549.1.9.3");
  ASSERT_EQ(s.AuthAttrs.rgAttr[0].cValue, 1u);
  // An attribute value keeps its own header too; the surrounding SET is taken apart into the
  // rgValue array.
  EXPECT_EQ(hex(s.AuthAttrs.rgAttr[0].rgValue[0]), hex(oid(kOidData)));
  EXPECT_EQ(s.UnauthAttrs.cAttr, 0u);
  EXPECT_EQ(s.UnauthAttrs.rgAttr, nullptr);
}

// Everything the description points to lies in the one block (copy mode), or
// the blobs point into the input (no-copy mode); every piece is aligned.
TEST(DerDecode, OneBlockLayoutInBothModes) {
  Parts parts;
  const Bytes der = parts.der();
  for (DWORD flags : {DWORD{0}, CRYPT_DECODE_NOCOPY_FLAG}) {
    SCOPED_TRACE(flags);
    Decoded d = decode(der, flags);
    ASSERT_TRUE(d.info());
    const SignedInfo& si = *d.info();
    const void* block = d.aligned.data();
    const bool no_copy = flags & CRYPT_DECODE_NOCOPY_FLAG;
    // Blobs get a check of place but none of alignment, since in no-copy mode they start wherever
    // the element happens to lie in the input.
    auto blob_place = [&](const CRYPT_DATA_BLOB& b) {
      EXPECT_TRUE(no_copy ? inside(b.pbData, der.data(), der.size()) : inside(b.pbData, block, d.size));
    };
    // Arrays, identifier strings and the reversed serial number must be in the block in both
    // modes: none of them exists in the input in the form the description needs.
    auto in_block = [&](const void* p) {
      EXPECT_TRUE(inside(p, block, d.size));
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 4, 0u);
    };
    in_block(si.certs);
    in_block(si.crls);
    in_block(si.signers);
    in_block(si.content.pszObjId);
    blob_place(si.certs[0]);
    blob_place(si.crls[0]);
    blob_place(si.content.Content);
    const CMSG_SIGNER_INFO& s = si.signers[0];
    blob_place(s.Issuer);
    blob_place(s.EncryptedHash);
    blob_place(s.HashEncryptionAlgorithm.Parameters);
    in_block(s.SerialNumber.pbData);  // reversed, so always a copy
    in_block(s.HashAlgorithm.pszObjId);
    in_block(s.AuthAttrs.rgAttr);
    in_block(s.AuthAttrs.rgAttr[0].rgValue);
    blob_place(s.AuthAttrs.rgAttr[0].rgValue[0]);
    // The no-copy block is smaller by the copied bytes.
    if (no_copy) {
      EXPECT_LT(d.size, decode(der, 0).size);
    }
  }
}

TEST(DerDecode, SizeProtocol) {
  const Bytes der = Parts().der();
  DWORD needed = 0;
  // With a null output pointer the call succeeds and merely reports the size, so the incoming
  // value of needed does not matter.
  ASSERT_TRUE(DecodeSignedInfo(der.data(), static_cast<DWORD>(der.size()), 0, nullptr, nullptr, &needed));
  ASSERT_GT(needed, sizeof(SignedInfo));
  EXPECT_EQ(needed % 4, 0u);
  std::vector<std::uint64_t> block(needed / 8 + 2);
  // A length of 0 with a real buffer counts as a short buffer, not as a size query, and needed - 1
  // pins the boundary exactly. Every failing call must still write back the full size so the
  // caller can retry.
  for (DWORD given : {DWORD{0}, DWORD{1}, needed - 1}) {
    DWORD len = given;
    // Clearing the error first keeps the code left by the previous round from satisfying the check
    // below.
    SetLastError(0);
    EXPECT_FALSE(DecodeSignedInfo(der.data(), static_cast<DWORD>(der.size()), 0, nullptr, block.data(), &len));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(len, needed);
  }
  DWORD len = needed + 16;  // a larger block is fine; the size used comes back
  ASSERT_TRUE(DecodeSignedInfo(der.data(), static_cast<DWORD>(der.size()), 0, nullptr, block.data(), &len));
  EXPECT_EQ(len, needed);
}

// The decoder takes plain function pointers, which cannot carry state, so the counts live in
// globals.
int g_allocs = 0;
int g_frees = 0;
void* counting_alloc(std::size_t n) {
  ++g_allocs;
  return std::malloc(n);
}
void counting_free(void* p) {
  ++g_frees;
  std::free(p);
}
void* failing_alloc(std::size_t) { return nullptr; }

TEST(DerDecode, AllocateFlag) {
  const Bytes der = Parts().der();
  const auto n = static_cast<DWORD>(der.size());
  DWORD needed = 0;
  ASSERT_TRUE(DecodeSignedInfo(der.data(), n, 0, nullptr, nullptr, &needed));

  // Local memory by default.
  SignedInfo* info = nullptr;
  DWORD len = 0;
  // With the allocate flag the output argument is the address of a pointer, which receives the new
  // block; without the flag the same argument is the block itself.
  ASSERT_TRUE(DecodeSignedInfo(der.data(), n, CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &len));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(len, needed);
  EXPECT_EQ(info->signer_count, 1u);
  // Both ways of obtaining the memory must give the same description, so the allocating path is
  // compared with the caller-supplied block.
  EXPECT_EQ(describe(*info), describe(*decode(der).info()));
  LocalFree(info);

  // The caller's routine when it gives one.
  CRYPT_DECODE_PARA para{sizeof(CRYPT_DECODE_PARA), counting_alloc, counting_free};
  g_allocs = g_frees = 0;
  info = nullptr;
  // The no-copy flag is combined with allocation here: the structure comes from counting_alloc,
  // but its blobs point into der, which therefore has to outlive info.
  ASSERT_TRUE(DecodeSignedInfo(der.data(), n, CRYPT_DECODE_ALLOC_FLAG | CRYPT_DECODE_NOCOPY_FLAG, &para, &info, &len));
  // Exactly one allocation shows that the description is a single block, which is why one call of
  // the matching free routine releases everything.
  EXPECT_EQ(g_allocs, 1);
  EXPECT_EQ(info->cert_count, 2u);
  counting_free(info);

  // A failed allocation fails the call.
  CRYPT_DECODE_PARA failing{sizeof(CRYPT_DECODE_PARA), failing_alloc, counting_free};
  // The pointer starts out non-null on purpose, so that the null check after the failed call
  // proves the decoder cleared it.
  info = reinterpret_cast<SignedInfo*>(&len);
  EXPECT_FALSE(DecodeSignedInfo(der.data(), n, CRYPT_DECODE_ALLOC_FLAG, &failing, &info, &len));
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);

  // A decoding failure allocates nothing that stays behind.
  g_allocs = g_frees = 0;
  Bytes bad = der;
  // The second octet starts the outer length; 0x85 announces five length octets, which is refused
  // as too large. Overwriting in place leaves the input size n valid.
  bad[1] = 0x85;
  EXPECT_FALSE(DecodeSignedInfo(bad.data(), n, CRYPT_DECODE_ALLOC_FLAG, &para, &info, &len));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_ASN1_LARGE));
  // Comparing the two counts accepts either no allocation at all or one that was released again
  // before the failure was returned.
  EXPECT_EQ(g_allocs, g_frees);
}

TEST(DerDecode, BareSignedDataHasEmptyParts) {
  const Bytes der = seq({integer({0x01}), tlv(0x31, {}), seq({oid(kOidData)})});
  Decoded d = decode(der);
  ASSERT_TRUE(d.info());
  const SignedInfo& si = *d.info();
  EXPECT_EQ(si.cert_count, 0u);
  // An absent optional part must come back as a null array with a zero count, so callers can loop
  // over the count without a special case.
  EXPECT_EQ(si.certs, nullptr);
  EXPECT_EQ(si.crl_count, 0u);
  EXPECT_EQ(si.signer_count, 0u);
  EXPECT_EQ(si.content.Content.cbData, 0u);
  EXPECT_STREQ(si.content.pszObjId, "1.2.840.113549.1.7.1");
  // The digest-algorithm SET may be left out altogether.
  Decoded d2 = decode(seq({integer({0x01}), seq({oid(kOidData)})}));
  ASSERT_TRUE(d2.info());
  EXPECT_EQ(describe(*d2.info()), describe(si));
}

// The BER forms that streaming signers write decode to the same description
// as the definite form.
TEST(DerDecode, IndefiniteLengthsDecodeLikeDefiniteOnes) {
  Parts p;
  // The definite-length message sets the reference text; the cases below change how lengths are
  // written, not what the message says.
  const std::string expected = describe(*decode(p.der()).info());
  const Bytes octets = tlv(0x04, {'h', 'i'});
  struct Case {
    const char* what;
    Bytes der;
    bool same_content;  // the content blob is the inner element as it stands
  };
  const Case cases[] = {
      {"indefinite [0] content", seq({p.version, p.digests, seq({oid(kOidData), indef(0xA0, octets)}), p.certs, p.crls,
                                      p.signers()}),
       true},
      {"everything indefinite",
       indef(0x30, cat({p.version, p.digests, indef(0x30, cat({oid(kOidData), indef(0xA0, octets)})),
                        indef(0xA0, cat({fake_cert(1), fake_cert(2)})), indef(0xA1, seq({name("crl")})),
                        indef(0x31, p.signer)})),
       true},
      {"constructed octet string", seq({p.version, p.digests,
                                        seq({oid(kOidData), indef(0xA0, indef(0x24, cat({tlv(0x04, {'h'}), tlv(0x04, {'i'})})))}),
                                        p.certs, p.crls, p.signers()}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Decoded d = decode(c.der);
    ASSERT_TRUE(d.info()) << std::hex << d.error;
    if (c.same_content) {
      EXPECT_EQ(describe(*d.info()), expected);
    } else {
      // The pieces of a constructed string are not joined: the blob is the element as it stands,
      // from 24 80 through both one-octet strings to its end marker 00 00. It therefore differs
      // from the reference, and the full comparison is left out for this case.
      EXPECT_EQ(hex(d.info()->content.Content), "2480040168040169" "0000");
      EXPECT_EQ(d.info()->signer_count, 1u);
    }
  }
}

// Identifiers with high tag numbers (0x1F and continuation bytes) are read
// whole when an element's extent is walked.
TEST(DerDecode, HighTagNumbersInsideIndefiniteElements) {
  Parts p;
  // 1F 81 00 is tag number 1 * 128 + 0 = 128 spread over two octets, followed by length 2. 3F 20
  // 80 is tag number 32, constructed, with indefinite length, closed by the 00 00 after the NULL.
  // Taking a continuation octet for a length would lose the position and miss the outer end
  // marker.
  const Bytes odd_cert = indef(0x30, cat({{0x1F, 0x81, 0x00, 0x02, 0xAA, 0xBB}, {0x3F, 0x20, 0x80}, kNull, {0, 0}}));
  Decoded d = decode(seq({p.version, p.content_info, tlv(0xA0, odd_cert)}));
  ASSERT_TRUE(d.info()) << std::hex << d.error;
  ASSERT_EQ(d.info()->cert_count, 1u);
  EXPECT_EQ(hex(d.info()->certs[0]), hex(odd_cert));
  // A tag number of more than 28 bits is refused.
  const Bytes huge_tag = indef(0x30, {0x1F, 0x81, 0x81, 0x81, 0x81, 0x01, 0x00});
  EXPECT_EQ(decode_error(seq({p.version, p.content_info, tlv(0xA0, huge_tag)})), CRYPT_E_ASN1_LARGE);
}

TEST(DerDecode, FailureCodes) {
  Parts p;
  // Wraps one signer in an otherwise valid message, so that the failure can come from the signer
  // alone.
  auto signed_data = [&](const Bytes& signer) { return seq({p.version, p.digests, p.content_info, tlv(0x31, signer)}); };
  const Bytes issuer_serial = seq({name("i"), integer({0x01})});
  // A subidentifier one octet longer than any arc is allowed to be.
  Bytes oid_too_long(kMaxSubidentifierOctets + 1, 0xFF);
  // Clearing the high bit of the last octet ends the subidentifier properly. Without it the input
  // would be cut short, which is a different error from being too long.
  oid_too_long.back() = 0x7F;
  oid_too_long.insert(oid_too_long.begin(), 0x2A);
  Bytes deep;  // indefinite elements nested 65 deep inside a certificate
  for (int i = 0; i < 65; ++i) deep.insert(deep.end(), {0x30, 0x80});
  // Every opened element is closed again, which leaves the depth as the sole reason for refusal.
  for (int i = 0; i < 65; ++i) deep.insert(deep.end(), {0x00, 0x00});
  Bytes big_version = p.der();

  struct Case {
    const char* what;
    Bytes der;
    DWORD expected;
  };
  // The codes separate the causes. An unexpected tag gives BADTAG, and too many octets in a
  // length, version or subidentifier gives LARGE. A declared length past the available data, or an
  // indefinite element still open at the end, gives EOD: 30 10 promises 16 octets where 3 follow.
  // Malformed, missing or surplus items give CORRUPT.
  const Case cases[] = {
      {"empty input", {}, CRYPT_E_ASN1_CORRUPT},
      {"one byte", {0x30}, CRYPT_E_ASN1_CORRUPT},
      {"not a SEQUENCE", tlv(0x31, p.version), CRYPT_E_ASN1_BADTAG},
      {"byte left after the last signer", tlv(0x30, cat({p.version, p.digests, p.content_info, p.signers(), {0x00}})),
       CRYPT_E_ASN1_CORRUPT},
      {"five length octets", {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x05}, CRYPT_E_ASN1_LARGE},
      {"length octets cut short", {0x30, 0x82, 0x01}, CRYPT_E_ASN1_CORRUPT},
      {"length beyond the data", {0x30, 0x10, 0x02, 0x01, 0x01}, CRYPT_E_ASN1_EOD},
      {"item longer than its SEQUENCE", cat({{0x30, 0x03}, {0x02, 0x02, 0x01}}), CRYPT_E_ASN1_EOD},
      {"version missing", seq({p.content_info}), CRYPT_E_ASN1_BADTAG},
      {"version of five bytes", seq({integer({0x01, 0, 0, 0, 0}), p.content_info}), CRYPT_E_ASN1_LARGE},
      {"version with no content", seq({integer({}), p.content_info}), CRYPT_E_ASN1_CORRUPT},
      {"indefinite version", seq({{0x22, 0x80, 0x02, 0x01, 0x01, 0x00, 0x00}}), CRYPT_E_ASN1_BADTAG},
      {"indefinite primitive", seq({{0x02, 0x80, 0x01, 0x00, 0x00}, p.content_info}), CRYPT_E_ASN1_CORRUPT},
      {"content info missing at the end", seq({p.version, p.digests}), CRYPT_E_ASN1_CORRUPT},
      {"content type not an OID", seq({p.version, seq({integer({1})})}), CRYPT_E_ASN1_BADTAG},
      {"OID subidentifier cut short", seq({p.version, seq({{0x06, 0x02, 0x2A, 0x81}})}), CRYPT_E_ASN1_CORRUPT},
      {"OID subidentifier not in its shortest form", seq({p.version, seq({{0x06, 0x03, 0x2A, 0x80, 0x01}})}),
       CRYPT_E_ASN1_CORRUPT},
      {"OID first subidentifier not in its shortest form", seq({p.version, seq({{0x06, 0x02, 0x80, 0x2A}})}),
       CRYPT_E_ASN1_CORRUPT},
      {"OID subidentifier of 1025 octets", seq({p.version, seq({oid(oid_too_long)})}), CRYPT_E_ASN1_LARGE},
      {"empty OID", seq({p.version, seq({{0x06, 0x00}})}), CRYPT_E_ASN1_CORRUPT},
      {"empty [0] content", seq({p.version, seq({oid(kOidData), {0xA0, 0x00}})}), CRYPT_E_ASN1_CORRUPT},
      {"two elements in [0] content", seq({p.version, seq({oid(kOidData), tlv(0xA0, cat({kNull, kNull}))})}),
       CRYPT_E_ASN1_CORRUPT},
      {"indefinite SEQUENCE left open", cat({{0x30, 0x80}, p.version, p.content_info}), CRYPT_E_ASN1_EOD},
      {"non-zero end-of-contents", cat({{0x30, 0x80}, p.version, p.content_info, {0x00, 0x01}}), CRYPT_E_ASN1_CORRUPT},
      {"indefinite certificate left open", seq({p.version, p.content_info, tlv(0xA0, {0x30, 0x80, 0x02, 0x01, 0x01})}),
       CRYPT_E_ASN1_EOD},
      {"indefinite nesting too deep", seq({p.version, p.content_info, tlv(0xA0, deep)}), CRYPT_E_ASN1_CORRUPT},
      {"signer that is not a SEQUENCE", signed_data(integer({1})), CRYPT_E_ASN1_BADTAG},
      {"empty serial number", signed_data(seq({integer({1}), seq({name("i"), integer({})})})), CRYPT_E_ASN1_CORRUPT},
      {"serial number missing", signed_data(seq({integer({1}), seq({name("i")})})), CRYPT_E_ASN1_CORRUPT},
      {"hash algorithm with a wrong tag", signed_data(seq({integer({1}), issuer_serial, tlv(0x31, oid(kOidSha1))})),
       CRYPT_E_ASN1_BADTAG},
      {"encrypted hash missing",
       signed_data(seq({integer({1}), issuer_serial, seq({oid(kOidSha1)}), seq({oid(kOidRsa)})})),
       CRYPT_E_ASN1_CORRUPT},
      {"attribute without its value SET",
       signed_data(seq({integer({1}), issuer_serial, seq({oid(kOidSha1)}), tlv(0xA0, seq({oid(kOidContentType)})),
                        seq({oid(kOidRsa)}), tlv(0x04, {1})})),
       CRYPT_E_ASN1_CORRUPT},
      {"attribute values not a SET",
       signed_data(seq({integer({1}), issuer_serial, seq({oid(kOidSha1)}),
                        tlv(0xA0, seq({oid(kOidContentType), tlv(0x30, kNull)})), seq({oid(kOidRsa)}),
                        tlv(0x04, {1})})),
       CRYPT_E_ASN1_BADTAG},
      {"element after the signer's last item",
       signed_data(seq({integer({1}), issuer_serial, seq({oid(kOidSha1)}), seq({oid(kOidRsa)}), tlv(0x04, {1}),
                        kNull})),
       CRYPT_E_ASN1_CORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode_error(c.der), static_cast<DWORD>(c.expected)) << std::hex << decode_error(c.der);
  }
}

TEST(DerDecode, InvalidArguments) {
  const Bytes der = Parts().der();
  SetLastError(0);
  // The length pointer is required even for a size query, because the size has nowhere else to go.
  EXPECT_FALSE(DecodeSignedInfo(der.data(), static_cast<DWORD>(der.size()), 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
  DWORD len = 0;
  EXPECT_FALSE(DecodeSignedInfo(nullptr, 10, 0, nullptr, nullptr, &len));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
  // The allocate flag turns the output argument into the place for the new pointer, so a null
  // there is an error rather than a size query.
  EXPECT_FALSE(DecodeSignedInfo(der.data(), static_cast<DWORD>(der.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr,
                                nullptr, &len));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
}

// Every prefix of a valid SignedData fails cleanly (ASan and UBSan watch the reads).
TEST(DerDecode, EveryTruncationFails) {
  Parts p;
  // In the DER form the outer length already reaches past a cut. This form gives no outer length,
  // so truncation has to be noticed further in, by the nested elements or a missing end marker.
  const Bytes ber = indef(0x30, cat({p.version, p.digests, indef(0x30, cat({oid(kOidData), indef(0xA0, tlv(0x04, {'x'}))})),
                                     p.certs, indef(0x31, p.signer)}));
  for (const Bytes& der : {p.der(), ber}) {
    // Starts at the empty prefix and stops one octet short of the full message, which would decode
    // successfully.
    for (std::size_t n = 0; n < der.size(); ++n) {
      // Each prefix in a block of its own size, so that any read past it is caught.
      std::vector<std::uint8_t> cut(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(n));
      const DWORD e = decode_error(cut);
      // A cut removes octets but alters none, so neither a wrong tag nor an oversized length may
      // be reported.
      EXPECT_TRUE(e == static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT) || e == static_cast<DWORD>(CRYPT_E_ASN1_EOD))
          << "prefix " << n << ": " << std::hex << e;
    }
  }
}

// ---- OBJECT IDENTIFIER ------------------------------------------------------

SignedInfo info_with_content_type(char* text) {
  // Zero initialisation leaves certificates, CRLs, signers and content empty, the smallest
  // description that still encodes. The text is referenced, not copied, so the caller's string
  // must outlive the result.
  SignedInfo si{};
  si.version = 1;
  si.content.pszObjId = text;
  return si;
}

TEST(DerOid, DecodesAndEncodesBack) {
  struct Case {
    Bytes content;
    const char* text;
  };
  // Values sit on both sides of 2^32 and 2^64 to catch arithmetic of a fixed width. The first
  // subidentifier holds two arcs: 88 37 is 8 * 128 + 55 = 1079, and 1079 - 80 = 999 gives 2.999.
  // In the same way 2^64 - 80 yields the arc 18446744073709551536.
  const Case cases[] = {
      {kOidSm3, "1.2.156.10197.1.401"},
      {kOidData, "1.2.840.113549.1.7.1"},
      {{0x2A}, "1.2"},
      {{0x00}, "0.0"},
      {{0x88, 0x37, 0x03}, "2.999.3"},
      {{0x2A, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, "1.2.4294967295"},
      {{0x2A, 0x90, 0x80, 0x80, 0x80, 0x00}, "1.2.4294967296"},
      {{0x2A, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, "1.2.18446744073709551615"},
      {{0x2A, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, "1.2.18446744073709551616"},
      // A UUID-based identifier (X.667), as OpenSSL writes it.
      {{0x69, 0x83, 0xF0, 0x9D, 0xA7, 0xEB, 0xCF, 0xDE, 0xE0, 0xC7, 0xA1, 0xA7, 0xB2, 0xC0, 0x94, 0x8C, 0xC8, 0xF9,
        0xD7, 0x76},
       "2.25.329800735698586629295641978511506172918"},
      // The first subidentifier past 64 bits: arc 2 and the rest.
      {{0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01}, "2.18446744073709551536.1"},
      // Nine-digit groups of zeros inside a large arc.
      {{0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x15, 0x08, 0x83, 0x93, 0xF2, 0xE4, 0xF3, 0xA0, 0xC6, 0xBA, 0xBB,
        0xBD, 0xA4, 0x80, 0x80, 0x80, 0x00},
       "1.3.6.1.4.1.311.21.8.1000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Without signers the digest-algorithm and SignerInfo SETs are still
    // written, empty: neither is optional in SignedData.
    const Bytes der = seq({integer({1}), tlv(0x31, {}), seq({oid(c.content)}), tlv(0x31, {})});
    Decoded d = decode(der);
    ASSERT_TRUE(d.info());
    EXPECT_STREQ(d.info()->content.pszObjId, c.text);
    // pszObjId is a pointer to writable characters, so the literal is copied into a string of its
    // own first.
    std::string text = c.text;
    const SignedInfo si = info_with_content_type(text.data());
    // Encoding the text must give the very octets that were decoded, which proves the two
    // conversions inverse for this value.
    EXPECT_EQ(hex(encode(si)), hex(der));
  }
}

// The largest arc a subidentifier may carry (1024 octets) decodes to its
// exact decimal text, which encodes back to the same octets; one bit more is
// refused both ways.
TEST(DerOid, LargestArcRoundTrips) {
  // Each octet carries seven bits, so 1024 octets with all of them set hold 2^7168 - 1. The last
  // octet is 7F since its high bit must be clear to end the number.
  Bytes content(kMaxSubidentifierOctets, 0xFF);
  content.back() = 0x7F;
  content.insert(content.begin(), 0x2A);
  const Bytes der = seq({integer({1}), tlv(0x31, {}), seq({oid(content)}), tlv(0x31, {})});
  Decoded d = decode(der);
  ASSERT_TRUE(d.info());
  std::string text = d.info()->content.pszObjId;
  // 2^7168 - 1 has 2158 decimal digits and ends in ...5 (2^7168 ends in 6).
  ASSERT_EQ(text.size(), 4 + 2158u);
  EXPECT_EQ(text.substr(0, 4), "1.2.");
  EXPECT_EQ(text.back(), '5');
  const SignedInfo si = info_with_content_type(text.data());
  EXPECT_EQ(hex(encode(si)), hex(der));
  // 2^7168 needs 1025 octets.
  std::string over = text;
  // Changing the final 5 to 6 adds one without a carry, giving exactly 2^7168, the smallest value
  // that no longer fits.
  over.back() = '6';
  const SignedInfo too_big = info_with_content_type(over.data());
  DWORD error = 0;
  EXPECT_TRUE(encode(too_big, &error).empty());
  EXPECT_EQ(error, static_cast<DWORD>(CRYPT_E_ASN1_ERROR));
}

TEST(DerOid, UnparsableTextFailsToEncode) {
  // At least two arcs are needed, the first at most 2, and the second below 40 under 0 and 1: 1.40
  // would pack to 80, which reads back as 2.0. 18446744073709551618 is 2^64 + 2 and would pass for
  // 2 if 64-bit arithmetic wrapped. Signs, spaces, empty arcs and leading zeros are refused as
  // well.
  for (const char* text : {"", "1", "1.", "1.2.", ".1.2", "1..2", "a.b.c", "1.2.x", "3.1.2", "1.40.1", "0.40",
                           "18446744073709551618.1", "1.-2.3", " 1.2.3", "1.02.3", "01.2"}) {
    SCOPED_TRACE(text);
    std::string t = text;
    const SignedInfo si = info_with_content_type(t.data());
    DWORD error = 0;
    EXPECT_TRUE(encode(si, &error).empty());
    EXPECT_EQ(error, static_cast<DWORD>(CRYPT_E_ASN1_ERROR));
  }
  SignedInfo si = info_with_content_type(nullptr);
  DWORD error = 0;
  EXPECT_TRUE(encode(si, &error).empty());
  EXPECT_EQ(error, static_cast<DWORD>(CRYPT_E_ASN1_ERROR));
}

// ---- encoder ------------------------------------------------------------------

struct SignerFixture {
  std::string hash_oid = "1.3.14.3.2.26", enc_oid = "1.2.840.113549.1.1.1", data_oid = "1.2.840.113549.1.7.1";
  Bytes issuer = name("issuer");
  // The value is 128 with a surplus zero octet at the top, so every test using the fixture also
  // exercises trimming: the encoder should write 00 80.
  Bytes serial = {0x80, 0x00, 0x00};  // least significant first
  Bytes sig = {0x01, 0x02, 0x03};
  Bytes cert = fake_cert(7);
  // Held ready but not attached by the constructor: the fixture describes a detached signature
  // until a test points info.content.Content here.
  Bytes content = tlv(0x04, {'M'});
  CRYPT_DER_BLOB cert_blob{};
  CMSG_SIGNER_INFO signer{};
  SignedInfo info{};

  // Makes signer and info point into the members above, which own the bytes. A copied fixture
  // would still point into the original, so tests build one in place and hand it on by reference.
  SignerFixture() {
    signer.dwVersion = 1;
    signer.Issuer = {static_cast<DWORD>(issuer.size()), issuer.data()};
    signer.SerialNumber = {static_cast<DWORD>(serial.size()), serial.data()};
    signer.HashAlgorithm.pszObjId = hash_oid.data();
    signer.HashEncryptionAlgorithm.pszObjId = enc_oid.data();
    signer.EncryptedHash = {static_cast<DWORD>(sig.size()), sig.data()};
    cert_blob = {static_cast<DWORD>(cert.size()), cert.data()};
    info.version = 1;
    info.cert_count = 1;
    info.certs = &cert_blob;
    info.content.pszObjId = data_oid.data();
    info.signer_count = 1;
    info.signers = &signer;
  }
};

// The layout the signer builds: attached content, one certificate, one
// signer without attributes, NULL parameters.
TEST(DerEncode, WritesTheExpectedDer) {
  SignerFixture f;
  f.info.content.Content = {static_cast<DWORD>(f.content.size()), f.content.data()};
  // The fixture gives no algorithm parameters, and the encoder is expected to write an explicit
  // NULL in their place.
  const Bytes alg_sha1 = seq({oid(kOidSha1), kNull});
  // Optional parts without entries leave no trace: there is no [1] for CRLs and no empty attribute
  // set in the signer.
  const Bytes expected =
      seq({integer({0x01}), tlv(0x31, alg_sha1), seq({oid(kOidData), tlv(0xA0, tlv(0x04, {'M'}))}), tlv(0xA0, f.cert),
           tlv(0x31, seq({integer({0x01}), seq({f.issuer, integer({0x00, 0x80})}), alg_sha1, seq({oid(kOidRsa), kNull}),
                          tlv(0x04, f.sig)}))});
  EXPECT_EQ(hex(encode(f.info)), hex(expected));

  // Detached: the content info holds the OID alone.
  f.info.content.Content = {};
  const Bytes detached = encode(f.info);
  Decoded d = decode(detached);
  ASSERT_TRUE(d.info());
  EXPECT_EQ(d.info()->content.Content.cbData, 0u);
  EXPECT_EQ(hex(d.info()->signers[0].SerialNumber), "8000");
}

TEST(DerEncode, IntegersAreMinimalTwosComplement) {
  struct Case {
    Bytes le;  // least significant first
    const char* der;
  };
  // A top octet is dropped when it merely repeats the sign of the next one. FF FF shrinks to FF
  // (-1), but FF 7F (-129, given as 7F FF) keeps both octets, since 7F alone would be +127. Zero
  // keeps one octet.
  const Case cases[] = {
      {{0x80, 0x00, 0x00}, "02020080"}, {{0x00}, "020100"},     {{0x00, 0x00}, "020100"},
      {{0xFF, 0xFF}, "0201ff"},         {{0x01, 0x00, 0x00}, "020101"}, {{0x7F}, "02017f"},
      {{0x80}, "020180"},               {{0x80, 0xFF}, "020180"}, {{0x7F, 0xFF}, "0202ff7f"},
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}, "0209090807060504030201"},
  };
  for (const Case& c : cases) {
    SignerFixture f;
    Bytes serial = c.le;
    f.signer.SerialNumber = {static_cast<DWORD>(serial.size()), serial.data()};
    Decoded d = decode(encode(f.info), CRYPT_DECODE_NOCOPY_FLAG);
    ASSERT_TRUE(d.info());
    const CRYPT_INTEGER_BLOB& got = d.info()->signers[0].SerialNumber;
    // The decoded number is least significant first, so it is turned round and given its header
    // again before being compared with the expected element.
    Bytes be(got.pbData, got.pbData + got.cbData);
    std::reverse(be.begin(), be.end());
    EXPECT_EQ(hex(tlv(0x02, be)), c.der) << hex(c.le);
  }
  struct VersionCase {
    LONG version;
    const char* der;
  };
  // 128 needs a leading 00 to stay positive. The minimum is written as a subtraction because
  // 2147483648 does not fit a 32-bit signed literal.
  for (const VersionCase& v : {VersionCase{1, "020101"}, VersionCase{0, "020100"}, VersionCase{-1, "0201ff"},
                               VersionCase{128, "02020080"}, VersionCase{256, "02020100"},
                               VersionCase{0x7FFFFFFF, "02047fffffff"}, VersionCase{-2147483647 - 1, "020480000000"}}) {
    SignerFixture f;
    f.info.version = v.version;
    const Bytes der = encode(f.info);
    ASSERT_GE(der.size(), 8u);
    // Size of the outer header: tag and length octet, plus the extra length octets when the high
    // bit announces them. 30 81 xx gives 3, a short form 2.
    const std::size_t hl = der[1] & 0x80 ? 2 + (der[1] & 0x7F) : 2;
    // The version is the first element inside, so its own length octet at hl + 1 tells how much to
    // print: for 128 that is 2 + 2 octets, 02 02 00 80.
    EXPECT_EQ(hex(der.data() + hl, 2 + der[hl + 1]), v.der);
    Decoded d = decode(der);
    ASSERT_TRUE(d.info());
    EXPECT_EQ(d.info()->version, v.version);
  }
}

TEST(DerEncode, SetsComeOutInDerOrder) {
  SignerFixture f;
  // Certificates given in reverse order, one a prefix-sharing shorter element.
  Bytes c1 = fake_cert(9), c2 = fake_cert(3), c3 = seq({integer({3})});
  CRYPT_DER_BLOB certs[3] = {{static_cast<DWORD>(c1.size()), c1.data()},
                             {static_cast<DWORD>(c2.size()), c2.data()},
                             {static_cast<DWORD>(c3.size()), c3.data()}};
  f.info.cert_count = 3;
  f.info.certs = certs;
  // Attribute values and attributes out of order.
  Bytes v1 = oid(kOidRsa), v2 = oid(kOidData);
  CRYPT_ATTR_BLOB values[2] = {{static_cast<DWORD>(v2.size()), v2.data()}, {static_cast<DWORD>(v1.size()), v1.data()}};
  std::string t1 = "1.2.840.113549.1.9.4", t2 = "1.2.840.113549.1.9.3";
  // The attribute with the larger identifier has one value fewer and so a smaller length octet.
  // Ordering compares the encoded elements from the first octet, which puts it first despite its
  // identifier.
  CRYPT_ATTRIBUTE attrs[2] = {{t2.data(), 2, values}, {t1.data(), 1, values}};
  f.signer.AuthAttrs = {2, attrs};
  // Two signers whose hash algorithms repeat: both kept.
  CMSG_SIGNER_INFO signers[2] = {f.signer, f.signer};
  Bytes sig2 = {0x00};
  // One signature octet instead of three shortens the whole SignerInfo by two, so the signer given
  // second should come out first.
  signers[1].EncryptedHash = {1, sig2.data()};
  f.info.signers = signers;
  f.info.signer_count = 2;

  const Bytes der = encode(f.info);
  Decoded d = decode(der);
  ASSERT_TRUE(d.info());
  const SignedInfo& si = *d.info();
  ASSERT_EQ(si.cert_count, 3u);
  EXPECT_EQ(hex(si.certs[0]), hex(c3));  // shorter one first on an equal prefix
  // Comparing lowercase hex text is equivalent to comparing the octets, because the digits sort
  // before the letters a to f.
  EXPECT_LT(hex(si.certs[1]), hex(si.certs[2]));
  ASSERT_EQ(si.signer_count, 2u);
  EXPECT_EQ(hex(si.signers[0].EncryptedHash), "00");  // 04 01 00 sorts before 04 03 ...
  const CRYPT_ATTRIBUTES& a = si.signers[0].AuthAttrs;
  ASSERT_EQ(a.cAttr, 2u);
  EXPECT_STREQ(a.rgAttr[0].pszObjId, "1.2.840.113549.1.9.4");  // the shorter Attribute first
  ASSERT_EQ(a.rgAttr[1].cValue, 2u);
  EXPECT_EQ(hex(a.rgAttr[1].rgValue[0]), hex(v1));
  EXPECT_EQ(describe(si, true), describe(f.info, true));
  // Two digest algorithms in the SET, duplicates kept.
  const Bytes alg = seq({oid(kOidSha1), kNull});
  // The set is built from each signer's hash algorithm without merging equal ones, so two signers
  // give two identical entries.
  EXPECT_NE(hex(der).find(hex(tlv(0x31, cat({alg, alg})))), std::string::npos);
}

TEST(DerEncode, InvalidDescriptions) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; each one damages a
    // fresh fixture, so the cases cannot influence one another.
    void (*spoil)(SignerFixture&);
    DWORD expected;
  };
  // Static storage lets the captureless lambdas refer to it. All four octets are two NULL
  // elements, while the first octet alone is a tag without a length, so it serves two cases.
  static Bytes not_one_element = {0x05, 0x00, 0x05, 0x00};
  const Case cases[] = {
      {"empty issuer", [](SignerFixture& f) { f.signer.Issuer = {}; }, kInvalidArg},
      {"attribute without OID",
       [](SignerFixture& f) {
         // Static because the description keeps a pointer to the attribute after the lambda has
         // returned.
         static CRYPT_ATTRIBUTE attr{nullptr, 0, nullptr};
         f.signer.UnauthAttrs = {1, &attr};
       },
       kInvalidArg},
      {"hash algorithm without OID", [](SignerFixture& f) { f.signer.HashAlgorithm.pszObjId = nullptr; },
       CRYPT_E_ASN1_ERROR},
      {"empty serial number", [](SignerFixture& f) { f.signer.SerialNumber = {}; }, kInvalidArg},
      {"certificates without array", [](SignerFixture& f) { f.info.certs = nullptr; }, kInvalidArg},
      {"signers without array", [](SignerFixture& f) { f.info.signers = nullptr; }, kInvalidArg},
      {"blob without bytes", [](SignerFixture& f) { f.signer.EncryptedHash.pbData = nullptr; }, kInvalidArg},
      {"content that is two elements",
       [](SignerFixture& f) {
         f.info.content.Content = {static_cast<DWORD>(not_one_element.size()), not_one_element.data()};
       },
       kInvalidArg},
      {"parameters that are cut short",
       [](SignerFixture& f) { f.signer.HashAlgorithm.Parameters = {1, not_one_element.data()}; }, kInvalidArg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SignerFixture f;
    c.spoil(f);
    DWORD error = 0;
    EXPECT_TRUE(encode(f.info, &error).empty());
    EXPECT_EQ(error, static_cast<DWORD>(c.expected)) << std::hex << error;
  }
  DWORD len = 0;
  EXPECT_FALSE(EncodeSignedInfo(nullptr, nullptr, &len));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
}

TEST(DerEncode, SizeProtocol) {
  SignerFixture f;
  DWORD needed = 0;
  ASSERT_TRUE(EncodeSignedInfo(&f.info, nullptr, &needed));
  // The filler, with eight octets to spare, makes a write beyond the reported size visible.
  Bytes out(needed + 8, 0xCC);
  for (DWORD given : {DWORD{0}, needed - 1}) {
    DWORD len = given;
    EXPECT_FALSE(EncodeSignedInfo(&f.info, out.data(), &len));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(len, needed);
  }
  DWORD len = needed + 8;
  ASSERT_TRUE(EncodeSignedInfo(&f.info, out.data(), &len));
  EXPECT_EQ(len, needed);
  EXPECT_EQ(out[needed], 0xCC);  // nothing written past the encoding
}

// A description whose encoding would pass 4 GiB is refused before anything is
// read past the blob's header.
TEST(DerEncode, OversizedDescriptionFails) {
  SignerFixture f;
  // The header and the blob size agree: 6 header octets plus 0xFFFFFFF0 of content make
  // 0xFFFFFFF6, so the blob passes as one element. The [0] header and the identifier then push the
  // total past 32 bits. Just these six octets really exist, so reading any content would leave the
  // buffer.
  Bytes header = {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xF0};
  f.info.content.Content = {0xFFFFFFF6u, header.data()};
  DWORD len = 0;
  EXPECT_FALSE(EncodeSignedInfo(&f.info, nullptr, &len));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_ASN1_LARGE));
}

// What the encoder writes decodes back to the description it came from.
TEST(DerEncode, DecodedDescriptionEncodesBackToTheSameBytes) {
  Parts p;
  Decoded d = decode(p.der());
  ASSERT_TRUE(d.info());
  // The first encoding may differ from the input, because absent hash parameters become NULL.
  // Stability is therefore checked from here on, by decoding this result and encoding it once
  // more.
  const Bytes again = encode(*d.info());
  Decoded d2 = decode(again);
  ASSERT_TRUE(d2.info());
  EXPECT_EQ(describe(*d2.info(), true), describe(*d.info(), true));
  // The input was DER already, apart from the absent hash parameters that
  // come back as NULL.
  EXPECT_EQ(hex(encode(*d2.info())), hex(again));
}

}  // namespace
