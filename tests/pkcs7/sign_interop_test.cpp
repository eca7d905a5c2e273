// What the signing methods produce, checked by the openssl command line as
// the independent peer: RSA SignedData attached and detached in every output
// form (cms -verify, smime -verify), bare RSA values (dgst -sha1 -verify),
// and SM2 values from both SM2 providers (pkeyutl -verify with SM3 and the
// default identity).
#include "encoding/codec.h"
#include "encoding/text.h"
#include "tests/encoding/acp_setting.h"
#include "tests/pkcs7/sign_fixture.h"

namespace sign_test {
namespace {

// The DER a page string carries by the output rule of opt.
Bytes der_of_output(BSTR s, OPTION opt) {
  const std::string text = ascii_of(s);
  if (opt & OUTPUT_BASE64) return to_bytes(base64_decode(text.c_str()));
  if (opt & OUTPUT_HEX) return to_bytes(hex_decode(text.c_str()));
  ByteBuffer raw;
  to_ansi_bytes(s, raw);  // under ISO-8859-1 every byte is one character
  return to_bytes(raw);
}

class SignInterop : public SignTest {
 protected:
  // openssl cms (or smime) -verify of a DER SignedData; the content it
  // recovers (the detached content given back for a detached signature).
  bool openssl_verifies(const Bytes& der, const Bytes* detached_content, Bytes* recovered,
                        const char* tool = "cms") {
    const std::string sig = path("sig.p7"), content = path("content.bin"), out = path("out.bin");
    write_file(sig, der);
    std::string cmd = std::string("openssl ") + tool + " -verify -noverify -binary -inform DER -in '" + sig +
                      "' -out '" + out + "'";
    if (detached_content) {
      write_file(content, *detached_content);
      cmd += " -content '" + content + "'";
    }
    std::string output;
    const int status = run(cmd, &output);
    if (status != 0) ADD_FAILURE() << cmd << "\n" << output;
    if (recovered) *recovered = csp_test::read_file(out);
    return status == 0;
  }
};

TEST_F(SignInterop, RsaSignedDataInEveryOutputFormVerifiesWithOpenSsl) {
  AcpSetting latin1("28591");
  Signer s = make_signer(Kind::rsa, "alice", AT_KEYEXCHANGE);
  const std::u16string text = u"pay 100 \u00e9 to Bob";
  const Bytes ansi = bytes_of("pay 100 \xe9 to Bob");
  struct Case {
    OPTION opt;
    const char* tool;
  } cases[] = {
      {OUTPUT_BASE64, "cms"}, {OUTPUT_HEX, "cms"}, {0, "cms"}, {OUTPUT_BASE64 | INNER_CONTENT, "cms"},
      {OUTPUT_HEX | INNER_CONTENT, "smime"}, {INNER_CONTENT, "cms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opt);
    PageString msg = page(text), out;
    ASSERT_EQ(s.object->SignMessage(msg.get(), c.opt, out.out()), S_OK);
    const Bytes der = der_of_output(out.get(), c.opt);
    if (c.opt & (OUTPUT_BASE64 | OUTPUT_HEX)) {
      EXPECT_EQ(text_of(out.get()).find_first_of(u"\r\n"), std::u16string::npos) << "one line";
    } else {
      EXPECT_EQ(out.length(), der.size()) << "exactly the output's bytes";
    }
    Bytes recovered;
    const bool attached = (c.opt & INNER_CONTENT) != 0;
    ASSERT_TRUE(openssl_verifies(der, attached ? nullptr : &ansi, &recovered, c.tool));
    EXPECT_EQ(recovered, ansi);
  }
}

TEST_F(SignInterop, BareRsaValueVerifiesAsSha1Pkcs1) {
  Signer s = make_signer(Kind::rsa, "alice");
  PageString msg = page(u"challenge 42"), out;
  ASSERT_EQ(s.object->SignMessage(msg.get(), ONLY_SIGNATURE | INNER_CONTENT | OUTPUT_HEX, out.out()), S_OK);
  const Bytes sig = der_of_output(out.get(), OUTPUT_HEX);
  EXPECT_EQ(sig.size(), 256u);
  write_file(path("sig.bin"), sig);
  write_file(path("msg.bin"), bytes_of("challenge 42"));
  std::string output;
  EXPECT_EQ(run("openssl dgst -sha1 -verify '" + s.key_path + "' -signature '" + path("sig.bin") + "' '" +
                    path("msg.bin") + "'",
                &output),
            0)
      << output;
  EXPECT_NE(output.find("Verified OK"), std::string::npos);
}

TEST_F(SignInterop, Sm2ValuesOfBothProvidersVerifyWithOpenSslsDefaultIdentity) {
  for (Kind kind : {Kind::sm2_maker, Kind::sm2_token}) {
    Signer s = make_signer(kind, kind == Kind::sm2_token ? "tom" : "bob");
    PageString msg = page(u"SM2 \u4e2d\u6587"), out;  // through GBK, the default ANSI code page
    ASSERT_EQ(s.object->SignMessage(msg.get(), ONLY_SIGNATURE | OUTPUT_BASE64, out.out()), S_OK);
    const Bytes value = der_of_output(out.get(), OUTPUT_BASE64);
    ASSERT_EQ(value.size(), 70u);
    Bytes raw(value.begin() + 4, value.begin() + 36);
    raw.insert(raw.end(), value.begin() + 38, value.end());
    write_file(path("sig.der"), csp_test::der_of_raw_sig(raw));
    write_file(path("msg.bin"), bytes_of("SM2 \xd6\xd0\xce\xc4"));
    const std::string cmd = "openssl pkeyutl -verify -pubin -inkey '" + s.key_path + "' -rawin -in '" +
                            path("msg.bin") + "' -sigfile '" + path("sig.der") +
                            "' -digest sm3 -pkeyopt distid:1234567812345678";
    std::string output;
    EXPECT_EQ(run(cmd, &output), 0) << output;
    EXPECT_NE(output.find("Signature Verified Successfully"), std::string::npos) << output;
    // A changed message does not verify.
    write_file(path("msg.bin"), bytes_of("SM2 \xd6\xd0\xce\xc5"));
    EXPECT_NE(run(cmd, &output), 0);
  }
}

TEST_F(SignInterop, FilesAndLogonChallengesVerifyWithOpenSsl) {
  Signer s = make_signer(Kind::rsa, "alice");
  const Bytes data = bytes_of(std::string("file\0with\xff bytes\n", 17));
  write_file(path("data.bin"), data);
  PageString name = page(wide(path("data.bin"))), out;

  // SignFile's default options: base64 of a SignedData carrying the file.
  ASSERT_EQ(s.object->SignFile(name.get(), OUTPUT_BASE64 | INNER_CONTENT, out.out()), S_OK);
  Bytes recovered;
  ASSERT_TRUE(openssl_verifies(der_of_output(out.get(), OUTPUT_BASE64), nullptr, &recovered));
  EXPECT_EQ(recovered, data);

  // SignFileEx writes raw DER, base64 text or hexadecimal text.
  for (OPTION opt : {INNER_CONTENT, OUTPUT_BASE64 | INNER_CONTENT, OUTPUT_HEX}) {
    SCOPED_TRACE(opt);
    const std::string dest = path("signed.out");
    PageString dest_page = page(wide(dest));
    VARIANT_BOOL ok = 0;
    ASSERT_EQ(s.object->SignFileEx(name.get(), dest_page.get(), opt, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    Bytes written = csp_test::read_file(dest);
    Bytes der = written;
    if (opt & (OUTPUT_BASE64 | OUTPUT_HEX)) {
      EXPECT_NE(written.back(), '\n') << "no terminator";
      written.push_back(0);
      const char* t = reinterpret_cast<const char*>(written.data());
      der = to_bytes(opt & OUTPUT_BASE64 ? base64_decode(t) : hex_decode(t));
    }
    const bool attached = (opt & INNER_CONTENT) != 0;
    ASSERT_TRUE(openssl_verifies(der, attached ? nullptr : &data, &recovered));
    EXPECT_EQ(recovered, data);
  }

  // A logon challenge: the whole text, prefix included, in lower-case hex.
  PageString challenge = page(u"LOGONDATA:123");
  ASSERT_EQ(s.object->SignLogonData(challenge.get(), OUTPUT_HEX, out.out()), S_OK);
  const std::string hex = ascii_of(out.get());
  EXPECT_EQ(hex.find_first_of("ABCDEF"), std::string::npos);
  const Bytes signed_bytes = bytes_of("LOGONDATA:123");
  ASSERT_TRUE(openssl_verifies(der_of_output(out.get(), OUTPUT_HEX), &signed_bytes, nullptr));
}

}  // namespace
}  // namespace sign_test
