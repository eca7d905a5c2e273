// Decryption through the certificate object and through the control, with
// keys in the RSA provider, the maker's SM2 provider and the token: round
// trips, envelopes made by `openssl cms -encrypt`, and the failures, which
// after a key was tried are one and the same on each path.
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include "encoding/codec.h"
#include "tests/encoding/acp_setting.h"
#include "tests/pkcs7/envelope_fixture.h"

namespace envelope_test {
namespace {

const std::u16string kCertificateFailed = u"2541:解密失败:0x80083003(00000000)";
const std::u16string kStoreFailed = u"1127:解密失败:0x80083005(00000000)";

class Decrypt : public EnvelopeTest {
 protected:
  void SetUp() override {
    EnvelopeTest::SetUp();
    install(alice_, Holder::rsa, u"alice");
    install(bob_, Holder::velmo, u"bob");
    install(tina_, Holder::token, u"tina");
    add_to_my(carol_, nullptr);  // no key-provider property
    CRYPT_KEY_PROV_INFO nowhere{};
    nowhere.pwszContainerName = const_cast<LPWSTR>(u"nobody");
    nowhere.pwszProvName = const_cast<LPWSTR>(csp_test::kEnhanced);
    nowhere.dwProvType = PROV_RSA_FULL;
    nowhere.dwKeySpec = AT_KEYEXCHANGE;
    add_to_my(dave_, &nowhere);  // a container that does not exist
  }

  // Both entry points fail with their uniform row.
  void expect_failed(const Party& who, const Bytes& envelope) {
    Outcome c = with_certificate(who, envelope);
    EXPECT_EQ(c.hr, hresult(0x80083003));
    EXPECT_EQ(c.description, kCertificateFailed);
    Outcome s = with_store(envelope);
    EXPECT_EQ(s.hr, hresult(0x80083005));
    EXPECT_EQ(s.description, kStoreFailed);
  }
  void expect_plain(const Party& who, const Bytes& envelope, const std::string& text) {
    Outcome c = with_certificate(who, envelope);
    EXPECT_EQ(c.hr, S_OK) << std::string(c.description.begin(), c.description.end());
    EXPECT_EQ(c.plain, text);
    Outcome s = with_store(envelope);
    EXPECT_EQ(s.hr, S_OK);
    EXPECT_EQ(s.plain, text);
  }

  Party alice_ = make_party("rsa", 0, "Alice", 0x0a);
  Party bob_ = make_party("sm2", 0, "Bob", 0x0b);
  Party tina_ = make_party("sm2", 1, "Tina", 0x0c);
  Party carol_ = make_party("rsa", 1, "Carol", 0x0d);
  Party dave_ = make_party("rsa", 2, "Dave", 0x0e);
  Party stranger_ = make_party("rsa", 3, "Stranger", 0x0f);
};

// Every content cipher, for a key in each of the three providers, through
// both entry points; the holder's record comes after a stranger's.
TEST_F(Decrypt, RoundTripEveryCipherEveryProvider) {
  const std::string text = "round trip \x01\x7f text";
  for (const Party* who : {&alice_, &bob_, &tina_}) {
    for (OPTION cipher : {0, ZENQ_CALG_DES, ZENQ_CALG_3DES, ZENQ_CALG_AES, ZENQ_CALG_RC4, ZENQ_CALG_SM4}) {
      SCOPED_TRACE(std::to_string(cipher) + " " + std::to_string(who->der.size()));
      expect_plain(*who, encrypt({&stranger_, who}, text, cipher), text);
    }
  }
}

// What `openssl cms -encrypt` makes for three people, the user last, opens
// through both entry points, AES-192 and AES-256 included.
TEST_F(Decrypt, OpenSslCmsEnvelopes) {
  write_file(path("s.pem"), store_test::pem_of(stranger_.cert.get()));
  write_file(path("c.pem"), store_test::pem_of(carol_.cert.get()));
  write_file(path("a.pem"), store_test::pem_of(alice_.cert.get()));
  const std::string text = "made by openssl cms";
  write_file(path("plain.txt"), text);
  for (const char* cipher : {"-des3", "-aes128", "-aes192", "-aes256", "-des", "-rc4"}) {
    SCOPED_TRACE(cipher);
    auto r = openssl({"cms", "-encrypt", cipher, "-binary", "-outform", "DER", "-in", path("plain.txt"), "-out",
                      path("env.der"), "-provider", "legacy", "-provider", "default", path("s.pem"), path("c.pem"),
                      path("a.pem")});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_plain(alice_, csp_test::read_file(path("env.der")), text);
  }
}

// The envelope's parts, changed one at a time with OpenSSL, for an envelope
// to alice (3DES) made by the builder.
class Tampered : public Decrypt {
 protected:
  template <class F>
  Bytes changed(const Bytes& envelope, F change) {
    Pkcs7 p7 = parse(envelope);
    EXPECT_TRUE(p7);
    change(p7->d.enveloped);
    return encode(p7.get());
  }
  static void set_key(PKCS7_ENVELOPE* env, const Bytes& encrypted) {
    PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(env->recipientinfo, 0);
    ASN1_STRING_set(ri->enc_key, encrypted.data(), static_cast<int>(encrypted.size()));
  }
  static void set_iv(PKCS7_ENVELOPE* env, const Bytes& iv) {
    ASN1_OCTET_STRING* s = env->enc_data->algorithm->parameter->value.octet_string;
    ASN1_OCTET_STRING_set(s, iv.data(), static_cast<int>(iv.size()));
  }
  static Bytes random(std::size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
  }
  // A whole envelope of another producer: one record for who (RSA), the
  // content under the named OpenSSL cipher with the given key and IV.
  Bytes foreign(const Party& who, int nid, const char* openssl_name, const Bytes& key, const Bytes& iv,
                const std::string& text) {
    Bytes base = encrypt({&who}, "placeholder", ZENQ_CALG_AES);
    Bytes ct = ciphers_.run(openssl_name, key, iv, bytes_of(text), true);
    return changed(base, [&](PKCS7_ENVELOPE* env) {
      set_key(env, csp_test::openssl_encrypt(who.key.get(), key));
      X509_ALGOR_set0(env->enc_data->algorithm, OBJ_nid2obj(nid), V_ASN1_OCTET_STRING,
                      [&] {
                        ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
                        ASN1_OCTET_STRING_set(s, iv.data(), static_cast<int>(iv.size()));
                        return s;
                      }());
      ASN1_OCTET_STRING_set(env->enc_data->enc_data, ct.data(), static_cast<int>(ct.size()));
    });
  }
  OpenSslCiphers ciphers_;
};

// Whichever step after the key fails — the provider refusing the encrypted
// key, a session key of the wrong length, an IV of the wrong length or none,
// bad padding, a cut ciphertext, an SM2 ciphertext the provider object
// refuses — the page sees the same code and site on each path.
TEST_F(Tampered, EveryFailureAfterTheKeyLooksTheSame) {
  const Bytes good = encrypt({&alice_}, "secret text", ZENQ_CALG_3DES);
  Bytes enc_key;
  {
    Pkcs7 p7 = parse(good);
    const ASN1_OCTET_STRING* k = sk_PKCS7_RECIP_INFO_value(p7->d.enveloped->recipientinfo, 0)->enc_key;
    enc_key.assign(k->data, k->data + k->length);
  }
  Bytes session = openssl_decrypt_key(alice_.key.get(), enc_key);
  ASSERT_EQ(session.size(), 24u);

  struct Case {
    const char* label;
    Bytes envelope;
  };
  Bytes bad_block = enc_key;
  bad_block[10] ^= 0x01;
  Bytes bob_env = encrypt({&bob_}, "secret text", ZENQ_CALG_SM4);
  std::vector<Case> cases = {
      {"key block damaged", changed(good, [&](PKCS7_ENVELOPE* e) { set_key(e, bad_block); })},
      {"key block short",
       changed(good, [&](PKCS7_ENVELOPE* e) { set_key(e, Bytes(enc_key.begin(), enc_key.end() - 1)); })},
      {"session key 23 bytes",
       changed(good, [&](PKCS7_ENVELOPE* e) { set_key(e, csp_test::openssl_encrypt(alice_.key.get(), random(23))); })},
      {"session key 32 bytes",
       changed(good, [&](PKCS7_ENVELOPE* e) { set_key(e, csp_test::openssl_encrypt(alice_.key.get(), random(32))); })},
      // "secret text" ends in five padding bytes 05; a change to the block
      // before turns the last one into 09, which no 8-byte block can carry.
      {"bad padding", changed(good, [&](PKCS7_ENVELOPE* e) { e->enc_data->enc_data->data[7] ^= 0x05 ^ 0x09; })},
      {"IV 7 bytes", changed(good, [&](PKCS7_ENVELOPE* e) { set_iv(e, random(7)); })},
      {"IV 16 bytes", changed(good, [&](PKCS7_ENVELOPE* e) { set_iv(e, random(16)); })},
      {"no IV", changed(good,
                        [&](PKCS7_ENVELOPE* e) {
                          X509_ALGOR_set0(e->enc_data->algorithm, OBJ_nid2obj(NID_des_ede3_cbc), V_ASN1_NULL, nullptr);
                        })},
      {"content cut", changed(good,
                              [&](PKCS7_ENVELOPE* e) {
                                ASN1_OCTET_STRING* s = e->enc_data->enc_data;
                                ASN1_STRING_set(s, s->data, s->length - 1);
                              })},
      {"content empty", changed(good, [&](PKCS7_ENVELOPE* e) { ASN1_STRING_set(e->enc_data->enc_data, "", 0); })},
      {"no content", changed(good,
                             [&](PKCS7_ENVELOPE* e) {
                               ASN1_OCTET_STRING_free(e->enc_data->enc_data);
                               e->enc_data->enc_data = nullptr;
                             })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    expect_failed(alice_, c.envelope);
  }
  // The SM2 record cut inside its SEQUENCE, which ConvertCipher refuses.
  Bytes bob_bad = changed(bob_env, [&](PKCS7_ENVELOPE* e) {
    PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(e->recipientinfo, 0);
    Bytes k(ri->enc_key->data, ri->enc_key->data + ri->enc_key->length - 1);
    set_key(e, k);
  });
  expect_failed(bob_, bob_bad);
  expect_failed(tina_, changed(encrypt({&tina_}, "x", ZENQ_CALG_AES), [&](PKCS7_ENVELOPE* e) {
    PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(e->recipientinfo, 0);
    ri->enc_key->data[ri->enc_key->length - 1] ^= 0x01;  // C2: the SM2 check value fails
  }));
}

// Key sizes other producers use decrypt; sizes outside a cipher's range do
// not, and an unlisted content algorithm is taken for AES-128-CBC.
TEST_F(Tampered, OtherProducersKeySizesAndAlgorithms) {
  const std::string text = "from another producer";
  expect_plain(alice_, foreign(alice_, NID_rc4, "RC4", random(5), {}, text), text);
  expect_plain(alice_, foreign(alice_, NID_rc4, "RC4", random(32), {}, text), text);
  expect_plain(alice_, foreign(alice_, NID_aes_256_cbc, "AES-256-CBC", random(32), random(16), text), text);
  expect_plain(alice_, foreign(alice_, NID_aes_192_cbc, "AES-192-CBC", random(24), random(16), text), text);
  expect_failed(alice_, foreign(alice_, NID_rc4, "RC4", random(4), {}, text));
  expect_failed(alice_, foreign(alice_, NID_rc4, "RC4", random(33), {}, text));
  // AES-256 named, with a 16-byte key: no cipher run on a padded key.
  Bytes short_key = random(16);
  Bytes env = foreign(alice_, NID_aes_128_cbc, "AES-128-CBC", short_key, random(16), text);
  expect_failed(alice_, changed(env, [&](PKCS7_ENVELOPE* e) {
    e->enc_data->algorithm->algorithm = OBJ_nid2obj(NID_aes_256_cbc);
  }));
  // An identifier no row names: AES-128-CBC.
  expect_plain(alice_, changed(env, [&](PKCS7_ENVELOPE* e) {
    e->enc_data->algorithm->algorithm = OBJ_txt2obj("1.2.3.4.5", 1);
  }), text);
}

TEST_F(Decrypt, DecodingFailuresPerEntryPoint) {
  struct Case {
    const char* label;
    Bytes bytes;
    HRESULT code;
    std::u16string certificate, store;
  };
  Pkcs7 signed_data(PKCS7_new());
  PKCS7_set_type(signed_data.get(), NID_pkcs7_signed);
  PKCS7_content_new(signed_data.get(), NID_pkcs7_data);
  Pkcs7 bare(PKCS7_new());
  bare->type = OBJ_nid2obj(NID_pkcs7_enveloped);  // envelopedData without its content
  const Case cases[] = {
      {"not PKCS#7", bytes_of("this is no PKCS#7 at all"), hresult(0x80083001),
       u"2446:解码PKCS7失败:0x80083001(00000000)", u"1050:解码PKCS7失败:0x80083001(00000000)"},
      {"no content", encode(bare.get()), hresult(0x80083001), u"2446:解码PKCS7失败:0x80083001(00000000)",
       u"1050:解码PKCS7失败:0x80083001(00000000)"},
      {"signed data", encode(signed_data.get()), hresult(0x80083002), u"2450:解码PKCS7失败:0x80083002(00000000)",
       u"1054:解码PKCS7失败:0x80083002(00000000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.bytes.empty());
    Outcome o = with_certificate(alice_, c.bytes);
    EXPECT_EQ(o.hr, c.code);
    EXPECT_EQ(o.description, c.certificate);
    o = with_store(c.bytes);
    EXPECT_EQ(o.hr, c.code);
    EXPECT_EQ(o.description, c.store);
  }
}

// The control finds the record's certificate in MY by issuer and serial
// number: none there is "查找秘钥失败"; one there whose key cannot be had (no
// key-provider property, a container that does not exist) is a failed
// decryption, not an empty success.
TEST_F(Decrypt, StoreLookup) {
  Outcome o = with_store(encrypt({&stranger_}, "x", 0));
  EXPECT_EQ(o.hr, hresult(0x80083004));
  EXPECT_EQ(o.description, u"1119:查找秘钥失败:0x80083004(00000000)");
  for (const Party* p : {&carol_, &dave_}) {
    o = with_store(encrypt({&stranger_, p}, "x", 0));
    EXPECT_EQ(o.hr, hresult(0x80083005));
    EXPECT_EQ(o.description, kStoreFailed);
  }
  // A usable record after an unusable one still opens.
  o = with_store(encrypt({&carol_, &bob_, &dave_}, "found later", ZENQ_CALG_SM4));
  EXPECT_EQ(o.hr, S_OK);
  EXPECT_EQ(o.plain, "found later");
}

TEST_F(Decrypt, MessageFrames) {
  com::Ptr<CCertificate> a = object_of(alice_);
  com::Ptr<CVelmoZenq> z = com::make_object<CVelmoZenq>();
  // Missing message (null or empty).
  for (BSTR in : {static_cast<BSTR>(nullptr), SysAllocString(u"")}) {
    PageString keep(in), out;
    EXPECT_EQ(a->DecryptMessage(in, 1, out.out()), hresult(0x80082001));
    EXPECT_EQ(failure(), u"2606:解码数据失败:0x80082001(00000000)");
    EXPECT_EQ(z->DecryptMessage(in, 1, out.out()), hresult(0x80082001));
    EXPECT_EQ(failure(), u"0272:解码数据失败:0x80082001(00000000)");
  }
  // Base64 broken into lines decodes; hex input; base64 output.
  const Bytes env = encrypt({&alice_}, "lines", ZENQ_CALG_AES);
  std::string b64 = cert_test::openssl_base64(env), wrapped;
  for (std::size_t i = 0; i < b64.size(); i += 64) wrapped += b64.substr(i, 64) + "\r\n";
  PageString in = page(wrapped), out;
  ASSERT_EQ(a->DecryptMessage(in.get(), INPUT_BASE64 | OUTPUT_BASE64, out.out()), S_OK);
  EXPECT_EQ(text_of(out.get()), u"bGluZXM=");
  PageString hex = page(std::string(hex_encode(env.data(), static_cast<std::uint32_t>(env.size())).data())), out2;
  ASSERT_EQ(z->DecryptMessage(hex.get(), INPUT_HEX | OUTPUT_HEX, out2.out()), S_OK);
  EXPECT_EQ(text_of(out2.get()), u"6c696e6573");
  // A certificate object without a certificate decrypts nothing.
  com::Ptr<CCertificate> none = com::make_object<CCertificate>();
  PageString out3;
  EXPECT_EQ(none->DecryptMessage(in.get(), INPUT_BASE64, out3.out()), hresult(0x80083003));
  EXPECT_EQ(failure(), kCertificateFailed);
}

// Without bits 4 and 8 the envelope comes back as its bytes read through the
// ANSI code page, one character a byte under ISO-8859-1, and goes in the
// same way; the plaintext comes back the same way too.
TEST_F(Decrypt, RawFormsUnderALosslessCodePage) {
  AcpSetting latin1("28591");
  com::Ptr<CCertificates> col = collection_of({&alice_});
  com::Ptr<CCertificate> a = object_of(alice_);
  com::Ptr<CVelmoZenq> z = com::make_object<CVelmoZenq>();
  const std::u16string text = u"raw \u00e9t\u00e9";
  PageString msg(SysAllocStringLen(text.data(), static_cast<ULONG>(text.size()))), raw;
  ASSERT_EQ(col->EncryptMessage(msg.get(), ZENQ_CALG_SM4, raw.out()), S_OK);
  const std::u16string units = text_of(raw.get());
  Bytes der;
  for (char16_t u : units) {
    ASSERT_LT(u, 0x100);
    der.push_back(static_cast<std::uint8_t>(u));
  }
  Pkcs7 p7 = parse(der);
  ASSERT_TRUE(p7);
  EXPECT_EQ(encode(p7.get()), der);
  PageString back, back2;
  ASSERT_EQ(a->DecryptMessage(raw.get(), 0, back.out()), S_OK);
  EXPECT_EQ(text_of(back.get()), text);
  ASSERT_EQ(z->DecryptMessage(raw.get(), 0, back2.out()), S_OK);
  EXPECT_EQ(text_of(back2.get()), text);
}

// The file methods: raw plaintext whatever the output bits; their own read
// and write rows; a failed core leaves the destination alone.
TEST_F(Decrypt, FileFrames) {
  const std::string text("file plaintext \x00\x01", 17);
  const Bytes env = encrypt({&alice_}, std::string(text.data(), text.size()), ZENQ_CALG_DES);
  write_file(path("env.b64"), cert_test::openssl_base64(env));
  write_file(path("env.der"), env);
  com::Ptr<CCertificate> a = object_of(alice_);
  com::Ptr<CVelmoZenq> z = com::make_object<CVelmoZenq>();
  using Call = std::function<HRESULT(BSTR, BSTR, LONG, VARIANT_BOOL*)>;
  struct EntryPoint {
    const char* label;
    Call call;
    std::u16string read, write;
  } entries[] = {
      {"certificate", [&](BSTR s, BSTR d, LONG o, VARIANT_BOOL* r) { return a->DecryptFileEx(s, d, o, r); },
       u"2558:读取文件失败:0x80082001(00000000)", u"2584:写入文件失败:0x80082003(00000000)"},
      {"control", [&](BSTR s, BSTR d, LONG o, VARIANT_BOOL* r) { return z->DecryptFileEx(s, d, o, r); },
       u"0616:读取文件失败:0x80082001(00000000)", u"0655:写入文件失败:0x80082003(00000000)"},
  };
  for (EntryPoint& e : entries) {
    SCOPED_TRACE(e.label);
    for (auto [src, opt] : {std::pair{"env.b64", INPUT_BASE64 | OUTPUT_BASE64}, std::pair{"env.der", 0}}) {
      PageString s = page(path(src)), d = page(path("out.bin"));
      VARIANT_BOOL ok = VARIANT_FALSE;
      ASSERT_EQ(e.call(s.get(), d.get(), opt, &ok), S_OK);
      EXPECT_EQ(ok, VARIANT_TRUE);
      Bytes got = csp_test::read_file(path("out.bin"));
      EXPECT_EQ(std::string(got.begin(), got.end()), text);
    }
    VARIANT_BOOL ok = VARIANT_TRUE;
    PageString missing = page(path("missing")), d = page(path("out.bin"));
    EXPECT_EQ(e.call(missing.get(), d.get(), 0, &ok), hresult(0x80082001));
    EXPECT_EQ(failure(), e.read);
    EXPECT_EQ(ok, VARIANT_FALSE);
    PageString s = page(path("env.der")), nowhere = page(path("no/such/dir/out"));
    EXPECT_EQ(e.call(s.get(), nowhere.get(), 0, &ok), hresult(0x80082003));
    EXPECT_EQ(failure(), e.write);
    // A failed core writes nothing.
    write_file(path("garbage"), std::string("no envelope"));
    PageString g = page(path("garbage")), fresh = page(path("untouched"));
    EXPECT_TRUE(FAILED(e.call(g.get(), fresh.get(), 0, &ok)));
    EXPECT_FALSE(file_exists(path("untouched")));
  }
}

}  // namespace
}  // namespace envelope_test
