// The certificate object: its held context, the properties read from real
// certificates made with openssl, loading from text and the three encodings.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "control/catalogue.h"
#include "platform/com/date.h"
#include "platform/crypt/certs.h"
#include "tests/certs/certificate_fixture.h"
#include "tests/encoding/acp_setting.h"

namespace {

using namespace cert_test;

// Drives the certificate object through its whole life: empty, holding a context, replaced,
// cleared, loaded from text and written out again. Some tests fill it from PEM text through
// CreateFromStream, others build a context and hand it over with SetContext; both then read the
// result back through the getters. Expected values are literals or are worked out separately with
// OpenSSL. The calling thread's error record is shared state, so a test clears it before the call
// it examines and takes it straight afterwards. The constant is the result expected both from
// methods called without a certificate and from text that cannot be loaded.
constexpr HRESULT kFailure1 = hresult(0x80082001);

// Adds nothing to its base, which registers the classes in a registry of the test's own; the error
// records need that to give MirtZenq.Certificate.1 as their source.
class CertificateObject : public RegisteredClasses {};

// Separates two kinds of failure on an object without a certificate: getters return E_POINTER and
// leave no error record, while methods return kFailure1 and leave a record that names the failing
// place.
TEST_F(CertificateObject, EmptyObjectHasNoCertificate) {
  CertificatePtr c = new_certificate();
  EXPECT_EQ(c->GetContext(), nullptr);
  EXPECT_EQ(c->language(), 0);
  EXPECT_EQ(c->machine(), 0);

  // Every property: E_POINTER and no record.
  clear_error_record();
  PageString s;
  // The 7 here and in ku is a marker: both must still be 7 after the failed getters, which shows
  // that the output is not touched on failure.
  DATE d = 7;
  KEY_USAGE_TYPE ku = 7;
  EXPECT_EQ(c->get_CommonName(s.out()), E_POINTER);
  EXPECT_EQ(c->get_Subject(s.out()), E_POINTER);
  EXPECT_EQ(c->get_Issuer(s.out()), E_POINTER);
  EXPECT_EQ(c->get_CSP(s.out()), E_POINTER);
  EXPECT_EQ(c->get_KeyContainer(s.out()), E_POINTER);
  EXPECT_EQ(c->get_SerialNumber(s.out()), E_POINTER);
  EXPECT_EQ(c->get_ValidFrom(&d), E_POINTER);
  EXPECT_EQ(c->get_ValidTo(&d), E_POINTER);
  EXPECT_EQ(c->get_KeyUsage(&ku), E_POINTER);
  EXPECT_EQ(d, 7);
  EXPECT_EQ(ku, 7);
  EXPECT_FALSE(take_error_record());

  // Every method: 0x80082001 with its own site.
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to this plain function pointer and methods with
    // different parameters fit one table.
    HRESULT (*call)(CCertificate*);
    // Only the leading number differs between the three methods (0714, 0754, 0797), so a record
    // left by the wrong method would be noticed.
    std::u16string description;
  } cases[] = {
      {"GetEncodedCert", [](CCertificate* o) { PageString t; return o->GetEncodedCert(CERT_ENCODE_PEM, t.out()); },
       u"0714:证书上下文无效:0x80082001(00000000)"},
      {"Verify",
       [](CCertificate* o) {
         LONG ret = 12345;
         HRESULT hr = o->Verify(0, &ret);
         EXPECT_EQ(ret, 12345) << "ret is left unwritten";
         return hr;
       },
       u"0754:证书上下文无效:0x80082001(00000000)"},
      {"View", [](CCertificate* o) { return o->View(); }, u"0797:证书上下文无效:0x80082001(00000000)"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.call(c.get()), kFailure1) << k.what;
    // Taking the record also clears it, so the next round cannot pass on this round's record.
    auto r = take_error_record();
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->description, k.description) << k.what;
    EXPECT_EQ(r->source, u"MirtZenq.Certificate.1") << k.what;
  }
}

// Follows the reference counting of the held context through setting, setting again, replacing and
// clearing. Each context made here is freed by the test itself, so the object must live on its own
// reference.
TEST_F(CertificateObject, HoldsItsOwnReference) {
  Bytes der = der_of("leaf");
  PCCERT_CONTEXT mine = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(mine, nullptr);
  CertificatePtr c = new_certificate();
  c->SetContext(mine);
  ASSERT_NE(c->GetContext(), nullptr);
  EXPECT_EQ(c->GetContext()->cbCertEncoded, mine->cbCertEncoded);
  // The caller's reference is its own: freeing it leaves the object's.
  CertFreeCertificateContext(mine);
  // Compares the bytes after the caller's release; they can be read here only because the object
  // still holds a reference.
  EXPECT_EQ(Bytes(c->GetContext()->pbCertEncoded, c->GetContext()->pbCertEncoded + c->GetContext()->cbCertEncoded),
            der);
  EXPECT_EQ(property(c.get(), &CCertificate::get_CommonName), u"Alice");

  // Setting the certificate it already holds keeps it alive.
  c->SetContext(c->GetContext());
  // The old and new pointers are the same here. If SetContext released the old context before
  // taking the new reference, the last reference could go and this read would touch freed memory.
  EXPECT_EQ(property(c.get(), &CCertificate::get_CommonName), u"Alice");

  // Replacing releases the old one (the sanitizer run sees a leak otherwise).
  Bytes other = der_of("name-carol");
  PCCERT_CONTEXT second =
      CertCreateCertificateContext(X509_ASN_ENCODING, other.data(), static_cast<DWORD>(other.size()));
  ASSERT_NE(second, nullptr);
  c->SetContext(second);
  CertFreeCertificateContext(second);
  EXPECT_EQ(property(c.get(), &CCertificate::get_CommonName), u"Carol");

  // Clearing brings back the empty state of a new object: a null context and E_POINTER from the
  // getters.
  c->ClearContext();
  EXPECT_EQ(c->GetContext(), nullptr);
  PageString s;
  EXPECT_EQ(c->get_Subject(s.out()), E_POINTER);

  // Language and machine are set while no certificate is held, so they do not depend on the
  // context.
  c->set_language(1);
  c->set_machine(1);
  EXPECT_EQ(c->language(), 1);
  EXPECT_EQ(c->machine(), 1);
}

// Compares the subject as formatted text with the common name as a bare value. A value with a
// comma, outer blanks or quotes is quoted in the subject, and inner quotes are doubled: the name
// say "hi" appears there as "say ""hi""", but get_CommonName returns it without the added quotes.
TEST_F(CertificateObject, NamesAndCommonName) {
  struct Case {
    const char* file;
    std::u16string subject;
    std::optional<std::u16string> common_name;  // none: no string
  } cases[] = {
      {"leaf", u"C=CN, O=Org, CN=Alice, OU=Dept", u"Alice"},
      {"name-quote", u"C=CN, O=Org, CN=\"Bob, Jr.\"", u"Bob, Jr."},
      {"name-carol", u"C=CN, O=Org, CN=Carol", u"Carol"},
      {"name-nocn", u"C=CN, O=No Common Name, OU=Dept", std::nullopt},
      {"name-multi", u"C=CN, O=Org + OU=Dept, CN=Multi + L=Beijing", u"Multi"},
      {"name-spaces", u"C=CN, CN=\" padded \"", u" padded "},
      {"name-dquote", u"C=CN, CN=\"say \"\"hi\"\"\"", u"say \"hi\""},
      {"name-chinese", u"C=CN, O=证书助手, CN=张三", u"张三"},
      {"name-email", u"C=CN, CN=Mail, E=mail@example.com, STREET=1 Main St", u"Mail"},
      {"sm2-leaf", u"C=CN, O=Org, CN=SM2 User", u"SM2 User"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file);
    CertificatePtr c = load(k.file);
    PageString subject;
    ASSERT_EQ(c->get_Subject(subject.out()), S_OK);
    // text_of goes by the stored length, so a terminator counted in it would show up as an extra
    // character.
    EXPECT_EQ(text_of(subject.get()), k.subject);
    // No terminator inside the stored length.
    EXPECT_EQ(SysStringLen(subject.get()), k.subject.size());

    PageString cn;
    // A subject without CN is still a success; the caller learns of it from the null string, not
    // from the result code.
    ASSERT_EQ(c->get_CommonName(cn.out()), S_OK);
    if (k.common_name) {
      ASSERT_FALSE(cn.is_null());
      EXPECT_EQ(text_of(cn.get()), *k.common_name);
    } else {
      EXPECT_TRUE(cn.is_null());
    }
  }

  // The issuer, from a chain.
  EXPECT_EQ(property(load("leaf").get(), &CCertificate::get_Issuer), u"C=CN, O=Zenq Test, OU=Issuing, CN=Zenq Test CA");
  EXPECT_EQ(property(load("root").get(), &CCertificate::get_Issuer), u"C=CN, O=Zenq Test, CN=Zenq Test Root");
}

// A subject whose other elements hold "CN=" in their values.
TEST_F(CertificateObject, CommonNameIsTakenFromTheCnElementOnly) {
  // In XCN=fake the letters CN= begin at the second character, so a plain search of the formatted
  // subject would wrongly return "fake". The other rows fix that the first of two CN elements wins
  // and that a later equals sign belongs to the value.
  struct Case {
    std::vector<store_test::Attr> subject;
    std::optional<std::u16string> common_name;
  } cases[] = {
      {{{"OU", "XCN=fake"}, {"CN", "Real"}}, u"Real"},
      {{{"OU", "XCN=fake"}}, std::nullopt},
      {{{"CN", "First"}, {"CN", "Second"}}, u"First"},
      {{{"O", "Org"}, {"CN", "a=b"}}, u"a=b"},
  };
  for (const auto& k : cases) {
    // These subjects are built in the test and do not come from the PEM files.
    store_test::CertSpec spec;
    spec.subject = k.subject;
    spec.key = store_test::shared_key("sm2");
    store_test::Cert x = store_test::make_cert(spec);
    Bytes der = store_test::der_of(x.get());
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(ctx, nullptr);
    CertificatePtr c = new_certificate();
    c->SetContext(ctx);
    // Can be freed at once, because SetContext took a reference of its own.
    CertFreeCertificateContext(ctx);
    PageString cn;
    ASSERT_EQ(c->get_CommonName(cn.out()), S_OK);
    if (k.common_name) {
      // On a mismatch the whole subject is printed, to show which element was picked.
      EXPECT_EQ(text_of(cn.get()), *k.common_name) << store_test::narrow(property(c.get(), &CCertificate::get_Subject));
    } else {
      EXPECT_TRUE(cn.is_null()) << store_test::narrow(property(c.get(), &CCertificate::get_Subject));
    }
  }
}

// The serial is expected as lower-case hex of the encoded octets, with leading zeros kept: 009a01
// does not become 9a01.
TEST_F(CertificateObject, SerialNumber) {
  struct Case {
    const char* file;
    std::u16string serial;
  } cases[] = {
      {"leaf", u"009a01"},        {"serial-00c3", u"00c3"}, {"serial-01", u"01"},
      {"serial-0080", u"0080"},   {"serial-00ff", u"00ff"}, {"serial-ff7f", u"ff7f"},
      {"serial-ff00", u"ff00"},   {"serial-long", u"7fedcba9876543210fedcba9876543210fedcba9"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(property(load(k.file).get(), &CCertificate::get_SerialNumber), k.serial) << k.file;
  }

  // Issuers that write redundant sign octets: they go, the rest stays.
  struct Raw {
    // A leading FF goes while the next octet has its top bit set, as it then adds nothing to the
    // sign: FF FF 80 becomes 80 and FF 80 05 becomes 8005. In FF 7F it is needed and stays, a lone
    // FF stays too, and leading zeros stay even when doubled, as in 00 00 01.
    Bytes octets;
    std::u16string serial;
  } raws[] = {
      {{0xFF, 0x80, 0x05}, u"8005"},
      {{0xFF, 0xFF, 0x80}, u"80"},
      {{0xFF, 0x7F}, u"ff7f"},
      {{0x00, 0x00, 0x01}, u"000001"},
      {{0xFF}, u"ff"},
  };
  X509Ptr base = x509_of("serial-01");
  std::string key_pem = read_file(pki_dir() + "/self-sm2.key");
  // The BIO reads straight from key_pem without copying, so the string must outlive it.
  BIO* b = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(key, nullptr);
  for (const auto& r : raws) {
    // Builds a certificate from the base with exactly these serial octets, including forms that a
    // normal encoder would shorten.
    Bytes der = store_test::with_serial_octets(base.get(), r.octets, key);
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(ctx, nullptr);
    CertificatePtr c = new_certificate();
    c->SetContext(ctx);
    CertFreeCertificateContext(ctx);
    EXPECT_EQ(property(c.get(), &CCertificate::get_SerialNumber), r.serial);
  }
  // The key is shared by all rounds of the loop, so it is freed only after the last one.
  EVP_PKEY_free(key);
}

// The extension has nine bits and the property returns the first eight, so the expected value is N
// shifted right by one. N = 384 gives 192, N = 257 gives 128, and N = 1, decipherOnly alone, gives
// 0.
TEST_F(CertificateObject, KeyUsageIsTheFirstOctet) {
  // ku-N carries the bits of N (256 = digitalSignature ... 1 = decipherOnly).
  std::vector<int> combos;
  // Even N leave decipherOnly clear, so this loop covers every non-zero value of the first octet,
  // 1 to 255.
  for (int n = 2; n < 512; n += 2) combos.push_back(n);
  // The odd values add decipherOnly, which must not change the result: 385 gives 192, just as 384
  // does.
  for (int n : {1, 3, 129, 256, 257, 384, 385, 511}) combos.push_back(n);
  for (int n : combos) {
    std::string file = "ku-" + std::to_string(n);
    CertificatePtr c = load(file);
    // Starts at -1, so that an expected 0 can only come from the getter writing it.
    KEY_USAGE_TYPE ku = -1;
    ASSERT_EQ(c->get_KeyUsage(&ku), S_OK);
    EXPECT_EQ(ku, n >> 1) << file;
    // OpenSSL's reading of the same extension agrees on the first octet.
    X509Ptr x = x509_of(file);
    // OpenSSL keeps decipherOnly above the low eight bits, so the mask drops it here as the shift
    // does above.
    EXPECT_EQ(static_cast<std::uint32_t>(ku), X509_get_key_usage(x.get()) & 0xFF) << file;
  }
  KEY_USAGE_TYPE ku = -1;
  ASSERT_EQ(load("ku-none")->get_KeyUsage(&ku), S_OK);
  // The getter succeeds and writes 0 over the value left in ku.
  EXPECT_EQ(ku, 0);
  ASSERT_EQ(load("leaf")->get_KeyUsage(&ku), S_OK);
  // 128 + 64 = 192, the number checked next.
  EXPECT_EQ(ku, KEY_USAGE_DIGITAL_SIGNATURE | KEY_USAGE_NON_REPUDIATION);
  EXPECT_EQ(ku, 192);
}

// Sets TZ for one test and restores it.
class TimeZone {
 public:
  // The old value is copied into a string because the pointer from getenv may not survive setenv.
  // tzset makes the C library take up the new zone.
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // A copy would restore the zone a second time, perhaps in the middle of another test's setting.
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;
  ~TimeZone() {
    // A variable that was not set before is removed again, not left as an empty string, which
    // would be a different setting.
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

DATE date(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
  // The third member is the day of the week, left at 0; the day of the month comes after it.
  SYSTEMTIME st{y, mo, 0, d, h, mi, s, 0};
  DATE out = 0;
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return a
  // DATE.
  EXPECT_TRUE(SystemTimeToVariantTime(&st, &out));
  return out;
}

// Reads the same stored times under several zones and expects local time. POSIX zone strings count
// westward: CST-8 lies eight hours east of UTC, so midnight becomes 08:00, while EST5 lies five
// hours west, so midnight on 1 January 2025 becomes 19:00 on 31 December 2024.
TEST_F(CertificateObject, ValidityInLocalTime) {
  struct Case {
    const char* tz;
    const char* file;
    DATE from, to;
  } cases[] = {
      {"UTC0", "leaf", date(2025, 1, 1, 0, 0, 0), date(2045, 6, 30, 12, 34, 56)},
      {"CST-8", "leaf", date(2025, 1, 1, 8, 0, 0), date(2045, 6, 30, 20, 34, 56)},
      {"EST5", "leaf", date(2024, 12, 31, 19, 0, 0), date(2045, 6, 30, 7, 34, 56)},
      // GeneralizedTime after 2049.
      {"CST-8", "sm2-leaf", date(2024, 2, 3, 12, 5, 6), date(2060, 7, 8, 17, 10, 11)},
      {"UTC0", "expired", date(2000, 1, 1, 0, 0, 0), date(2001, 1, 1, 0, 0, 0)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.tz) + " " + k.file);
    // Must be in place before the getters run; it is undone at the end of each round.
    TimeZone tz(k.tz);
    CertificatePtr c = load(k.file);
    DATE from = 0, to = 0;
    ASSERT_EQ(c->get_ValidFrom(&from), S_OK);
    ASSERT_EQ(c->get_ValidTo(&to), S_OK);
    // A DATE counts days, with the time of day as a fraction, so a time such as 12:34:56 has no
    // exact double and a few rounding steps are allowed.
    EXPECT_DOUBLE_EQ(from, k.from);
    EXPECT_DOUBLE_EQ(to, k.to);
  }
}

// Fixes which text forms are accepted. The PEM header must be the very first characters, in upper
// case, but the footer may be missing; base64 without a header works with or without line breaks.
// Refused text must leave the object as it was.
TEST_F(CertificateObject, CreateFromStreamForms) {
  const std::string pem = pem_text("leaf");
  const Bytes der = der_of("leaf");
  const std::string b64 = openssl_base64(der);
  std::string crlf;
  for (char ch : pem) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  std::string hex;
  for (auto byte : der) {
    // Two hex digits and the terminator.
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", byte);
    hex += buf;
  }
  std::string wrapped;  // bare base64 in lines of 64
  // substr stops at the end of the string, so the last line may be shorter than 64.
  for (std::size_t i = 0; i < b64.size(); i += 64) wrapped += b64.substr(i, 64) + "\n";

  struct Case {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"PEM", pem, true},
      {"PEM with CR LF", crlf, true},
      {"PEM header then blanks and tabs", "-----BEGIN CERTIFICATE----- \t\r\n" + b64 + "\n-----END CERTIFICATE-----",
       true},
      {"PEM without footer", "-----BEGIN CERTIFICATE-----\n" + b64, true},
      {"bare base64", b64, true},
      {"bare base64 in lines", wrapped, true},
      {"PEM after a blank", " " + pem, false},
      {"PEM after a line feed", "\n" + pem, false},
      {"PEM header in lower case", "-----begin certificate-----\n" + b64, false},
      {"hexadecimal", hex, false},
      {"cut short", b64.substr(0, b64.size() / 2), false},
      {"empty", "", false},
      {"not a certificate", "aGVsbG8gd29ybGQ=", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Each round starts from Carol while the good texts hold Alice, so the name read afterwards
    // shows whether the certificate was replaced or kept.
    CertificatePtr c = load("name-carol");
    PageString text = page(k.text);
    // Clears whatever came before, so that the record examined below belongs to this call alone.
    clear_error_record();
    HRESULT hr = c->CreateFromStream(text.get());
    if (k.ok) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(property(c.get(), &CCertificate::get_CommonName), u"Alice");
      EXPECT_FALSE(take_error_record());
    } else {
      EXPECT_EQ(hr, kFailure1);
      auto r = take_error_record();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->description, u"0698:生成证书上下文失败:0x80082001(00000000)");
      EXPECT_EQ(r->source, u"MirtZenq.Certificate.1");
      // The certificate held before stays.
      EXPECT_EQ(property(c.get(), &CCertificate::get_CommonName), u"Carol");
    }
  }

  // A null page string is an empty one.
  CertificatePtr c = new_certificate();
  EXPECT_EQ(c->CreateFromStream(nullptr), kFailure1);
  // A failed load on an empty object leaves it empty.
  EXPECT_EQ(c->GetContext(), nullptr);

  // Loading keeps language and machine.
  c->set_language(1);
  c->set_machine(1);
  PageString text = page(pem);
  ASSERT_EQ(c->CreateFromStream(text.get()), S_OK);
  EXPECT_EQ(c->language(), 1);
  EXPECT_EQ(c->machine(), 1);
}

// Writes each certificate in every encoding, then loads the text into a new object and compares
// the bytes with the original DER.
TEST_F(CertificateObject, EncodingsWrittenAndReadBack) {
  for (const char* file : {"leaf", "sm2-leaf", "name-chinese", "serial-ff7f", "root"}) {
    SCOPED_TRACE(file);
    const Bytes der = der_of(file);
    const std::u16string b64 = widen(openssl_base64(der));
    CertificatePtr c = load(file);

    PageString pem, bare, other, raw;
    ASSERT_EQ(c->GetEncodedCert(CERT_ENCODE_PEM, pem.out()), S_OK);
    ASSERT_EQ(c->GetEncodedCert(CERT_ENCODE_BASE64, bare.out()), S_OK);
    // A number that matches none of the named encodings gives bare base64, not an error.
    ASSERT_EQ(c->GetEncodedCert(5, other.out()), S_OK);
    // The base64 is expected on a single line, not wrapped at 64, and with no line feed after the
    // footer.
    EXPECT_EQ(text_of(pem.get()), u"-----BEGIN CERTIFICATE-----\n" + b64 + u"\n-----END CERTIFICATE-----");
    EXPECT_EQ(text_of(bare.get()), b64);
    EXPECT_EQ(text_of(other.get()), b64);

    // PEM and base64 come back as the same certificate.
    for (BSTR text : {pem.get(), bare.get()}) {
      // A new object has no earlier certificate, so the bytes compared can only come from this
      // text.
      CertificatePtr again = new_certificate();
      ASSERT_EQ(again->CreateFromStream(text), S_OK);
      EXPECT_EQ(Bytes(again->GetContext()->pbCertEncoded,
                      again->GetContext()->pbCertEncoded + again->GetContext()->cbCertEncoded),
                der);
    }

    // DER: each byte a character of the ANSI code page. Under a code page
    // that maps every byte to one character it comes back whole.
    {
      // Lasts to the end of the block, because writing and reading back must use the same code
      // page to restore the bytes.
      AcpSetting latin1("28591");
      ASSERT_EQ(c->GetEncodedCert(CERT_ENCODE_DER, raw.out()), S_OK);
      // Widens each byte to the character of the same number, 0x82 to U+0082, which is what this
      // code page gives.
      std::u16string expected(der.begin(), der.end());
      EXPECT_EQ(text_of(raw.get()), expected);
      CertificatePtr again = new_certificate();
      ASSERT_EQ(again->CreateFromStream(raw.get()), S_OK);
      EXPECT_EQ(Bytes(again->GetContext()->pbCertEncoded,
                      again->GetContext()->pbCertEncoded + again->GetContext()->cbCertEncoded),
                der);
    }
  }
}

// The DER text test looks at the first two bytes only; what follows the
// certificate's element is left to the decoder.
TEST_F(CertificateObject, RawDerTextWithTrailingBytes) {
  // The raw text maps bytes to characters one to one, so the code page must be set before
  // CreateFromStream turns them back.
  AcpSetting latin1("28591");
  Bytes der = der_of("leaf");
  std::u16string text(der.begin(), der.end());
  text += u"trailing";
  text.push_back(u'\0');
  text += u"more";
  CertificatePtr c = new_certificate();
  // page passes the length explicitly, so the text after the embedded null character is part of
  // the string too.
  PageString p = page(text);
  ASSERT_EQ(c->CreateFromStream(p.get()), S_OK);
  // The held certificate ends where its own element ends; the added characters are not counted.
  EXPECT_EQ(c->GetContext()->cbCertEncoded, der.size());

  // An element whose length runs past the text is no certificate.
  std::u16string cut(der.begin(), der.begin() + 100);
  PageString q = page(cut);
  EXPECT_EQ(c->CreateFromStream(q.get()), kFailure1);
  // The certificate loaded before the failed call is still held.
  EXPECT_EQ(c->GetContext()->cbCertEncoded, der.size());
}

}  // namespace
