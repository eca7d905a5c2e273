// Content and signer extraction from what `openssl cms -sign` and the
// system's own builder make: the content in every output form, files in
// and out, detached and empty contents, content of another form, the
// certificates of a SignedData once each whatever its signers, and the
// failures of each method.
#include <openssl/pkcs7.h>

#include "pkcs7/signed_data_builder.h"
#include "tests/pkcs7/verify_fixture.h"

namespace verify_test {
namespace {

using store_test::der_of;

// The helpers hand signatures to the control as base64 strings and return the HRESULT together
// with the error description, so a test can check both from one call.
class ExtractTest : public VerifyTest {
 protected:
  Outcome content_str(const Bytes& sig, LONG opt, std::string* out) {
    PageString s = page(wide(b64(sig))), result;
    Outcome o;
    o.hr = z_->GetContentFromSignStr(s.get(), opt | INPUT_BASE64, result.out());
    // The description is collected right after the call, so that it belongs to this call and is
    // not left over for the next one.
    o.description = sign_test::take_description();
    if (out) *out = sign_test::ascii_of(result.get());
    if (o.hr != S_OK) {
      EXPECT_TRUE(result.is_null());
    }
    return o;
  }
  // The certificates GetCertsFromSignStr gives, in order.
  Outcome certs_str(const Bytes& sig, LONG opt, std::vector<Bytes>* out) {
    PageString s = page(wide(b64(sig)));
    com::Ptr<ICertificates> certs;
    Outcome o;
    o.hr = z_->GetCertsFromSignStr(s.get(), opt | INPUT_BASE64, certs.out());
    o.description = sign_test::take_description();
    // The caller's vector is filled only on success. After a failure it keeps its earlier
    // contents, so tests look at the HRESULT first.
    if (o.hr == S_OK) collect(certs.get(), out);
    else EXPECT_FALSE(certs);
    return o;
  }
  void collect(ICertificates* certs, std::vector<Bytes>* out) {
    // Tests reuse one vector for several calls, and without this the certificates would pile up.
    out->clear();
    // The interface is cast to the concrete class to reach size() and member(); this relies on the
    // control handing out its own collection type.
    auto* c = static_cast<CCertificates*>(certs);
    for (std::size_t i = 0; i < c->size(); ++i) {
      com::Ptr<ICertificate> item;
      // A failed ASSERT leaves only this helper, not the test that called it, so the caller's
      // count of certificates would then fail as well.
      ASSERT_EQ(c->member(i)->QueryInterface(IID_ICertificate, item.out_void()), S_OK);
      auto* cert = static_cast<CCertificate*>(item.get());
      EXPECT_EQ(cert->machine(), 0);
      EXPECT_EQ(cert->language(), z_->language()) << "the control's LangCode";
      PCCERT_CONTEXT ctx = cert->GetContext();
      out->emplace_back(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded);
    }
  }
  // The certificates of a SignedData in their order there, as OpenSSL reads them.
  static std::vector<Bytes> openssl_certs(const Bytes& der) {
    // d2i_PKCS7 moves the pointer it is given, so it gets a separate variable. Unreadable input
    // gives an empty vector.
    const unsigned char* p = der.data();
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
    std::vector<Bytes> out;
    if (!p7) return out;
    // The union member d.sign is valid only for signed data. For a null stack sk_X509_num returns
    // -1, so the loop below does not run.
    STACK_OF(X509)* certs = PKCS7_type_is_signed(p7) ? p7->d.sign->cert : nullptr;
    for (int i = 0; i < sk_X509_num(certs); ++i) out.push_back(der_of(sk_X509_value(certs, i)));
    PKCS7_free(p7);
    return out;
  }
  void english() {
    PageString en = page(u"en");
    ASSERT_EQ(z_->put_LangCode(en.get()), S_OK);
  }
};

TEST_F(ExtractTest, ContentInEveryOutputForm) {
  // Without -nodetach the content would stay outside the signature and there would be nothing to
  // extract.
  const Bytes sig = cms_sign("-signer alice.pem -inkey alice.key -nodetach");
  const std::string text = kText;
  std::string out;
  EXPECT_EQ(content_str(sig, 0, &out).hr, S_OK);
  EXPECT_EQ(out, text);
  EXPECT_EQ(content_str(sig, OUTPUT_BASE64, &out).hr, S_OK);
  EXPECT_EQ(out, b64(sign_test::bytes_of(text)));
  EXPECT_EQ(content_str(sig, OUTPUT_HEX, &out).hr, S_OK);
  EXPECT_EQ(out, hex_encode(text.data(), static_cast<std::uint32_t>(text.size())).data());
  // BER from -stream, rewritten through PARAM_P7S where the method reads it.
  const Bytes ber = cms_sign("-signer alice.pem -inkey alice.key -nodetach -stream");
  EXPECT_EQ(content_str(ber, 0, &out).hr, S_OK);
  EXPECT_EQ(out, text);
  PageString s = page(wide(b64(ber))), result;
  EXPECT_EQ(z_->GetContentFromSignEx(s.get(), 0x2000 | 1 | PARAM_P7S, nullptr, 0, result.out()), S_OK);
  EXPECT_EQ(sign_test::ascii_of(result.get()), text);
}

TEST_F(ExtractTest, TheBuildersContentComesBack) {
  sign_test::Signer s = make_signer(sign_test::Kind::sm2_maker, "maker");
  ByteBuffer out;
  ASSERT_EQ(BuildSignedData(*s.object, sign_test::buffer_of(sign_test::bytes_of(kText)), out, INNER_CONTENT), 0u);
  std::string content;
  EXPECT_EQ(content_str(sign_test::to_bytes(out), 0, &content).hr, S_OK);
  EXPECT_EQ(content, kText);
  std::vector<Bytes> certs;
  EXPECT_EQ(certs_str(sign_test::to_bytes(out), 0, &certs).hr, S_OK);
  // The builder is expected to put in exactly one certificate, the signer's own.
  EXPECT_EQ(certs, std::vector<Bytes>{s.cert_der});
}

TEST_F(ExtractTest, DetachedEmptyAndOtherContents) {
  // A detached signature is an error with its own code, while empty content further down is a
  // success with an empty string. The two cases must not be merged.
  Outcome o = content_str(cms_sign("-signer alice.pem -inkey alice.key"), 0, nullptr);
  EXPECT_EQ(o.hr, hresult(0x80083005));
  EXPECT_EQ(o.description, report(1296, kNoText, 0x80083005));
  // The message file is emptied before the next signature is made, so the order of these two steps
  // matters.
  sign_test::write_file(path("msg.txt"), {});
  const Bytes empty = cms_sign("-signer alice.pem -inkey alice.key -nodetach");
  // The starting value shows that the empty string was really delivered and not just left in
  // place.
  std::string out = "unset";
  EXPECT_EQ(content_str(empty, 0, &out).hr, S_OK);
  EXPECT_EQ(out, "") << "no string";
  PageString s = page(wide(b64(empty))), result;
  EXPECT_EQ(z_->GetContentFromSignStr(s.get(), INPUT_BASE64 | OUTPUT_BASE64, result.out()), S_OK);
  EXPECT_EQ(result.length(), 0u);
  // This is well-formed DER, a SEQUENCE holding the integer 5, but not an OCTET STRING, so it gets
  // the same code as missing content. The blob only points at the array, which has to outlive the
  // rewrite.
  Bytes seq = {0x30, 0x03, 0x02, 0x01, 0x05};
  const Bytes odd = rewrite(empty, [&](SignedInfo& si) { si.content.Content = {5, seq.data()}; });
  EXPECT_EQ(content_str(odd, 0, nullptr).hr, hresult(0x80083005));
}

TEST_F(ExtractTest, GetContentFromSignExWritesFiles) {
  const Bytes sig = cms_sign("-signer alice.pem -inkey alice.key -nodetach");
  const std::string text = kText;
  PageString s = page(wide(b64(sig))), file = page(wide(path("out.txt")));
  struct Case {
    LONG out_opt;
    std::string file, result;
  };
  const NarrowString hex = hex_encode(text.data(), static_cast<std::uint32_t>(text.size()));
  // File and returned string do not always match: base64 applies to both, whereas with hex the
  // file receives the plain text and only the string is hex.
  const Case cases[] = {
      {0x1000 | OUTPUT_BASE64, b64(sign_test::bytes_of(text)), b64(sign_test::bytes_of(text))},
      {0x1000 | OUTPUT_HEX, text, hex.data()},
      {0x1000, text, text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out_opt);
    PageString result;
    ASSERT_EQ(z_->GetContentFromSignEx(s.get(), 0x2000 | 1, file.get(), c.out_opt, result.out()), S_OK);
    EXPECT_EQ(sign_test::ascii_of(result.get()), c.result);
    EXPECT_EQ(csp_test::read_file(path("out.txt")), sign_test::bytes_of(c.file));
  }
  // From a file, into a folder that does not exist.
  sign_test::write_file(path("sig.der"), sig);
  PageString name = page(wide(path("sig.der"))), nowhere = page(wide(path("none/out.txt"))), result;
  // An unwritable destination and, below, a missing source give the same HRESULT. Only the row
  // number at the start of the description, 1648 or 1604, tells them apart.
  EXPECT_EQ(z_->GetContentFromSignEx(name.get(), 0x1000, nowhere.get(), 0x1000, result.out()), hresult(0x80082003));
  EXPECT_EQ(sign_test::take_description().substr(0, 5), u"1648:");
  EXPECT_TRUE(result.is_null());
  PageString missing = page(wide(path("missing")));
  EXPECT_EQ(z_->GetContentFromSignEx(missing.get(), 0x1000, nullptr, 0, result.out()), hresult(0x80082003));
  EXPECT_EQ(sign_test::take_description().substr(0, 5), u"1604:");
  // Neither file nor string: nothing to decode.
  EXPECT_EQ(z_->GetContentFromSignEx(s.get(), 1, nullptr, 0, result.out()), hresult(0x80083001));
  EXPECT_EQ(sign_test::take_description().substr(0, 5), u"1252:");
}

TEST_F(ExtractTest, GetContentFromSignFile) {
  const Bytes sig = cms_sign("-signer alice.pem -inkey alice.key -nodetach");
  const NarrowString hex = hex_encode(sig.data(), static_cast<std::uint32_t>(sig.size()));
  sign_test::write_file(path("sig.hex"), sign_test::bytes_of(hex.data()));
  sign_test::write_file(path("sig.b64"), sign_test::bytes_of(b64(sig)));
  sign_test::write_file(path("sig.der"), sig);
  struct Case {
    const char* file;
    LONG opt;
    HRESULT hr;
  };
  // This method needs to be told the encoding: the raw DER file is a valid signature, yet with no
  // input bit it fails, and with another code than a missing file.
  const Case cases[] = {
      {"sig.hex", INPUT_HEX, S_OK}, {"sig.b64", INPUT_BASE64, S_OK},
      // Without either bit the file gives no bytes.
      {"sig.der", 0, hresult(0x80083001)}, {"missing", INPUT_HEX, hresult(0x80082001)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    PageString name = page(wide(path(c.file))), result;
    EXPECT_EQ(z_->GetContentFromSignFile(name.get(), c.opt, result.out()), c.hr);
    // Only successful rows have content to compare; the others are done once the HRESULT matches.
    if (c.hr == S_OK) {
      EXPECT_EQ(sign_test::ascii_of(result.get()), kText);
    }
    (void)sign_test::take_description();
  }
}

TEST_F(ExtractTest, CertificatesOnceEachInOrderWhateverTheSigners) {
  // The language is set first because collect() compares each certificate object's language with
  // that of the control.
  english();
  std::vector<Bytes> certs;
  const Bytes one = cms_sign("-signer alice.pem -inkey alice.key -certfile chain.pem");
  EXPECT_EQ(certs_str(one, 0, &certs).hr, S_OK);
  // One signer plus the two certificates from chain.pem make three, so the result is not limited
  // to the signers' certificates.
  EXPECT_EQ(certs.size(), 3u);
  EXPECT_EQ(certs, openssl_certs(one));
  const Bytes two = cms_sign("-signer alice.pem -inkey alice.key -signer bob.pem -inkey bob.key");
  EXPECT_EQ(certs_str(two, 0, &certs).hr, S_OK);
  // Two signers without extra certificates give two, and the order must be the one stored in the
  // signature.
  EXPECT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs, openssl_certs(two));
  std::string out;
  // crl2pkcs7 with -nocrl makes a SignedData that has certificates but no signer at all.
  // Extraction must not depend on finding a signer.
  ASSERT_EQ(sign_test::run("openssl crl2pkcs7 -nocrl -certfile '" + path("chain.pem") + "' -outform DER -out '" +
                               path("bundle.p7b") + "'",
                           &out),
            0);
  const Bytes bundle = csp_test::read_file(path("bundle.p7b"));
  EXPECT_EQ(certs_str(bundle, 0, &certs).hr, S_OK);
  EXPECT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs, openssl_certs(bundle));
  // The same from a file: raw DER without input bits, PEM-less base64 with one.
  PageString name = page(wide(path("bundle.p7b")));
  com::Ptr<ICertificates> c;
  ASSERT_EQ(z_->GetCertsFromSignFile(name.get(), 0, c.out()), S_OK);
  collect(c.get(), &certs);
  EXPECT_EQ(certs.size(), 2u);
}

TEST_F(ExtractTest, CertificateFailures) {
  PageString name = page(wide(path("ca.pem")));  // a certificate, not a PKCS#7
  com::Ptr<ICertificates> c;
  EXPECT_EQ(z_->GetCertsFromSignFile(name.get(), 0, c.out()), hresult(0x80082001));
  EXPECT_EQ(sign_test::take_description(), report(726, kParseFailed, 0x80082001));
  EXPECT_FALSE(c);
  PageString missing = page(wide(path("missing")));
  // The HRESULT equals the one for a file that does not parse, so the row number is what separates
  // the two failures.
  EXPECT_EQ(z_->GetCertsFromSignFile(missing.get(), 0, c.out()), hresult(0x80082001));
  EXPECT_EQ(sign_test::take_description().substr(0, 5), u"1419:");
  // A certificate blob the platform cannot read.
  const Bytes sig = cms_sign("-signer alice.pem -inkey alice.key");
  // These bytes are valid DER but no certificate. The message around them still parses, so the
  // failure has to come from reading the certificate, row 0777, and not from parsing, row 0726.
  Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x01};
  const Bytes bad = rewrite(sig, [&](SignedInfo& si) { si.certs[0] = CRYPT_DER_BLOB{5, junk.data()}; });
  std::vector<Bytes> certs;
  Outcome o = certs_str(bad, 0, &certs);
  EXPECT_EQ(o.hr, hresult(0x80082001));
  EXPECT_EQ(o.description.substr(0, 5), u"0777:");
  // PARAM_P7S with bytes that are no PKCS#7.
  o = certs_str(sign_test::bytes_of("garbage"), PARAM_P7S, &certs);
  EXPECT_EQ(o.description.substr(0, 5), u"0726:");
}

TEST_F(ExtractTest, ExtractSignedContentSizeProtocol) {
  const Bytes sig = cms_sign("-signer alice.pem -inkey alice.key -nodetach");
  std::uint32_t n = 0;
  // A null buffer asks for the size alone. The answer counts the content bytes with no terminator,
  // as the next check shows.
  ASSERT_EQ(ExtractSignedContent(sig.data(), static_cast<std::uint32_t>(sig.size()), nullptr, &n), S_OK);
  EXPECT_EQ(n, std::string(kText).size());
  std::string small(n - 1, '\0');
  std::uint32_t m = n - 1;
  // The last error is cleared first, so the value read after the call cannot be a leftover.
  SetLastError(0);
  // A buffer one byte too short still returns S_OK. The shortage shows only in the last error and
  // in the length, which is raised from n - 1 to n, so callers cannot rely on the HRESULT alone.
  EXPECT_EQ(ExtractSignedContent(sig.data(), static_cast<std::uint32_t>(sig.size()),
                                 reinterpret_cast<std::uint8_t*>(small.data()), &m),
            S_OK);
  EXPECT_EQ(GetLastError(), 0x80090028u);
  EXPECT_EQ(m, n);
  EXPECT_EQ(small, std::string(n - 1, '\0')) << "nothing copied";
}

}  // namespace
}  // namespace verify_test
