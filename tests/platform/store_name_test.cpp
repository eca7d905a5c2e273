// Names as X.500 text (CertNameToStrW): names written byte by byte so that
// attribute order, string types and odd values are exactly what the tests say.
#include <openssl/objects.h>

#include "store_fixture.h"

using namespace store_test;

namespace {

// Builds one DER element: tag, length, then content. A length below 128 takes one byte, up to 255
// it is 0x81 plus one byte, and above that 0x82 plus two, so 300 becomes 82 01 2C. Content must
// stay under 65536 bytes, because only two length bytes are ever written.
Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out = {tag};
  std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The result is the whole OID element, tag and length included, so it goes into an attribute
// without another tlv(). The 1 passed to OBJ_txt2obj accepts only dotted numbers, not names such
// as "CN".
Bytes oid(const char* dotted) {
  ASN1_OBJECT* o = OBJ_txt2obj(dotted, 1);
  unsigned char* der = nullptr;
  int n = i2d_ASN1_OBJECT(o, &der);
  Bytes b(der, der + n);
  OPENSSL_free(der);
  ASN1_OBJECT_free(o);
  return b;
}

// Copies the bytes with no conversion. The tag passed beside them to atv() decides how they will
// be read, which lets a test pair a tag with bytes that do not suit it.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One attribute: its type and its value element.
Bytes atv(const char* type, std::uint8_t tag, const Bytes& value) { return tlv(0x30, cat({oid(type), tlv(tag, value)})); }
// Members stay in the order given. DER would sort a SET, so this can build orders that a strict
// encoder would not produce.
Bytes rdn(std::initializer_list<Bytes> attrs) { return tlv(0x31, cat(attrs)); }
Bytes name(std::initializer_list<Bytes> rdns) { return tlv(0x30, cat(rdns)); }

constexpr std::uint8_t UTF8 = 0x0C, PRINTABLE = 0x13, T61 = 0x14, IA5 = 0x16, UNIVERSAL = 0x1C, BMP = 0x1E;

// Asks for the size first, then fills a buffer of exactly that size. The count includes the
// terminator: "CN=v" needs 5 and comes back as 4 characters. Even an empty result must count 1, or
// need - 1 would wrap.
std::u16string render(const Bytes& n, DWORD type = CERT_X500_NAME_STR) {
  CERT_NAME_BLOB blob{static_cast<DWORD>(n.size()), const_cast<BYTE*>(n.data())};
  DWORD need = CertNameToStrW(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &blob, type, nullptr, 0);
  // Filled with a value other than zero, so that the terminator check below passes only if the
  // call wrote one.
  std::u16string out(need, u'\xFFFF');
  DWORD got = CertNameToStrW(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &blob, type, out.data(), need);
  EXPECT_EQ(got, need);
  EXPECT_EQ(out[need - 1], u'\0');
  out.resize(need - 1);
  return out;
}

TEST(CertNameToStr, AttributeKeysInEncodedOrder) {
  struct Case {
    const char* oid;
    const char16_t* key;
  };
  // The last entry has no short key, so its dotted number is shown behind an "OID." prefix.
  const Case keys[] = {
      {"2.5.4.3", u"CN"},  {"2.5.4.7", u"L"},      {"2.5.4.10", u"O"},      {"2.5.4.11", u"OU"},
      {"1.2.840.113549.1.9.1", u"E"},              {"2.5.4.6", u"C"},       {"2.5.4.8", u"S"},
      {"2.5.4.9", u"STREET"},                      {"2.5.4.12", u"T"},      {"2.5.4.42", u"G"},
      {"2.5.4.43", u"I"},  {"2.5.4.4", u"SN"},     {"0.9.2342.19200300.100.1.25", u"DC"},
      {"2.5.4.5", u"SERIALNUMBER"},                {"1.2.3.4.5.99999", u"OID.1.2.3.4.5.99999"},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.oid);
    EXPECT_EQ(render(name({rdn({atv(k.oid, UTF8, text("v"))})})), std::u16string(k.key) + u"=v");
  }
  // Not sorted, not reversed: the order in which the name encodes them.
  Bytes n = name({rdn({atv("2.5.4.6", PRINTABLE, text("CN"))}), rdn({atv("2.5.4.10", UTF8, text("Org"))}),
                  rdn({atv("2.5.4.3", UTF8, text("Alice"))}), rdn({atv("2.5.4.11", UTF8, text("Dept"))})});
  EXPECT_EQ(render(n), u"C=CN, O=Org, CN=Alice, OU=Dept");
  EXPECT_EQ(render(n, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG), u"OU=Dept, CN=Alice, O=Org, C=CN");
  EXPECT_EQ(render(n, CERT_X500_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG), u"C=CN; O=Org; CN=Alice; OU=Dept");
  // The line break replaces the whole ", ", leaving no space at the start of the next line.
  EXPECT_EQ(render(n, CERT_X500_NAME_STR | CERT_NAME_STR_CRLF_FLAG), u"C=CN\r\nO=Org\r\nCN=Alice\r\nOU=Dept");
  EXPECT_EQ(render(n, CERT_SIMPLE_NAME_STR), u"CN, Org, Alice, Dept");
  // Here the bare number is the key, without the "OID." prefix that the X.500 form gives an
  // unknown type.
  EXPECT_EQ(render(n, CERT_OID_NAME_STR), u"2.5.4.6=CN, 2.5.4.10=Org, 2.5.4.3=Alice, 2.5.4.11=Dept");
}

TEST(CertNameToStr, MultiValuedRelativeNames) {
  Bytes n = name({rdn({atv("2.5.4.11", UTF8, text("Dev")), atv("2.5.4.3", UTF8, text("Bob"))}),
                  rdn({atv("2.5.4.10", UTF8, text("Org"))})});
  // Sorted DER would put CN first, as the two members differ first in the last OID byte, 03
  // against 0B. OU leading shows that the renderer keeps the encoded order inside a SET too.
  EXPECT_EQ(render(n), u"OU=Dev + CN=Bob, O=Org");
  EXPECT_EQ(render(n, CERT_X500_NAME_STR | CERT_NAME_STR_NO_PLUS_FLAG), u"OU=Dev, CN=Bob, O=Org");
}

TEST(CertNameToStr, Quoting) {
  struct Case {
    std::string value;
    const char16_t* shown;
  };
  // Separators, quotes, angle brackets, a leading #, a line break, a space at either end and an
  // empty value all force quotes. An inner quote is doubled. An inner space or a backslash does
  // not cause quoting.
  const Case cases[] = {
      {"plain", u"CN=plain"},
      {"Bob, Jr.", u"CN=\"Bob, Jr.\""},
      {"a+b", u"CN=\"a+b\""},
      {"x=y", u"CN=\"x=y\""},
      {"say \"hi\"", u"CN=\"say \"\"hi\"\"\""},
      {" lead", u"CN=\" lead\""},
      {"trail ", u"CN=\"trail \""},
      {"in side", u"CN=in side"},
      {"a;b", u"CN=\"a;b\""},
      {"<tag>", u"CN=\"<tag>\""},
      {"#1", u"CN=\"#1\""},
      {"line\nbreak", u"CN=\"line\nbreak\""},
      {"", u"CN=\"\""},
      {"back\\slash", u"CN=back\\slash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(render(name({rdn({atv("2.5.4.3", UTF8, text(c.value))})})), c.shown);
  }
  EXPECT_EQ(render(name({rdn({atv("2.5.4.3", UTF8, text("Bob, Jr."))})}),
                   CERT_X500_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG),
            u"CN=Bob, Jr.");
}

TEST(CertNameToStr, EveryStringTypeIsDecoded) {
  struct Case {
    const char* what;
    std::uint8_t tag;
    Bytes value;
    std::u16string shown;
  };
  // The two T61String rows differ in whether the bytes form valid UTF-8: a lone FC does not and is
  // read as Latin-1, while E5 BC A0 does and gives one character instead of three. The surrogates
  // D83D DE00 combine to U+1F600. The hexadecimal form covers the whole element, so OCTET STRING
  // 01 AB shows its tag 04 and length 02 first, and it stays unquoted, unlike the text "#1".
  const Case cases[] = {
      {"UTF8String", UTF8, text("\xE5\xBC\xA0\xE4\xB8\x89"), u"张三"},
      {"PrintableString", PRINTABLE, text("Acme Ltd"), u"Acme Ltd"},
      {"IA5String", IA5, text("a@b.example"), u"a@b.example"},
      {"BMPString", BMP, {0x5F, 0x20, 0x4E, 0x09}, u"张三"},
      {"BMPString, surrogate pair", BMP, {0xD8, 0x3D, 0xDE, 0x00}, u"\U0001F600"},
      {"UniversalString", UNIVERSAL, {0x00, 0x00, 0x5F, 0x20, 0x00, 0x01, 0xF6, 0x00}, u"张\U0001F600"},
      {"T61String, Latin-1", T61, {'M', 0xFC, 'n', 'c', 'h', 'e', 'n'}, u"M\u00FCnchen"},
      {"T61String holding UTF-8", T61, text("\xE5\xBC\xA0"), u"张"},
      {"UTF8String, invalid bytes", UTF8, {'a', 0xFF, 'b'}, u"a\uFFFDb"},
      // Values of no string type, or that do not fit their type, are shown as hexadecimal DER.
      {"OCTET STRING", 0x04, {0x01, 0xAB}, u"#040201AB"},
      {"BMPString, odd length", BMP, {0x00, 0x41, 0x00}, u"#1E03004100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(render(name({rdn({atv("2.5.4.3", c.tag, c.value)})})), u"CN=" + c.shown);
  }
}

TEST(CertNameToStr, SizeProtocolAndTruncation) {
  Bytes n = name({rdn({atv("2.5.4.3", UTF8, text("Alice"))})});
  CERT_NAME_BLOB blob{static_cast<DWORD>(n.size()), n.data()};
  // "CN=Alice" is 8 characters plus the terminator.
  EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, nullptr, 0), 9u);
  WCHAR buf[5];
  // With too little room the call returns what it wrote, 4 characters and the terminator, not the
  // 9 it would need.
  EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, buf, 5), 5u);
  EXPECT_EQ(std::u16string(buf), u"CN=A");
  // The empty name is the empty text.
  Bytes empty = {0x30, 0x00};
  EXPECT_EQ(render(empty), u"");
}

TEST(CertNameToStr, MalformedNamesGiveTheEmptyText) {
  // Each entry breaks at a different depth, from the outer SEQUENCE down to the attribute's OID.
  // The last one is 30 02 31 00: an empty SET is rejected, although an empty SEQUENCE of relative
  // names is a valid empty name.
  const Bytes bad[] = {
      {},
      {0x30},
      {0x30, 0x05, 0x31, 0x03},                                    // runs past its end
      {0x31, 0x00},                                                // not a SEQUENCE
      {0x30, 0x02, 0x30, 0x00},                                    // relative name not a SET
      {0x30, 0x04, 0x31, 0x02, 0x30, 0x00},                        // attribute without type
      {0x30, 0x07, 0x31, 0x05, 0x30, 0x03, 0x06, 0x01, 0x80},      // OID cut short, no value
      {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF},                        // absurd length
      name({rdn({})}),                                             // empty relative name
  };
  for (const auto& b : bad) {
    CERT_NAME_BLOB blob{static_cast<DWORD>(b.size()), b.empty() ? nullptr : const_cast<BYTE*>(b.data())};
    // Starts with 'x' so that the check of out[0] proves the terminator was written on failure
    // too.
    WCHAR out[8] = {'x', 'x'};
    EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, out, 8), 1u);
    EXPECT_EQ(out[0], u'\0');
  }
  EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, nullptr, CERT_X500_NAME_STR, nullptr, 0), 1u);
}

// The same renderings for names that OpenSSL encoded inside real certificates.
TEST(CertNameToStr, SubjectsOfRealCertificates) {
  struct Case {
    std::vector<Attr> subject;
    std::u16string shown;
  };
  // The true after "Carol" joins that attribute to the relative name before it, hence the " + " in
  // the expected text.
  const Case cases[] = {
      {{{"C", "CN"}, {"O", "Org"}, {"CN", "Alice"}, {"OU", "Dept"}}, u"C=CN, O=Org, CN=Alice, OU=Dept"},
      {{{"O", "Org"}, {"CN", "Bob, Jr."}}, u"O=Org, CN=\"Bob, Jr.\""},
      {{{"C", "CN"}, {"O", "没有通用名"}, {"OU", "Unit"}}, u"C=CN, O=没有通用名, OU=Unit"},
      // DER sorts a multi-valued relative name's members: the shorter encoding first.
      {{{"O", "Org"}, {"OU", "Dev"}, {"CN", "Carol", true}}, u"O=Org, OU=Dev + CN=Carol"},
      {{{"emailAddress", "a@b.example"}, {"CN", " spaced "}}, u"E=a@b.example, CN=\" spaced \""},
  };
  for (const auto& c : cases) {
    CertSpec spec;
    spec.subject = c.subject;
    spec.key = shared_key("ec");
    Cert x = make_cert(spec);
    Bytes der = der_of(x.get());
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(ctx, nullptr);
    // Subject is the name's complete encoding, outer SEQUENCE included, so it passes through
    // render() just like the handmade names.
    Bytes subject(ctx->pCertInfo->Subject.pbData, ctx->pCertInfo->Subject.pbData + ctx->pCertInfo->Subject.cbData);
    EXPECT_EQ(render(subject), c.shown);
    CertFreeCertificateContext(ctx);
  }
}

}  // namespace
