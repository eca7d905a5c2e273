// Provider objects: identifiers, flag mapping and byte layouts, and the
// signing and decryption paths through each SM2 provider on real key
// containers, checked with the system's own verification and OpenSSL's.
#include "sm/provider.h"

#include <cstring>
#include <functional>

#include "platform/csp/internal.h"
#include "platform/csp/sm2_key_pair.h"
#include "sm/sm2.h"
#include "sm/sm2_field.h"
#include "tests/platform/csp_fixture.h"

namespace {

using csp_test::Bytes;
using csp_test::HashH;
using csp_test::KeyH;
using csp_test::Prov;

// Calls op twice: first with a null buffer and length 0 to learn the size, then with a buffer of
// exactly that size. If the size query fails, its code is returned and out stays as it was.
std::uint32_t size_query_then_fill(const std::function<std::uint32_t(std::uint8_t*, std::uint32_t*)>& op,
                                   Bytes* out) {
  std::uint32_t len = 0;
  if (std::uint32_t r = op(nullptr, &len); r != 0) return r;
  out->assign(len, 0);
  std::uint32_t r = op(out->data(), &len);
  // The second call may report another length than the first, so out follows it. This also happens
  // when that call fails, so out means something only when the result is 0.
  out->resize(len);
  return r;
}

// One differing letter case, one trailing space or a name cut before the version is enough to
// select the other class. The null and empty names must still give an object, because callers use
// the result without a fallback.
TEST(CreateProvider, ChoosesTheClassByExactName) {
  struct Case {
    const char* name;
    bool hdzb;
  };
  const Case cases[] = {
      {"CIDC Cryptographic Service Provider v3.0.0", true},
      {"cidc cryptographic service provider v3.0.0", false},
      {"CIDC Cryptographic Service Provider v3.0.0 ", false},
      {"CIDC Cryptographic Service Provider", false},
      {"Velmocorp Cryptographic Service Provider v1.0.0", false},
      {"Microsoft Strong Cryptographic Provider", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    ProviderPtr p(CreateProvider(c.name));
    ASSERT_TRUE(p);
    EXPECT_EQ(dynamic_cast<CProviderHDZB*>(p.get()) != nullptr, c.hdzb) << (c.name ? c.name : "(null)");
    EXPECT_EQ(p->GetHashAlgId(), c.hdzb ? 0xE7u : 0x8041u);
  }
}

// The plain class turns key spec 2 into 0x3401 and 1 into 0xB401 and passes other values through.
// CProviderHDZB returns the spec itself, 2 or 1, although its own sign and exchange identifiers
// are 0x3400 and 0xB400.
TEST(ProviderIdentifiers, KeyAlgorithmIdentifiers) {
  CProvider plain;
  CProviderHDZB hdzb;
  EXPECT_EQ(plain.sign_alg_id(), 0x3401u);
  EXPECT_EQ(plain.exchange_alg_id(), 0xB401u);
  EXPECT_EQ(hdzb.sign_alg_id(), 0x3400u);
  EXPECT_EQ(hdzb.exchange_alg_id(), 0xB400u);
  struct Case {
    std::uint32_t spec, plain, hdzb;
  };
  const Case cases[] = {{2, 0x3401, 2}, {1, 0xB401, 1}, {0, 0, 0}, {3, 3, 3}, {0x3401, 0x3401, 0x3401}};
  for (const auto& c : cases) {
    EXPECT_EQ(plain.GetKeyAlgId(c.spec), c.plain) << c.spec;
    EXPECT_EQ(hdzb.GetKeyAlgId(c.spec), c.hdzb) << c.spec;
  }
}

// CProviderHDZB replaces the action bits and carries the others over: 0x8 becomes 0xFFFF0001, 0x10
// becomes 0xFFFF0002, and both together give 0xFFFF0003. A bit from the top nibble, or flags of 0,
// also gives 0xFFFF0003. A value such as 0x40 with no action bit passes unchanged, while 0x8 |
// 0x40 gives 0xFFFF0041. The plain class returns its input.
TEST(ProviderIdentifiers, MapAcquireFlags) {
  struct Case {
    std::uint32_t flags, hdzb;
  };
  const Case cases[] = {
      {0, 0xFFFF0003},          {0x8, 0xFFFF0001},          {0x10, 0xFFFF0002},
      {0x18, 0xFFFF0003},       {0xF0000000, 0xFFFF0003},   {0x40, 0x40},
      {0x8 | 0x40, 0xFFFF0041}, {0x10000000, 0xFFFF0003},   {0x20 | 0x8, 0xFFFF0021},
      {0xF0000000 | 0x20, 0xFFFF0023},
  };
  CProvider plain;
  CProviderHDZB hdzb;
  for (const auto& c : cases) {
    EXPECT_EQ(hdzb.MapAcquireFlags(c.flags), c.hdzb) << std::hex << c.flags;
    EXPECT_EQ(plain.MapAcquireFlags(c.flags), c.flags) << std::hex << c.flags;
  }
}

// The encoding has a fixed size whatever the values are: a two-byte SEQUENCE header, then twice a
// two-byte INTEGER header with 32 bytes, so 2 + 34 + 34 = 70, and 0x44 is the 68 bytes inside.
// Here r starts with 0x80 and s with 0xA0, so an encoder that added sign bytes would give 72 bytes
// and fail the size check. Both classes must give the same bytes.
TEST(ProviderLayouts, EncodeSignature) {
  Bytes raw(64);
  for (int i = 0; i < 64; ++i) raw[i] = static_cast<std::uint8_t>(0x80 + i);  // top bits set: no sign byte
  CProviderHDZB hdzb;
  for (CProvider* p : {static_cast<CProvider*>(&hdzb), CreateProvider("x")}) {
    Bytes sig;
    ASSERT_EQ(size_query_then_fill([&](std::uint8_t* o, std::uint32_t* l) { return p->EncodeSignature(raw.data(), 64, o, l); },
                                   &sig),
              0u);
    ASSERT_EQ(sig.size(), 70u);
    Bytes expect = {0x30, 0x44, 0x02, 0x20};
    expect.insert(expect.end(), raw.begin(), raw.begin() + 32);
    expect.insert(expect.end(), {0x02, 0x20});
    expect.insert(expect.end(), raw.begin() + 32, raw.end());
    EXPECT_EQ(sig, expect);
    // Other lengths are refused and nothing is written.
    for (std::uint32_t n : {0u, 63u, 65u, 70u}) {
      // One byte more than n, so that data() points at real storage even for n = 0 and the refusal
      // has to come from the length.
      Bytes longer(n + 1, 0x11);
      // 80 bytes are more than the 70 an encoding takes, so the size of the buffer cannot be the
      // reason for the refusal. The 0xEE filling shows a stray write.
      Bytes out(80, 0xEE);
      std::uint32_t len = 80;
      EXPECT_EQ(p->EncodeSignature(longer.data(), n, out.data(), &len), 1u) << n;
      EXPECT_EQ(len, 80u) << n;
      EXPECT_EQ(out, Bytes(80, 0xEE)) << n;
    }
    // A buffer too small is refused.
    Bytes small(69, 0xEE);
    // One byte less than the 70 needed, with input that is otherwise accepted.
    std::uint32_t len = 69;
    EXPECT_EQ(p->EncodeSignature(raw.data(), 64, small.data(), &len), 1u);
    EXPECT_EQ(small, Bytes(69, 0xEE));
    // The loop owns only the object made by CreateProvider; the other pointer refers to a local
    // variable and must not be deleted.
    if (p != &hdzb) delete p;
  }
}

// DER pieces for hand-made ciphertexts.
Bytes tlv(std::uint8_t tag, const Bytes& content) {
  // The tag is one byte and the short length form covers contents up to 127 bytes.
  Bytes out = {tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    // The long form here has two length bytes: 128 bytes of content give 82 00 80 and 300 give 82
    // 01 2C. Contents must stay below 65536 bytes, since higher bits of the length would be
    // dropped.
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The items must be encoded already; they are joined in the order given and wrapped under tag
// 0x30.
Bytes seq(std::initializer_list<Bytes> items) {
  Bytes body;
  for (const auto& i : items) body.insert(body.end(), i.begin(), i.end());
  return tlv(0x30, body);
}

// The conversion strips the DER framing, brings both coordinates to 32 bytes and joins the parts
// without a leading 0x04. The two classes differ in the tail only: the plain one puts C3 before
// C2, CProviderHDZB puts C2 before C3. The result is 32 + 32 + 32 bytes plus the length of C2.
TEST(ProviderLayouts, ConvertCipher) {
  Bytes x(31, 0x11), y(32, 0x82), c3(32, 0x33), c2 = csp_test::bytes_of("plaintext of some length");
  // x with 31 significant bytes; y with a sign byte in front.
  Bytes y_signed = y;
  // 0x82 has its top bit set, so DER puts a zero byte in front to keep the INTEGER positive. The
  // conversion has to drop that byte, or y would take 33 bytes and shift all that follows.
  y_signed.insert(y_signed.begin(), 0);
  Bytes der = seq({tlv(0x02, x), tlv(0x02, y_signed), tlv(0x04, c3), tlv(0x04, c2)});
  // The expected x: the 31 bytes are padded on the left, as a big-endian number needs.
  Bytes x32 = x;
  x32.insert(x32.begin(), 0);

  CProvider plain;
  CProviderHDZB hdzb;
  Bytes out;
  // Each call overwrites the shared out, so a result has to be checked before the next conversion.
  auto conv = [&](CProvider& p, const Bytes& in) {
    return size_query_then_fill(
        [&](std::uint8_t* o, std::uint32_t* l) {
          return p.ConvertCipher(in.data(), static_cast<std::uint32_t>(in.size()), o, l);
        },
        &out);
  };
  ASSERT_EQ(conv(plain, der), 0u);
  EXPECT_EQ(out, csp_test::concat({&x32, &y, &c3, &c2}));
  ASSERT_EQ(conv(hdzb, der), 0u);
  EXPECT_EQ(out, csp_test::concat({&x32, &y, &c2, &c3}));
  EXPECT_EQ(out.size(), c2.size() + 96);

  // A C2 long enough for a long-form length.
  Bytes big(300, 0x5A);
  // Here y comes without its sign byte, so a 32-byte INTEGER with the top bit set has to be taken
  // as well. The size is 300 + 96 = 396.
  ASSERT_EQ(conv(plain, seq({tlv(0x02, x), tlv(0x02, y), tlv(0x04, c3), tlv(0x04, big)})), 0u);
  EXPECT_EQ(out.size(), 396u);

  struct Case {
    const char* what;
    Bytes der;
  };
  // The trailing element is a well-formed NULL, so the refusal has to come from its being there
  // and not from a parse error. The truncated row drops the last byte, so the outer length claims
  // more than the input holds. The 33-byte coordinate starts with 0x7F, which is no sign byte and
  // cannot be stripped to reach 32.
  const Case refused[] = {
      {"trailing bytes inside the SEQUENCE", seq({tlv(0x02, x), tlv(0x02, y), tlv(0x04, c3), tlv(0x04, c2), {0x05, 0x00}})},
      {"C2 missing", seq({tlv(0x02, x), tlv(0x02, y), tlv(0x04, c3)})},
      {"C3 and C2 swapped in tag", seq({tlv(0x02, x), tlv(0x02, y), tlv(0x03, c3), tlv(0x04, c2)})},
      {"not a SEQUENCE", tlv(0x31, Bytes(der.begin() + 2, der.end()))},
      {"truncated", Bytes(der.begin(), der.end() - 1)},
      {"empty", {}},
      {"coordinate of 33 significant bytes", seq({tlv(0x02, Bytes(33, 0x7F)), tlv(0x02, y), tlv(0x04, c3), tlv(0x04, c2)})},
  };
  for (const auto& c : refused) {
    // 400 bytes are far more than these inputs would need (24 + 96 = 120 for the usual C2), so the
    // cause of each refusal lies in the input.
    Bytes o(400, 0xEE);
    std::uint32_t len = 400;
    EXPECT_EQ(plain.ConvertCipher(c.der.data(), static_cast<std::uint32_t>(c.der.size()), o.data(), &len), 1u)
        << c.what;
    EXPECT_EQ(hdzb.ConvertCipher(c.der.data(), static_cast<std::uint32_t>(c.der.size()), o.data(), &len), 1u)
        << c.what;
    EXPECT_EQ(o, Bytes(400, 0xEE)) << c.what;
  }
  // A buffer too small gets the size and nothing else.
  Bytes o(100, 0xEE);
  // 100 is below the 120 bytes needed. The call fails but len becomes 120, so a caller can
  // allocate and try again.
  std::uint32_t len = 100;
  EXPECT_EQ(plain.ConvertCipher(der.data(), static_cast<std::uint32_t>(der.size()), o.data(), &len), 1u);
  EXPECT_EQ(len, c2.size() + 96);
  EXPECT_EQ(o, Bytes(100, 0xEE));
}

// Both classes turn an exported public key into 04 || x || y, 65 bytes, but from different blobs:
// the plain one skips 16 header bytes of an 80-byte blob, CProviderHDZB skips 8 of a 72-byte blob.
// The total length has to match exactly, so each refuses the other's blob.
TEST(ProviderLayouts, DecodePublicKeyBlob) {
  Bytes blob80(80), blob72(72);
  // Neighbouring bytes differ, so a wrong offset shows: the plain result must go on with 16 after
  // the 0x04, and the other with 200 - 8 = 192.
  for (int i = 0; i < 80; ++i) blob80[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 72; ++i) blob72[i] = static_cast<std::uint8_t>(200 - i);
  CProvider plain;
  CProviderHDZB hdzb;
  Bytes out;
  ASSERT_EQ(size_query_then_fill([&](std::uint8_t* o, std::uint32_t* l) { return plain.DecodePublicKeyBlob(blob80.data(), 80, o, l); }, &out), 0u);
  Bytes expect = {0x04};
  expect.insert(expect.end(), blob80.begin() + 16, blob80.end());
  EXPECT_EQ(out, expect);
  ASSERT_EQ(size_query_then_fill([&](std::uint8_t* o, std::uint32_t* l) { return hdzb.DecodePublicKeyBlob(blob72.data(), 72, o, l); }, &out), 0u);
  expect = {0x04};
  expect.insert(expect.end(), blob72.begin() + 8, blob72.end());
  EXPECT_EQ(out, expect);
  std::uint32_t len = 65;
  Bytes o(65);
  EXPECT_EQ(plain.DecodePublicKeyBlob(blob72.data(), 72, o.data(), &len), 1u);
  EXPECT_EQ(hdzb.DecodePublicKeyBlob(blob80.data(), 80, o.data(), &len), 1u);
  EXPECT_EQ(plain.DecodePublicKeyBlob(blob80.data(), 79, o.data(), &len), 1u);
  // One byte short of the 65 that the point takes.
  len = 64;
  EXPECT_EQ(plain.DecodePublicKeyBlob(blob80.data(), 80, o.data(), &len), 1u);
}

// The plain class accepts 04 || x || y || d (97 bytes) or the same without the 04 (96) and writes
// 120 bytes: 24 of header fields, then x, y and d. CProviderHDZB also accepts d alone and writes
// 40 bytes, with no public point in them.
TEST(ProviderLayouts, BuildPrivateKeyBlob) {
  Bytes key(97);
  key[0] = 0x04;
  for (int i = 1; i < 97; ++i) key[i] = static_cast<std::uint8_t>(i);
  CProvider plain;
  Bytes out;
  for (std::uint32_t n : {97u, 96u}) {
    // For 96 bytes the pointer steps over the 0x04, so both rounds describe the same key and the
    // same field checks hold.
    const std::uint8_t* k = n == 97 ? key.data() : key.data() + 1;
    ASSERT_EQ(size_query_then_fill([&](std::uint8_t* o, std::uint32_t* l) { return plain.BuildPrivateKeyBlob(k, n, o, l); }, &out), 0u);
    ASSERT_EQ(out.size(), 120u);
    Sm2PrivateKeyBlob b;
    // Copied into a struct instead of cast, because the byte buffer gives no promise of the
    // struct's alignment. The offsets hold only while the struct is laid out in exactly these 120
    // bytes.
    std::memcpy(&b, out.data(), 120);
    EXPECT_EQ(b.type, 7);
    EXPECT_EQ(b.version, 2);
    EXPECT_EQ(b.reserved, 0);
    EXPECT_EQ(b.header_alg_id, 0xB401u);
    EXPECT_EQ(b.public_alg_id, 0xB401u);
    EXPECT_EQ(b.public_bits, 256u);
    EXPECT_EQ(b.private_alg_id, 0xB401u);
    EXPECT_EQ(b.private_bits, 256u);
    EXPECT_EQ(Bytes(b.x, b.x + 32), Bytes(key.begin() + 1, key.begin() + 33));
    EXPECT_EQ(Bytes(b.y, b.y + 32), Bytes(key.begin() + 33, key.begin() + 65));
    EXPECT_EQ(Bytes(b.d, b.d + 32), Bytes(key.begin() + 65, key.end()));
  }
  std::uint32_t len = 120;
  Bytes o(120, 0xEE);
  EXPECT_EQ(plain.BuildPrivateKeyBlob(key.data(), 95, o.data(), &len), 1u);
  // A bare d is refused here because this blob carries the public point, which the 32 bytes do not
  // contain.
  EXPECT_EQ(plain.BuildPrivateKeyBlob(key.data(), 32, o.data(), &len), 1u);
  len = 119;
  EXPECT_EQ(plain.BuildPrivateKeyBlob(key.data(), 97, o.data(), &len), 1u);
  EXPECT_EQ(o, Bytes(120, 0xEE));

  CProviderHDZB hdzb;
  // Each input is the last n bytes of key, so all three end in the same d: for n = 32 it starts at
  // offset 65, right at d. The output must therefore be identical in all rounds.
  for (std::uint32_t n : {32u, 96u, 97u}) {
    ASSERT_EQ(size_query_then_fill([&](std::uint8_t* o2, std::uint32_t* l) { return hdzb.BuildPrivateKeyBlob(key.data() + 97 - n, n, o2, l); }, &out), 0u);
    // The header is two little-endian 32-bit numbers: 01 B4 00 00 is 0xB401 and 00 01 00 00 is
    // 256, the bit length.
    Bytes expect = {0x01, 0xB4, 0, 0, 0x00, 0x01, 0, 0};
    expect.insert(expect.end(), key.end() - 32, key.end());
    EXPECT_EQ(out, expect) << n;
  }
  // 39 is one byte short of the 8 + 32 needed. With 40 the buffer fits, and the input length of 31
  // is what gets refused.
  len = 39;
  EXPECT_EQ(hdzb.BuildPrivateKeyBlob(key.data(), 97, o.data(), &len), 1u);
  len = 40;
  EXPECT_EQ(hdzb.BuildPrivateKeyBlob(key.data(), 31, o.data(), &len), 1u);
}

// ---------------------------------------------------------------------------
// The signing and decryption paths through real providers.

// The key's 04 || x || y and d.
Bytes point_of(EVP_PKEY* key) {
  // 65 bytes are 0x04 and two coordinates of 32, so the key has to give its point uncompressed.
  Bytes p(65);
  std::size_t n = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, p.data(), p.size(), &n);
  return p;
}

// The helpers share one container name, "path", and each opens and releases its own context on it.
// The key therefore passes from one to the next through the stored container, and install must run
// before a signature or decryption with the same provider.
class ProviderPathTest : public csp_test::CspTest {
 protected:
  // Puts the key into a new container of the provider through the provider
  // object's own private-key blob.
  void install(const char16_t* wname, const char* name, EVP_PKEY* key) {
    // The assertions below leave only this helper when they fail; the calling test goes on.
    ProviderPtr obj(CreateProvider(name));
    Bytes pair = point_of(key);
    Bytes d = csp_test::bn_bytes(key, OSSL_PKEY_PARAM_PRIV_KEY, 32);
    // All 97 bytes, 04 || x || y || d, are a form that both provider classes accept, so no choice
    // by class is needed here.
    pair.insert(pair.end(), d.begin(), d.end());
    Bytes blob;
    ASSERT_EQ(size_query_then_fill([&](std::uint8_t* o, std::uint32_t* l) { return obj->BuildPrivateKeyBlob(pair.data(), 97, o, l); }, &blob), 0u);
    Prov p;
    // The flag goes through the object's own mapping: the plain class passes 0x8 on, while
    // CProviderHDZB turns it into 0xFFFF0001.
    ASSERT_TRUE(CryptAcquireContextW(p.out(), u"path", wname, PROV_RSA_FULL, obj->MapAcquireFlags(CRYPT_NEWKEYSET)))
        << std::hex << GetLastError();
    KeyH k;
    ASSERT_TRUE(CryptImportKey(p.get(), blob.data(), static_cast<DWORD>(blob.size()), 0, 0, k.out()))
        << std::hex << GetLastError();
    std::fill(blob.begin(), blob.end(), 0);
  }

  // The signer's steps: Z || M hashed by the provider, its raw signature
  // through EncodeSignature.
  Bytes sign_message(const char16_t* wname, const char* name, EVP_PKEY* key, const Bytes& msg) {
    // Checks in the helpers that return a value use EXPECT, since a fatal assertion needs a
    // function returning void.
    ProviderPtr obj(CreateProvider(name));
    Prov p;
    EXPECT_TRUE(CryptAcquireContextW(p.out(), u"path", wname, PROV_RSA_FULL, obj->MapAcquireFlags(0)))
        << std::hex << GetLastError();
    HashH h;
    EXPECT_TRUE(CryptCreateHash(p.get(), obj->GetHashAlgId(), 0, 0, h.out())) << std::hex << GetLastError();
    Sm2CurvePtr curve(sm2_curve_new());
    Bytes point = point_of(key);
    EcPointPtr pt(sm2_point_from_octets(curve.get(), point.data(), point.size()));
    // Z fills the first 32 bytes and the message is appended behind it. The provider hashes plain
    // data and adds no Z itself, so without this prefix the signature would not verify as an SM2
    // message signature.
    Bytes zm(32);
    EXPECT_EQ(sm2_compute_z(curve.get(), SM2_DEFAULT_ID, SM2_DEFAULT_ID_LEN, pt.get(), zm.data()), 1);
    zm.insert(zm.end(), msg.begin(), msg.end());
    EXPECT_TRUE(CryptHashData(h.get(), zm.data(), static_cast<DWORD>(zm.size()), 0));
    DWORD len = 0;
    // The key sits in the exchange slot because the private-key blobs carry 0xB401, the exchange
    // identifier, so signing has to name AT_KEYEXCHANGE.
    EXPECT_TRUE(CryptSignHashW(h.get(), AT_KEYEXCHANGE, nullptr, 0, nullptr, &len));
    // The buffer has slack, but the provider is told only the length it reported. EncodeSignature
    // accepts nothing but 64 bytes, so a raw signature of another size fails in the check below.
    Bytes raw(len + 64);
    EXPECT_TRUE(CryptSignHashW(h.get(), AT_KEYEXCHANGE, nullptr, 0, raw.data(), &len)) << std::hex << GetLastError();
    raw.resize(len);
    Bytes sig;
    EXPECT_EQ(size_query_then_fill([&](std::uint8_t* o, std::uint32_t* l) { return obj->EncodeSignature(raw.data(), len, o, l); }, &sig), 0u);
    return sig;
  }

  // Turns the DER ciphertext into the provider's own layout and decrypts it in the container. A
  // refused decryption gives an empty result, so callers have to compare with a plaintext that is
  // not empty.
  Bytes decrypt_envelope_key(const char16_t* wname, const char* name, const Bytes& der) {
    ProviderPtr obj(CreateProvider(name));
    Prov p;
    EXPECT_TRUE(CryptAcquireContextW(p.out(), u"path", wname, PROV_RSA_FULL, obj->MapAcquireFlags(0)));
    KeyH k;
    EXPECT_TRUE(CryptGetUserKey(p.get(), AT_KEYEXCHANGE, k.out()));
    // The decryptor's steps: a size query, then into a buffer of that size.
    Bytes buf;
    std::uint32_t len = 0;
    obj->ConvertCipher(der.data(), static_cast<std::uint32_t>(der.size()), nullptr, &len);
    buf.resize(len);
    obj->ConvertCipher(der.data(), static_cast<std::uint32_t>(der.size()), buf.data(), &len);
    // Decryption works in place and n shrinks from the ciphertext length to that of the plaintext:
    // a 16-byte session key arrives as 16 + 96 = 112 bytes and leaves as 16.
    DWORD n = len;
    if (!CryptDecrypt(k.get(), 0, TRUE, 0, buf.data(), &n)) return {};
    buf.resize(n);
    return buf;
  }
};

TEST_F(ProviderPathTest, SignAndDecryptThroughEachSm2Provider) {
  struct Case {
    const char16_t* wname;
    const char* name;
  };
  const Case cases[] = {{csp_test::kVelmo, VELMOCORP_PROVIDER_NAME}, {csp_test::kCidc, HDZB_PROVIDER_NAME}};
  int which = 0;
  for (const auto& c : cases) {
    // Each provider gets a different key, so a signature made with the other one's key could not
    // verify.
    csp_test::Key key = store_test::shared_key("sm2", which++);
    install(c.wname, c.name, key.get());

    Bytes msg = csp_test::bytes_of("the signed content");
    Bytes sig = sign_message(c.wname, c.name, key.get(), msg);
    ASSERT_EQ(sig.size(), 70u) << c.name;
    EXPECT_EQ(Bytes(sig.begin(), sig.begin() + 4), (Bytes{0x30, 0x44, 0x02, 0x20}));
    // The system's own verification and OpenSSL's agree.
    Sm2CurvePtr curve(sm2_curve_new());
    Bytes point = point_of(key.get());
    EcPointPtr pt(sm2_point_from_octets(curve.get(), point.data(), point.size()));
    EXPECT_EQ(sm2_verify_message(curve.get(), pt.get(), msg.data(), msg.size(), sig.data(), sig.size()), 1) << c.name;
    // r is at offsets 4 to 35 and s at 38 to 69, with the second INTEGER header between them. They
    // are taken out and encoded anew because OpenSSL reads an INTEGER with its top bit set as
    // negative.
    Bytes raw(sig.begin() + 4, sig.begin() + 36);
    raw.insert(raw.end(), sig.begin() + 38, sig.end());
    EXPECT_TRUE(csp_test::openssl_sm2_verify(key.get(), msg, csp_test::der_of_raw_sig(raw))) << c.name;

    // The system's SM2 encryption of a session key, opened by the provider.
    Bytes session = csp_test::bytes_of("0123456789ABCDEF");
    ByteBuffer der;
    ASSERT_TRUE(sm2_encrypt(curve.get(), pt.get(), session.data(), session.size(), &der));
    Bytes der_bytes(der.data(), der.data() + der.length());
    EXPECT_EQ(decrypt_envelope_key(c.wname, c.name, der_bytes), session) << c.name;
    // And OpenSSL's.
    EXPECT_EQ(decrypt_envelope_key(c.wname, c.name, csp_test::openssl_encrypt(key.get(), session)), session)
        << c.name;
  }
}

TEST_F(ProviderPathTest, TokenNameInAnotherCaseGetsPlatformFlagsRefused) {
  // The lower-case name selects the plain class, which passes flags of 0 on unchanged, where
  // CProviderHDZB would give 0xFFFF0003.
  ProviderPtr obj(CreateProvider("cidc cryptographic service provider v3.0.0"));
  Prov p;
  // The platform finds the token by the name, but the plain provider object
  // gives platform flags, which the token refuses.
  EXPECT_FALSE(CryptAcquireContextW(p.out(), u"any", csp_test::kCidc, PROV_RSA_FULL, obj->MapAcquireFlags(0)));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
}

TEST_F(ProviderPathTest, PublicKeyBlobsOfRealContainers) {
  struct Case {
    const char16_t* wname;
    const char* name;
    ALG_ID alg;
    DWORD flags;
  };
  // The flags and algorithm identifiers are given directly for each provider, without
  // MapAcquireFlags, so this test depends on the object only for the hash identifier, the
  // public-key blob and the signature encoding.
  const Case cases[] = {{csp_test::kVelmo, VELMOCORP_PROVIDER_NAME, CALG_SM2_SIGN, CRYPT_NEWKEYSET},
                        {csp_test::kCidc, HDZB_PROVIDER_NAME, CIDC_CALG_SM2_SIGN, CIDC_NEW_KEYSET}};
  for (const auto& c : cases) {
    ProviderPtr obj(CreateProvider(c.name));
    Prov p;
    ASSERT_TRUE(CryptAcquireContextW(p.out(), u"pub", c.wname, PROV_RSA_FULL, c.flags));
    KeyH k;
    ASSERT_TRUE(CryptGenKey(p.get(), c.alg, 0, k.out())) << std::hex << GetLastError();
    DWORD len = 0;
    ASSERT_TRUE(CryptExportKey(k.get(), 0, PUBLICKEYBLOB, 0, nullptr, &len));
    Bytes blob(len);
    ASSERT_TRUE(CryptExportKey(k.get(), 0, PUBLICKEYBLOB, 0, blob.data(), &len));
    Bytes point;
    // The exported blob has to have the exact length the class expects, 80 bytes for the plain one
    // and 72 for CProviderHDZB, or the decoding refuses it.
    ASSERT_EQ(size_query_then_fill([&](std::uint8_t* o, std::uint32_t* l) { return obj->DecodePublicKeyBlob(blob.data(), len, o, l); }, &point), 0u) << c.name;
    // The point signs: the provider's signature verifies with it.
    Sm2CurvePtr curve(sm2_curve_new());
    EcPointPtr pt(sm2_point_from_octets(curve.get(), point.data(), point.size()));
    ASSERT_TRUE(pt) << c.name;
    HashH h;
    ASSERT_TRUE(CryptCreateHash(p.get(), obj->GetHashAlgId(), 0, 0, h.out()));
    Bytes m = csp_test::bytes_of("m");
    // Z is computed from the decoded point, so a wrong coordinate would change the digest as well
    // as the verification key.
    Bytes zm(32);
    sm2_compute_z(curve.get(), SM2_DEFAULT_ID, SM2_DEFAULT_ID_LEN, pt.get(), zm.data());
    zm.insert(zm.end(), m.begin(), m.end());
    ASSERT_TRUE(CryptHashData(h.get(), zm.data(), static_cast<DWORD>(zm.size()), 0));
    Bytes raw(64);
    DWORD rl = 64;
    // The key was generated with a signing algorithm, so it is in the signature slot, unlike the
    // imported keys of the other tests.
    ASSERT_TRUE(CryptSignHashW(h.get(), AT_SIGNATURE, nullptr, 0, raw.data(), &rl));
    Bytes sig;
    ASSERT_EQ(size_query_then_fill([&](std::uint8_t* o, std::uint32_t* l) { return obj->EncodeSignature(raw.data(), 64, o, l); }, &sig), 0u);
    EXPECT_EQ(sm2_verify_message(curve.get(), pt.get(), m.data(), m.size(), sig.data(), sig.size()), 1) << c.name;
  }
}

// An SM2 key of the private number d (32 big-endian bytes), its point
// computed by the curve's own field code, through the maker's blob.
csp_test::Key sm2_key_of(const Bytes& d) {
  // d must be from 1 to n - 1: a multiple of the order gives the point at infinity, which has no
  // affine coordinates.
  Sm2Jacobian q;
  sm2_scalar_mul_base(&q, d.data());
  Sm2PrivateKeyBlob blob{};
  EXPECT_TRUE(sm2_point_to_affine_bytes(&q, blob.x, blob.y));
  std::memcpy(blob.d, d.data(), 32);
  // Of the header only the two bit lengths are set; the type and the algorithm identifiers stay
  // zero, and the key has to be made without them.
  blob.public_bits = 256;
  blob.private_bits = 256;
  EVP_PKEY* key = sm2_key_from_blob(&blob);
  // Wiped before the result is checked, so the private number leaves the blob whether or not a key
  // was made.
  sm2_blob_wipe(&blob);
  EXPECT_TRUE(key);
  return csp_test::Key(key, EVP_PKEY_free);
}

// The key pair built from a container's two records is the key the general
// decoder gives, for random keys and the extremes of d (1, n - 2, leading
// zero bytes); every other form is left to the general decoder.
TEST(Sm2KeyPairFromDer, GivesTheKeyOfTheGeneralDecoder) {
  // n - 2 is the largest private number SM2 allows: signing inverts 1 + d, which would be 0 modulo
  // n for d = n - 1. The subtraction touches only the last byte, which works because that byte of
  // the order is at least 2.
  Bytes n_minus_2(kSm2Order, kSm2Order + 32);
  n_minus_2[31] -= 2;
  Bytes one(32, 0);
  one[31] = 1;
  // With two zero bytes in front the number has 30 significant bytes, so code that drops leading
  // zeros and does not pad back to 32 would give another key or refuse it.
  Bytes short_d(32, 0x5A);
  short_d[0] = 0;
  short_d[1] = 0;
  std::vector<csp_test::Key> keys = {sm2_key_of(one), sm2_key_of(n_minus_2), sm2_key_of(short_d)};
  for (int i = 0; i < 6; ++i) keys.push_back(store_test::shared_key("sm2", 20 + i));
  for (const auto& key : keys) {
    zenq::csp::SecretBytes priv = zenq::csp::private_key_der(key.get());
    Bytes pub = zenq::csp::public_key_der(key.get());
    zenq::csp::PkeyPtr fast = zenq::csp::sm2_key_pair_from_der(priv.get(), pub);
    ASSERT_TRUE(fast);
    zenq::csp::PkeyPtr general = zenq::csp::key_from_private_der(priv.get());
    EXPECT_TRUE(zenq::csp::is_sm2_key(fast.get()));
    // EVP_PKEY_eq compares the public parts, so the private numbers are compared separately below.
    EXPECT_EQ(EVP_PKEY_eq(fast.get(), general.get()), 1);
    EXPECT_EQ(csp_test::bn_bytes(fast.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32),
              csp_test::bn_bytes(general.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32));
    // It signs, and the original key verifies.
    Bytes digest = csp_test::sm3(pub);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(fast.get(), nullptr);
    // A DER signature takes at most 72 bytes, 2 + 2 * (2 + 33), so 80 are enough.
    Bytes der(80);
    std::size_t len = der.size();
    ASSERT_TRUE(c && EVP_PKEY_sign_init(c) == 1 && EVP_PKEY_sign(c, der.data(), &len, digest.data(), 32) == 1);
    EVP_PKEY_CTX_free(c);
    der.resize(len);
    c = EVP_PKEY_CTX_new(key.get(), nullptr);
    EXPECT_TRUE(EVP_PKEY_verify_init(c) == 1 && EVP_PKEY_verify(c, der.data(), der.size(), digest.data(), 32) == 1);
    EVP_PKEY_CTX_free(c);
  }

  // Refused forms: every cut of either record, another key's point, a
  // private number of zero, an RSA key.
  csp_test::Key key = keys.back();
  zenq::csp::SecretBytes priv = zenq::csp::private_key_der(key.get());
  Bytes p(priv.get().begin(), priv.get().end());
  Bytes pub = zenq::csp::public_key_der(key.get());
  // Covers each proper prefix, the empty one included; the full record is left out because it is
  // the accepted form.
  for (std::size_t cut = 0; cut < p.size(); ++cut)
    EXPECT_FALSE(zenq::csp::sm2_key_pair_from_der(std::span(p.data(), cut), pub)) << cut;
  for (std::size_t cut = 0; cut < pub.size(); ++cut)
    EXPECT_FALSE(zenq::csp::sm2_key_pair_from_der(p, std::span(pub.data(), cut))) << cut;
  // This is the point for d = 1. Both records are well formed by themselves, so the refusal has to
  // come from checking that they belong together.
  Bytes other = zenq::csp::public_key_der(keys.front().get());
  EXPECT_FALSE(zenq::csp::sm2_key_pair_from_der(p, other));
  Bytes d = csp_test::bn_bytes(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
  // Looks for the 32 padded bytes of d inside the record. Overwriting them with zeros keeps all
  // tags and lengths valid, so only the value itself can cause the refusal.
  auto at = std::search(p.begin(), p.end(), d.begin(), d.end());
  ASSERT_NE(at, p.end());
  Bytes zero = p;
  std::fill_n(zero.begin() + (at - p.begin()), 32, 0);
  EXPECT_FALSE(zenq::csp::sm2_key_pair_from_der(zero, pub));
  csp_test::Key rsa = store_test::shared_key("rsa", 0);
  zenq::csp::SecretBytes rsa_der = zenq::csp::private_key_der(rsa.get());
  // The RSA record is tried with its own public key and then with an SM2 one, so a matching
  // partner does not help it.
  EXPECT_FALSE(zenq::csp::sm2_key_pair_from_der(rsa_der.get(), zenq::csp::public_key_der(rsa.get())));
  EXPECT_FALSE(zenq::csp::sm2_key_pair_from_der(rsa_der.get(), pub));
  std::fill(p.begin(), p.end(), 0);
  std::fill(zero.begin(), zero.end(), 0);
}

// The provider's raw signature of a digest through a hash handle of the
// context, as r || s.
Bytes sign_digest(HCRYPTPROV prov, ALG_ID hash_alg, DWORD spec, const Bytes& digest) {
  HashH h;
  EXPECT_TRUE(CryptCreateHash(prov, hash_alg, 0, 0, h.out()));
  // Setting the hash value directly skips the hashing, so no Z || M is involved. The call takes no
  // length: the digest must have the full size of the hash, 32 bytes for SM3.
  EXPECT_TRUE(CryptSetHashParam(h.get(), HP_HASHVAL, digest.data(), 0));
  Bytes raw(64);
  DWORD len = 64;
  EXPECT_TRUE(CryptSignHashW(h.get(), spec, nullptr, 0, raw.data(), &len)) << std::hex << GetLastError();
  raw.resize(len);
  return raw;
}

// OpenSSL's verification of r || s over the digest itself.
bool openssl_verifies_digest(EVP_PKEY* key, const Bytes& digest, const Bytes& raw) {
  // EVP_PKEY_verify expects DER, while the provider gives the two bare 32-byte halves.
  Bytes der = csp_test::der_of_raw_sig(raw);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
  // A wrong signature gives 0 and an error may give a negative value, so only a result of exactly
  // 1 counts as verified.
  bool ok = c && EVP_PKEY_verify_init(c) == 1 &&
            EVP_PKEY_verify(c, der.data(), der.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(c);
  return ok;
}

// An open context keeps the key it signs with: repeated signatures verify,
// a key made through the context replaces the one it holds at once, and a
// hash handle that outlives its context still signs with the container's key.
TEST_F(ProviderPathTest, AnOpenContextSignsWithTheKeyOfItsContainer) {
  struct Case {
    const char16_t* wname;
    const char* name;
    ALG_ID exchange;
  };
  const Case cases[] = {{csp_test::kVelmo, VELMOCORP_PROVIDER_NAME, CALG_SM2_KEYX},
                        {csp_test::kCidc, HDZB_PROVIDER_NAME, CIDC_CALG_SM2_KEYX}};
  int which = 10;
  for (const auto& c : cases) {
    csp_test::Key key = store_test::shared_key("sm2", which++);
    install(c.wname, c.name, key.get());
    ProviderPtr obj(CreateProvider(c.name));
    // A bare handle and not the releasing wrapper, because the test itself releases the context
    // near the end while a hash handle is still open.
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextW(&prov, u"path", c.wname, PROV_RSA_FULL, obj->MapAcquireFlags(0)));
    const ALG_ID sm3 = obj->GetHashAlgId();

    std::vector<Bytes> seen;
    for (int i = 0; i < 4; ++i) {
      Bytes digest = csp_test::sm3(csp_test::bytes_of("digest " + std::to_string(i)));
      Bytes raw = sign_digest(prov, sm3, AT_KEYEXCHANGE, digest);
      ASSERT_EQ(raw.size(), 64u) << c.name;
      EXPECT_TRUE(openssl_verifies_digest(key.get(), digest, raw)) << c.name << " " << i;
      seen.push_back(raw);
    }
    // Fresh k for every signature, also of the same digest.
    Bytes same = csp_test::sm3(csp_test::bytes_of("digest 0"));
    Bytes again = sign_digest(prov, sm3, AT_KEYEXCHANGE, same);
    EXPECT_TRUE(openssl_verifies_digest(key.get(), same, again)) << c.name;
    EXPECT_NE(again, seen[0]) << c.name;

    // The context's key handle decrypts with the key the context holds.
    Sm2CurvePtr curve(sm2_curve_new());
    // Encrypts to the point given and decrypts with the handle given, which need not match. An
    // empty result stands for a refused decryption, which is what a handle of another key has to
    // give.
    auto decrypt = [&](HCRYPTKEY key, const Bytes& plain, const EC_POINT* to) {
      ByteBuffer der;
      EXPECT_TRUE(sm2_encrypt(curve.get(), to, plain.data(), plain.size(), &der));
      std::uint32_t n = 0;
      obj->ConvertCipher(der.data(), der.length(), nullptr, &n);
      Bytes buf(n);
      obj->ConvertCipher(der.data(), der.length(), buf.data(), &n);
      DWORD len = n;
      if (!CryptDecrypt(key, 0, TRUE, 0, buf.data(), &len)) return Bytes();
      buf.resize(len);
      return buf;
    };
    // Kept from here on because the container's key is replaced below, while ciphertexts for the
    // old key are still needed.
    Bytes old_point = point_of(key.get());
    EcPointPtr old_pt(sm2_point_from_octets(curve.get(), old_point.data(), old_point.size()));
    KeyH old_handle;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, old_handle.out()));
    const Bytes session = csp_test::bytes_of("0123456789ABCDEF");
    // The second round decrypts with a handle that has been used already, so the first use must
    // not spoil the key.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(decrypt(old_handle.get(), session, old_pt.get()), session) << c.name;

    // A new key through the same context signs from the next call on.
    KeyH made;
    // The exchange algorithm makes the new key land in the slot that install filled, so it
    // replaces the old one. A signing algorithm would fill the other slot and leave the old key in
    // use.
    ASSERT_TRUE(CryptGenKey(prov, c.exchange, 0, made.out())) << std::hex << GetLastError();
    DWORD len = 0;
    ASSERT_TRUE(CryptExportKey(made.get(), 0, PUBLICKEYBLOB, 0, nullptr, &len));
    Bytes blob(len);
    ASSERT_TRUE(CryptExportKey(made.get(), 0, PUBLICKEYBLOB, 0, blob.data(), &len));
    Bytes point;
    ASSERT_EQ(size_query_then_fill([&](std::uint8_t* o, std::uint32_t* l) { return obj->DecodePublicKeyBlob(blob.data(), len, o, l); }, &point), 0u);
    EcPointPtr fresh(sm2_point_from_octets(curve.get(), point.data(), point.size()));
    ASSERT_TRUE(fresh);
    // The new key is known here only as a point, so r and s are split at byte 32 and checked with
    // sm2_verify instead of through an EVP_PKEY.
    auto verifies_with_fresh = [&](const Bytes& digest, const Bytes& raw) {
      BignumPtr r(BN_bin2bn(raw.data(), 32, nullptr)), s(BN_bin2bn(raw.data() + 32, 32, nullptr));
      return sm2_verify(curve.get(), fresh.get(), digest.data(), r.get(), s.get()) == 1;
    };
    // Both directions are checked: the signature must verify with the new key and must not verify
    // with the old one, which would show that the context still used its earlier copy.
    Bytes after = sign_digest(prov, sm3, AT_KEYEXCHANGE, same);
    EXPECT_TRUE(verifies_with_fresh(same, after)) << c.name;
    EXPECT_FALSE(openssl_verifies_digest(key.get(), same, after)) << c.name;
    // The handle read before still opens what was sent to the old key, and
    // the signature after it is the new key's again.
    EXPECT_EQ(decrypt(old_handle.get(), session, old_pt.get()), session) << c.name;
    EXPECT_TRUE(verifies_with_fresh(same, sign_digest(prov, sm3, AT_KEYEXCHANGE, same))) << c.name;
    EXPECT_EQ(decrypt(made.get(), session, fresh.get()), session) << c.name;
    EXPECT_TRUE(decrypt(made.get(), session, old_pt.get()).empty()) << c.name;

    // The context released while a hash handle of it remains.
    HashH h;
    // The hash gets its value before the context is released; only the signing comes after, so the
    // key has to stay reachable through the hash handle.
    ASSERT_TRUE(CryptCreateHash(prov, sm3, 0, 0, h.out()));
    ASSERT_TRUE(CryptSetHashParam(h.get(), HP_HASHVAL, same.data(), 0));
    ASSERT_TRUE(CryptReleaseContext(prov, 0));
    Bytes late(64);
    len = 64;
    ASSERT_TRUE(CryptSignHashW(h.get(), AT_KEYEXCHANGE, nullptr, 0, late.data(), &len)) << std::hex << GetLastError();
    EXPECT_TRUE(verifies_with_fresh(same, late)) << c.name;
    // No key of the other spec: refused, as before any key was kept.
    EXPECT_FALSE(CryptSignHashW(h.get(), AT_SIGNATURE, nullptr, 0, late.data(), &len));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  }
}

// The RSA side of the kept key: each hash is signed with its own digest
// (SHA-1 and SHA-256 in turn on one context), and a key made through the
// context signs from the next call on.
TEST_F(ProviderPathTest, AnOpenRsaContextSignsEachHashWithItsOwnDigest) {
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextW(&prov, u"rsa-kept", csp_test::kAes, PROV_RSA_AES, CRYPT_NEWKEYSET));
  // Takes over the release of the context at the end of the test, while the lambdas go on using
  // the bare handle.
  Prov owner;
  *owner.out() = prov;
  auto sign = [&](ALG_ID alg, const Bytes& msg) {
    // A new hash object for each signature, since signing finishes the hash and no more data can
    // be added to it.
    HashH h;
    EXPECT_TRUE(CryptCreateHash(prov, alg, 0, 0, h.out()));
    EXPECT_TRUE(CryptHashData(h.get(), msg.data(), static_cast<DWORD>(msg.size()), 0));
    DWORD len = 0;
    EXPECT_TRUE(CryptSignHashW(h.get(), AT_SIGNATURE, nullptr, 0, nullptr, &len));
    Bytes sig(len);
    EXPECT_TRUE(CryptSignHashW(h.get(), AT_SIGNATURE, nullptr, 0, sig.data(), &len)) << std::hex << GetLastError();
    return sig;
  };
  auto verifies = [&](HCRYPTKEY key, ALG_ID alg, const Bytes& msg, const Bytes& sig) {
    HashH h;
    EXPECT_TRUE(CryptCreateHash(prov, alg, 0, 0, h.out()));
    EXPECT_TRUE(CryptHashData(h.get(), msg.data(), static_cast<DWORD>(msg.size()), 0));
    return CryptVerifySignatureW(h.get(), sig.data(), static_cast<DWORD>(sig.size()), key, nullptr, 0) == TRUE;
  };
  KeyH first;
  // The upper 16 bits of the flags give the key length, here 1024 bits, so a signature has 128
  // bytes.
  ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 1024 << 16, first.out())) << std::hex << GetLastError();
  const Bytes msg = csp_test::bytes_of("kept");
  // SHA-1 comes back after SHA-256, so a digest choice kept from an earlier signature would show
  // in either direction. Each signature must also fail under the other hash.
  for (ALG_ID alg : {CALG_SHA1, CALG_SHA_256, CALG_SHA1}) {
    Bytes sig = sign(alg, msg);
    ASSERT_EQ(sig.size(), 128u);
    EXPECT_TRUE(verifies(first.get(), alg, msg, sig)) << std::hex << alg;
    EXPECT_FALSE(verifies(first.get(), alg == CALG_SHA1 ? CALG_SHA_256 : CALG_SHA1, msg, sig)) << std::hex << alg;
  }
  KeyH second;
  // The new key has 2048 bits, so the signature length of 256 instead of 128 bytes already shows
  // which key signed.
  ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 2048 << 16, second.out()));
  Bytes sig = sign(CALG_SHA_256, msg);
  EXPECT_EQ(sig.size(), 256u);
  EXPECT_TRUE(verifies(second.get(), CALG_SHA_256, msg, sig));
}

}  // namespace

namespace {

// The PKCS#12 import's blob (header 0x1401, public bit length 0, the rest by
// sm2_blob_from_key) goes into the maker's provider, and the export back to
// a PKCS#12 file turns the exported blob into the same key.
TEST_F(ProviderPathTest, KeyBlobsRoundTripThroughTheMakersProvider) {
  // The number chooses both the key slot and the shared key, and each round has its own container.
  for (int key_spec : {1, 2}) {
    csp_test::Key key = store_test::shared_key("sm2", key_spec);
    Sm2PrivateKeyBlob blob{};
    ASSERT_TRUE(sm2_blob_from_key(key.get(), key_spec, &blob));
    blob.type = 7;
    blob.version = 2;
    blob.reserved = 0;
    // The header identifier is the same in both rounds, so the slot has to follow from the fields
    // that sm2_blob_from_key fills by key_spec. The request for the user key below fails if the
    // key went into the other slot.
    blob.header_alg_id = 0x1401;
    blob.public_bits = 0;
    const char16_t* container = key_spec == 1 ? u"6f1c1a52-0d4b-4b0e-9a57-8c1f2f7d3e01"
                                              : u"a3e5c8f0-1b2d-4c6e-8f09-7a6b5c4d3e2f";
    Prov p;
    ASSERT_TRUE(CryptAcquireContextW(p.out(), container, csp_test::kVelmo, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    KeyH imported;
    // CRYPT_EXPORTABLE is what allows the private-key export further down; without it that call is
    // refused, as the last part of the test shows.
    ASSERT_TRUE(CryptImportKey(p.get(), reinterpret_cast<const BYTE*>(&blob), sizeof blob, 0, CRYPT_EXPORTABLE,
                               imported.out()))
        << std::hex << GetLastError();
    sm2_blob_wipe(&blob);

    KeyH k;
    ASSERT_TRUE(CryptGetUserKey(p.get(), static_cast<DWORD>(key_spec), k.out()));
    Bytes out(2048);
    DWORD len = 2048;
    ASSERT_TRUE(CryptExportKey(k.get(), 0, PRIVATEKEYBLOB, 0, out.data(), &len));
    ASSERT_EQ(len, 120u);
    Sm2PrivateKeyBlob back;
    std::memcpy(&back, out.data(), 120);
    std::fill(out.begin(), out.end(), 0);
    // The exported blob names the algorithm of its slot: the signature one for spec 2, the
    // exchange one for spec 1.
    EXPECT_EQ(back.private_alg_id, key_spec == 2 ? SM2_ALG_SIGNATURE : SM2_ALG_EXCHANGE);
    EvpPkeyPtr again(sm2_key_from_blob(&back));
    sm2_blob_wipe(&back);
    ASSERT_TRUE(again);
    EXPECT_EQ(EVP_PKEY_eq(again.get(), key.get()), 1);
    EXPECT_EQ(csp_test::bn_bytes(again.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32),
              csp_test::bn_bytes(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32));

    // Made non-exportable by importing the blob again without the flag.
    Sm2PrivateKeyBlob again_blob{};
    ASSERT_TRUE(sm2_blob_from_key(key.get(), key_spec, &again_blob));
    again_blob.type = 7;
    again_blob.version = 2;
    again_blob.header_alg_id = 0x1401;
    KeyH locked;
    // Goes into the same container and slot as the first import, so the locked key takes the place
    // of the exportable one.
    ASSERT_TRUE(CryptImportKey(p.get(), reinterpret_cast<const BYTE*>(&again_blob), sizeof again_blob, 0, 0,
                               locked.out()));
    sm2_blob_wipe(&again_blob);
    // A new handle is read after the second import, because k was opened on the exportable key.
    KeyH fresh;
    ASSERT_TRUE(CryptGetUserKey(p.get(), static_cast<DWORD>(key_spec), fresh.out()));
    // Set back to the full buffer size, since the successful export left 120 in it; the refusal
    // then cannot come from the length.
    len = 2048;
    EXPECT_FALSE(CryptExportKey(fresh.get(), 0, PRIVATEKEYBLOB, 0, out.data(), &len));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);
  }
}

}  // namespace
