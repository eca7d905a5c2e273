// The enveloped-data builder and the collection's encryption methods,
// checked against OpenSSL's reading of the envelopes, its private-key
// operations on the recipient records, its ciphers on the content, and
// `openssl cms -decrypt`.
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include "control/error_table.h"
#include "encoding/codec.h"
#include "sm/sm4.h"
#include "tests/pkcs7/envelope_fixture.h"

namespace envelope_test {
namespace {

// One row drives the big field test: the option goes to the builder, and the other columns are
// what the envelope must then show.
struct CipherCase {
  const char* label;
  OPTION option;
  const char* openssl_name;  // the cipher as OpenSSL names it (SM4 without IV: ECB)
  Bytes oid_der;             // the algorithm identifier's OBJECT IDENTIFIER
  // Sizes are in bytes. A block of 1 marks a stream cipher, whose output is as long as its input;
  // anything larger means padded output. An iv_len of 0 still expects an IV parameter, only an
  // empty one.
  std::size_t key_len, iv_len, block;
};

// Each array is a complete DER element, tag 06, then the length, then the body, because it is
// compared with the whole output of der_of_object. A changed body needs its length byte changed
// too.
const Bytes kDesOid = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x07};
const Bytes kDes3Oid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x07};
const Bytes kAesOid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02};
const Bytes kRc4Oid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x04};
const Bytes kSm4Oid = {0x06, 0x05, 0x53, 0x4D, 0x53, 0x34, 0x00};
const Bytes kSm2Oid = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};

// No cipher choice, two ciphers at once and the whole field set must all give the same envelope
// layout as an explicit 3DES. The cipher bits therefore have to be read as one value and not
// tested one by one.
const CipherCase kCiphers[] = {
    {"default", OUTPUT_BASE64, "DES-EDE3-CBC", kDes3Oid, 24, 8, 8},
    {"DES", ZENQ_CALG_DES, "DES-CBC", kDesOid, 8, 8, 8},
    {"3DES", ZENQ_CALG_3DES, "DES-EDE3-CBC", kDes3Oid, 24, 8, 8},
    {"AES", ZENQ_CALG_AES, "AES-128-CBC", kAesOid, 16, 16, 16},
    {"RC4", ZENQ_CALG_RC4, "RC4", kRc4Oid, 16, 0, 1},
    {"SM4", ZENQ_CALG_SM4, "SM4-ECB", kSm4Oid, 16, 0, 16},
    {"DES|AES", ZENQ_CALG_DES | ZENQ_CALG_AES, "DES-EDE3-CBC", kDes3Oid, 24, 8, 8},
    {"whole field", ZENQ_CALG_MASK, "DES-EDE3-CBC", kDes3Oid, 24, 8, 8},
};

// Both builders are reached through build(), so a test can run the same checks on the copying and
// the in-place path.
class EnvelopeBuild : public EnvelopeTest {
 protected:
  // The envelope from the copying builder, or from the one that turns the
  // content's own buffer into it.
  static Bytes build(std::initializer_list<const Party*> people, const Bytes& content, OPTION cipher,
                     bool in_place = false) {
    // Each entry is made from a pointer and a length into the party's own DER, so the parties have
    // to stay alive until the builder returns.
    std::vector<RecipientCert> certs;
    for (const Party* p : people) certs.push_back({p->der.data(), p->der.size()});
    ByteBuffer buffer = buffer_of(content), out;
    if (in_place) {
      // EXPECT is used here because a gtest ASSERT needs a function returning void. After a failed
      // build the caller still gets bytes back, and its own checks on the parsed result have to
      // stop the test.
      EXPECT_EQ(build_envelope_in_place(buffer, certs, cipher), 0);
      return bytes_of(buffer);
    }
    EXPECT_EQ(build_envelope(buffer, certs, cipher, out), 0);
    // The copying builder must leave its input untouched; the in-place one is exempt, since its
    // buffer becomes the envelope.
    EXPECT_EQ(bytes_of(buffer), content);
    return bytes_of(out);
  }
  OpenSslCiphers ciphers_;
};

// Every field of the envelope for each cipher choice, for an RSA and an SM2
// recipient: the DER is exactly what OpenSSL writes for what it reads (SET OF
// order included), OpenSSL's private keys give one session key from both
// records, and OpenSSL's cipher decrypts the content with it.
TEST_F(EnvelopeBuild, EveryFieldPerCipherAgreesWithOpenSsl) {
  // The two names have to differ, because the loop over the records tells Alice from Bob by name
  // alone.
  Party alice = make_party("rsa", 0, "Alice", 0x0a);
  Party bob = make_party("sm2", 0, "Bob", 0x0b);
  for (const CipherCase& c : kCiphers) {
    // The lengths cover empty content, less than one block, exactly one block of 8 and of 16, and
    // many blocks.
    for (std::size_t len : {std::size_t{0}, std::size_t{5}, std::size_t{8}, std::size_t{16}, std::size_t{1000}}) {
      for (bool in_place : {false, true}) {
        SCOPED_TRACE(std::string(c.label) + " length " + std::to_string(len) + (in_place ? " in place" : ""));
        Bytes content(len);
        // The bytes run 1, 8, 15 and so on, cut to eight bits (i = 37 gives 260, stored as 4).
        // Neighbouring blocks differ, so a lost or swapped block shows up after decryption.
        for (std::size_t i = 0; i < len; ++i) content[i] = static_cast<std::uint8_t>(i * 7 + 1);
        Bytes der = build({&alice, &bob}, content, c.option, in_place);
        Pkcs7 p7 = parse(der);
        ASSERT_TRUE(p7);
        EXPECT_EQ(encode(p7.get()), der);
        // This has to stop the test on a mismatch: p7->d is a union, and d.enveloped may be read
        // only when the type says enveloped data.
        ASSERT_EQ(OBJ_obj2nid(p7->type), NID_pkcs7_enveloped);
        const PKCS7_ENVELOPE* env = p7->d.enveloped;
        EXPECT_EQ(ASN1_INTEGER_get(env->version), 0);
        const PKCS7_ENC_CONTENT* ec = env->enc_data;
        EXPECT_EQ(OBJ_obj2nid(ec->content_type), NID_pkcs7_data);
        EXPECT_EQ(der_of_object(ec->algorithm->algorithm), c.oid_der);
        ASSERT_TRUE(ec->algorithm->parameter);
        // The parameter value is a union as well, so its type is settled before octet_string is
        // read. RC4 and SM4 go through the same check, which means they too must carry an OCTET
        // STRING, of length 0.
        ASSERT_EQ(ec->algorithm->parameter->type, V_ASN1_OCTET_STRING);
        const ASN1_OCTET_STRING* iv = ec->algorithm->parameter->value.octet_string;
        EXPECT_EQ(static_cast<std::size_t>(iv->length), c.iv_len);
        ASSERT_TRUE(ec->enc_data);
        // A block cipher always adds padding, a full block when the content already fits. With a
        // block of 8, lengths 0, 5, 8 and 1000 give 8, 8, 16 and 1008; with 16, length 16 gives
        // 32. RC4 keeps the length.
        const std::size_t expected = c.block > 1 ? (len / c.block + 1) * c.block : len;
        EXPECT_EQ(static_cast<std::size_t>(ec->enc_data->length), expected);

        ASSERT_EQ(sk_PKCS7_RECIP_INFO_num(env->recipientinfo), 2);
        Bytes keys[2];
        for (int i = 0; i < 2; ++i) {
          const PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(env->recipientinfo, i);
          EXPECT_EQ(ASN1_INTEGER_get(ri->version), 0);
          // Position says nothing about whose record this is, since the SET is sorted by encoding.
          // The record carries the issuer's name but is compared with Alice's subject, so this
          // works only while the test certificates have the same name in both places.
          const bool is_alice =
              X509_NAME_cmp(ri->issuer_and_serial->issuer, X509_get_subject_name(alice.cert.get())) == 0;
          const Party& who = is_alice ? alice : bob;
          EXPECT_EQ(ASN1_INTEGER_cmp(ri->issuer_and_serial->serial, X509_get0_serialNumber(who.cert.get())), 0);
          ASSERT_TRUE(ri->key_enc_algor->parameter);
          // An explicit NULL is expected for the RSA record and for the SM2 record alike; leaving
          // the parameter out would already fail the assertion above.
          EXPECT_EQ(ri->key_enc_algor->parameter->type, V_ASN1_NULL);
          if (is_alice) {
            EXPECT_EQ(OBJ_obj2nid(ri->key_enc_algor->algorithm), NID_rsaEncryption);
            // An RSA ciphertext is as long as the modulus, so 256 bytes fits a 2048-bit key.
            EXPECT_EQ(ri->enc_key->length, 256);
          } else {
            EXPECT_EQ(der_of_object(ri->key_enc_algor->algorithm), kSm2Oid);
            Bytes enc(ri->enc_key->data, ri->enc_key->data + ri->enc_key->length);
            // The SM2 ciphertext splits into parts: c3 is the 32-byte hash, and c2 has the length
            // of the plaintext. For 3DES c2 is therefore 24 bytes, which confirms that the bare
            // session key was encrypted.
            csp_test::Sm2Parts parts = csp_test::split_sm2_ciphertext(enc);
            EXPECT_EQ(parts.c3.size(), 32u);
            EXPECT_EQ(parts.c2.size(), c.key_len);
          }
          // Keys are filed by person, not by record index. If both records were taken for the same
          // person, the other slot would stay empty and the comparison below would fail.
          keys[is_alice ? 0 : 1] = openssl_decrypt_key(who.key.get(), ri->enc_key);
        }
        // Only the first key's size is checked, because the equality that follows carries it over
        // to the second.
        EXPECT_EQ(keys[0].size(), c.key_len);
        EXPECT_EQ(keys[0], keys[1]);
        Bytes ct(ec->enc_data->data, ec->enc_data->data + ec->enc_data->length);
        // The last argument, false, asks for decryption. The IV comes from the envelope itself, so
        // this also proves that the IV written is the one used.
        EXPECT_EQ(ciphers_.run(c.openssl_name, keys[0], Bytes(iv->data, iv->data + iv->length), ct, false), content);
      }
    }
  }
}

TEST_F(EnvelopeBuild, FreshSessionKeyAndIvEveryCall) {
  Party alice = make_party("rsa", 0, "Alice", 0x0a);
  const Bytes text = bytes_of("the same text");
  // Recipient, text and option are identical in both calls, so whatever differs between the
  // envelopes comes from values drawn anew.
  Bytes a = build({&alice}, text, ZENQ_CALG_AES), b = build({&alice}, text, ZENQ_CALG_AES);
  Pkcs7 pa = parse(a), pb = parse(b);
  ASSERT_TRUE(pa && pb);
  auto iv = [](const Pkcs7& p) {
    const ASN1_OCTET_STRING* s = p->d.enveloped->enc_data->algorithm->parameter->value.octet_string;
    return Bytes(s->data, s->data + s->length);
  };
  // The encrypted keys cannot simply be compared: RSA encryption padding is random, so they would
  // differ even for a repeated session key. Decrypting them first makes the comparison mean
  // something.
  auto key = [&](const Pkcs7& p) {
    return openssl_decrypt_key(alice.key.get(), sk_PKCS7_RECIP_INFO_value(p->d.enveloped->recipientinfo, 0)->enc_key);
  };
  EXPECT_NE(iv(pa), iv(pb));
  EXPECT_NE(key(pa), key(pb));
  EXPECT_NE(a, b);
}

// Records go in DER SET OF order whatever the collection's order, one per
// member (the same certificate twice gives two records).
TEST_F(EnvelopeBuild, OneRecordPerMemberInSetOrder) {
  Party alice = make_party("rsa", 0, "Alice", 0x0a);
  Party carol = make_party("rsa", 1, "Carol", 0x0c);
  Party bob = make_party("sm2", 0, "Bob", 0x0b);
  // The second list names Alice twice and starts with Carol, so it tests duplicates and a
  // different input order together.
  for (auto people : {std::initializer_list<const Party*>{&alice, &bob, &carol},
                      std::initializer_list<const Party*>{&carol, &alice, &bob, &alice}}) {
    Bytes der = build(people, bytes_of("x"), 0);
    Pkcs7 p7 = parse(der);
    ASSERT_TRUE(p7);
    // The expected counts are 3 and 4; merging Alice's two entries would give 3 for the second
    // list and fail.
    EXPECT_EQ(sk_PKCS7_RECIP_INFO_num(p7->d.enveloped->recipientinfo), static_cast<int>(people.size()));
    // OpenSSL sorts a SET OF when it encodes, so records left in the caller's order would come
    // back in other positions and the bytes would differ.
    EXPECT_EQ(encode(p7.get()), der);
  }
}

TEST_F(EnvelopeBuild, NoRecipientsGiveAnEmptySet) {
  // build() itself expects a return of 0, so an empty recipient list counts as success and not as
  // an error.
  Bytes der = build({}, bytes_of("nobody reads this"), ZENQ_CALG_SM4);
  Pkcs7 p7 = parse(der);
  ASSERT_TRUE(p7);
  EXPECT_EQ(sk_PKCS7_RECIP_INFO_num(p7->d.enveloped->recipientinfo), 0);
  EXPECT_EQ(encode(p7.get()), der);
  // The pattern is version 0 followed by a SET of length 0. Finding it shows that the empty SET is
  // really written, since a field left out could also be read as zero records.
  const Bytes empty_set = {0x02, 0x01, 0x00, 0x31, 0x00};
  EXPECT_NE(std::search(der.begin(), der.end(), empty_set.begin(), empty_set.end()), der.end());
}

// A recipient that cannot be encrypted to fails the whole build and leaves
// the caller's buffer as it was.
TEST_F(EnvelopeBuild, UnusableRecipientFailsAndLeavesTheOutput) {
  Party alice = make_party("rsa", 0, "Alice", 0x0a);
  Party ec = make_party("ec", 0, "Ec", 0x10);
  // Dropping the last ten bytes leaves an outer length that promises more data than there is.
  Bytes truncated(alice.der.begin(), alice.der.end() - 10);
  const Bytes garbage = bytes_of("no certificate at all");
  struct Case {
    const char* label;
    const Bytes* der;
  } cases[] = {{"P-256 key", &ec.der}, {"truncated", &truncated}, {"garbage", &garbage}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A usable recipient comes first, so success with one member must not hide the failure of the
    // next.
    std::vector<RecipientCert> certs = {{alice.der.data(), alice.der.size()}, {c.der->data(), c.der->size()}};
    ByteBuffer out;
    // The buffer starts with text in it, so the check below notices both clearing and partial
    // appending.
    out.append_text("kept");
    EXPECT_EQ(build_envelope(buffer_of(bytes_of("text")), certs, 0, out), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.length()), "kept");
  }
}

// What the builder writes, OpenSSL's cms command decrypts: each cipher but
// SM4, with the recipient first, in the middle or last of three.
TEST_F(EnvelopeBuild, OpenSslCmsDecryptsEveryPosition) {
  Party people[] = {make_party("rsa", 0, "Alice", 0x0a), make_party("rsa", 1, "Carol", 0x0c),
                    make_party("rsa", 2, "Dave", 0x0d)};
  // The command line tool works on files, so each person gets a certificate to find the record by
  // and a key to open it with.
  for (int i = 0; i < 3; ++i) {
    write_file(path("p" + std::to_string(i) + ".pem"), store_test::pem_of(people[i].cert.get()));
    write_file(path("p" + std::to_string(i) + ".key"), pem_key(people[i].key.get()));
  }
  const Bytes text = bytes_of("to three people\nwith a second line");
  for (OPTION option : {ZENQ_CALG_DES, ZENQ_CALG_3DES, ZENQ_CALG_AES, ZENQ_CALG_RC4}) {
    Bytes der = build({&people[0], &people[1], &people[2]}, text, option);
    write_file(path("env.der"), der);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(std::to_string(option) + " recipient " + std::to_string(i));
      // OpenSSL 3 keeps DES and RC4 in its legacy provider. Naming one provider stops the
      // automatic loading of the default one, so both are listed. With -binary the text's line
      // ends are not translated.
      auto r = openssl({"cms", "-decrypt", "-inform", "DER", "-in", path("env.der"), "-recip",
                        path("p" + std::to_string(i) + ".pem"), "-inkey", path("p" + std::to_string(i) + ".key"),
                        "-binary", "-provider", "legacy", "-provider", "default"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(bytes_of(r.out), text);
    }
  }
}

// OpenSSL's SM2 decryption (GB/T 32918.4, its own implementation) opens the
// SM2 record's encryptedKey with the recipient's private key.
TEST_F(EnvelopeBuild, OpenSslSm2DecryptsTheSm2Record) {
  Party bob = make_party("sm2", 0, "Bob", 0x0b);
  // The two ciphers give session keys of different lengths, 16 and 24 bytes, so a fixed size in
  // the SM2 path would be noticed.
  for (OPTION option : {ZENQ_CALG_SM4, ZENQ_CALG_3DES}) {
    Pkcs7 p7 = parse(build({&bob}, bytes_of("text"), option));
    ASSERT_TRUE(p7);
    const PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(p7->d.enveloped->recipientinfo, 0);
    Bytes enc(ri->enc_key->data, ri->enc_key->data + ri->enc_key->length);
    write_file(path("key.sm2"), enc);
    write_file(path("bob.key"), pem_key(bob.key.get()));
    auto r = openssl({"pkeyutl", "-decrypt", "-inkey", path("bob.key"), "-in", path("key.sm2")});
    EXPECT_EQ(r.status, 0) << r.err;
    // The command's output is the raw session key, so only its length can be predicted here; its
    // value is checked against the content in the field test.
    EXPECT_EQ(r.out.size(), option == ZENQ_CALG_SM4 ? 16u : 24u);
  }
}

// These tests go through the collection object instead of calling the builder, so they also cover
// output encoding, file handling and the reported errors.
class EncryptMethods : public EnvelopeTest {};

TEST_F(EncryptMethods, DefaultFlagsGiveOneLineOfBase64AndHexOnRequest) {
  Party alice = make_party("rsa", 0, "Alice", 0x0a);
  com::Ptr<CCertificates> col = collection_of({&alice});
  PageString msg = page("hello"), b64, hex;
  ASSERT_EQ(col->EncryptMessage(msg.get(), OUTPUT_BASE64, b64.out()), S_OK);
  std::u16string t = text_of(b64.get());
  EXPECT_EQ(t.find_first_of(u"\r\n"), std::u16string::npos);
  // Narrowing each UTF-16 unit to a char loses nothing here, as base64 uses ASCII only.
  Pkcs7 p7 = parse(bytes_of(base64_decode(std::string(t.begin(), t.end()).c_str())));
  ASSERT_TRUE(p7);
  EXPECT_EQ(OBJ_obj2nid(p7->d.enveloped->enc_data->algorithm->algorithm), NID_des_ede3_cbc);
  // The five letters of "hello" are encrypted as five single bytes and padded to one block of 8.
  // As UTF-16 they would be 10 bytes and give 16.
  EXPECT_EQ(p7->d.enveloped->enc_data->enc_data->length, 8);

  ASSERT_EQ(col->EncryptMessage(msg.get(), OUTPUT_HEX | ZENQ_CALG_RC4, hex.out()), S_OK);
  std::u16string h = text_of(hex.get());
  Pkcs7 p7h = parse(bytes_of(hex_decode(std::string(h.begin(), h.end()).c_str())));
  ASSERT_TRUE(p7h);
  // RC4 adds no padding, so the ciphertext shows the plaintext length directly: 5.
  EXPECT_EQ(p7h->d.enveloped->enc_data->enc_data->length, 5);
}

// A member that is no certificate object of this system, or holds no
// certificate, or whose key cannot be encrypted to, fails the call with its
// own row: no text comes back, no file is written.
TEST_F(EncryptMethods, FailedBuildIsReportedAndHandsBackNothing) {
  Party alice = make_party("rsa", 0, "Alice", 0x0a);
  Party ec = make_party("ec", 0, "Ec", 0x10);
  com::Ptr<CCertFilter> filter = com::make_object<CCertFilter>();
  com::Ptr<CCertificate> empty = com::make_object<CCertificate>();
  write_file(path("plain.txt"), std::string("file text"));
  struct Case {
    const char* label;
    IUnknown* member;
  } cases[] = {{"filter object", static_cast<ICertFilter*>(filter.get())},
               {"empty certificate object", static_cast<ICertificate*>(empty.get())},
               {"P-256 certificate", static_cast<ICertificate*>(object_of(ec).detach())}};
  // The P-256 object was detached from its smart pointer, so the table holds that reference itself
  // until the Release after the loop. The first two members stay owned by their own pointers.
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    com::Ptr<CCertificates> col = collection_of({&alice});
    // Add takes each of these members without complaint; the problem comes to light only when the
    // collection is asked to encrypt.
    ASSERT_EQ(col->Add(c.member), S_OK);
    PageString msg = page("text"), out;
    EXPECT_EQ(col->EncryptMessage(msg.get(), OUTPUT_BASE64, out.out()), hresult(0x80082001));
    EXPECT_EQ(failure(), u"1520:加密数据失败:0x80082001(00000000)");
    EXPECT_EQ(out.get(), nullptr);

    PageString src = page(path("plain.txt")), dest = page(path("out.p7"));
    // Starting from true shows that the call itself writes false on failure. The same cause gives
    // another HRESULT and row here than in EncryptMessage.
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(col->EncryptFileEx(src.get(), dest.get(), OUTPUT_BASE64, &ok), hresult(0x80082003));
    EXPECT_EQ(failure(), u"1570:加密文件失败:0x80082003(00000000)");
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_FALSE(file_exists(path("out.p7")));
  }
  cases[2].member->Release();
}

TEST_F(EncryptMethods, FileMethodWritesTheEnvelopeInTheAskedForm) {
  Party alice = make_party("rsa", 0, "Alice", 0x0a);
  write_file(path("alice.pem"), store_test::pem_of(alice.cert.get()));
  write_file(path("alice.key"), pem_key(alice.key.get()));
  // The last three bytes are not printable text, so a character conversion on the way to the
  // envelope would be caught.
  const std::string text = "file content\x01\x02\xff";
  write_file(path("plain.bin"), text);
  com::Ptr<CCertificates> col = collection_of({&alice});
  // The rounds cover the three file forms: raw DER when no output bit is set, then base64, then
  // hex. All write to the same path, so later rounds replace an existing file.
  for (OPTION option : {ZENQ_CALG_AES, OUTPUT_BASE64 | ZENQ_CALG_DES, OUTPUT_HEX}) {
    SCOPED_TRACE(option);
    PageString src = page(path("plain.bin")), dest = page(path("out.p7"));
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(col->EncryptFileEx(src.get(), dest.get(), option, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    Bytes written = csp_test::read_file(path("out.p7"));
    Bytes der = written;
    // With neither output bit set, both conditions are skipped and the file's bytes are taken as
    // the DER.
    if (option & OUTPUT_HEX) der = bytes_of(hex_decode(std::string(written.begin(), written.end()).c_str()));
    if (option & OUTPUT_BASE64) der = bytes_of(base64_decode(std::string(written.begin(), written.end()).c_str()));
    write_file(path("env.der"), der);
    auto r = openssl({"cms", "-decrypt", "-inform", "DER", "-in", path("env.der"), "-recip", path("alice.pem"),
                      "-inkey", path("alice.key"), "-binary", "-provider", "legacy", "-provider", "default"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text);
  }
}

TEST_F(EncryptMethods, FileFailuresKeepTheirRows) {
  Party alice = make_party("rsa", 0, "Alice", 0x0a);
  com::Ptr<CCertificates> col = collection_of({&alice});
  write_file(path("plain.txt"), std::string("x"));
  VARIANT_BOOL ok = VARIANT_TRUE;
  PageString missing = page(path("missing.txt")), dest = page(path("out.p7"));
  EXPECT_EQ(col->EncryptFileEx(missing.get(), dest.get(), 0, &ok), hresult(0x80082001));
  EXPECT_EQ(failure(), u"1546:读取文件失败:0x80082001(00000000)");
  EXPECT_EQ(ok, VARIANT_FALSE);
  // The flag is set back to true because the previous call left it false, which would make the
  // next check pass without proving anything.
  ok = VARIANT_TRUE;
  // The source is readable this time, so the failure can only come from the destination, and it
  // must carry the write row and not the read row.
  PageString src = page(path("plain.txt")), nowhere = page(path("no/such/folder/out.p7"));
  EXPECT_EQ(col->EncryptFileEx(src.get(), nowhere.get(), 0, &ok), hresult(0x80082002));
  EXPECT_EQ(failure(), u"1590:写入文件失败:0x80082002(00000000)");
  EXPECT_EQ(ok, VARIANT_FALSE);
}

}  // namespace
}  // namespace envelope_test
