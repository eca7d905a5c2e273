// Verification of what `openssl cms -sign` makes, through VerifySignature,
// VerifySignatureEx and VerifySignFromFile: signed attributes and none,
// attached and detached, chains in the signature, two signers, the BER of
// -stream, certificates-only bundles, and the copy of the issuers a
// signature carries into the user's "CA" store.
#include "tests/pkcs7/verify_fixture.h"

namespace verify_test {
namespace {

using store_test::der_of;

// Checks signatures made by the openssl command line, and altered copies of them, through the
// control's three verifying methods. cms_sign signs msg.txt, which holds kText, so a detached
// signature verifies with that text and fails with another, while an attached one brings its own
// content. verify() turns the signature into base64, calls VerifySignature and takes the error
// description straight after the call. Several tests then read the user's "CA" store, because a
// successful verification also copies issuers into it. The fixture builds its certificates and
// files anew before each test.
TEST_F(VerifyTest, OpensslSignaturesWithAndWithoutAttributesAttachedAndDetached) {
  const std::string text = kText, other = "another text";
  for (const char* attrs : {"", "-noattr"}) {
    for (bool attached : {true, false}) {
      SCOPED_TRACE(std::string(attrs) + (attached ? " attached" : " detached"));
      // openssl signs detached unless -nodetach is given. With -noattr the signature covers the
      // content directly instead of a set of signed attributes holding its digest, so the four
      // combinations cover both ways of checking.
      const Bytes sig = cms_sign(std::string("-signer alice.pem -inkey alice.key ") + attrs +
                                 (attached ? " -nodetach" : ""));
      Bytes signer;
      Outcome o = verify(&text, sig, 1, &signer);
      EXPECT_EQ(o.hr, S_OK);
      EXPECT_EQ(signer, der_of(alice_.get()));
      if (attached) {
        // The content inside is what was signed: the message is ignored,
        // even when absent.
        EXPECT_EQ(verify(&other, sig).hr, S_OK);
        EXPECT_EQ(verify(nullptr, sig).hr, S_OK);
      } else {
        o = verify(&other, sig);
        // Wrong text and missing text are separate failures: 0x80083009 at site 1007 against
        // 0x80083005 at site 892.
        EXPECT_EQ(o.hr, hresult(0x80083009));
        EXPECT_EQ(o.description, report(1007, kVerifyFailed, 0x80083009));
        o = verify(nullptr, sig);
        EXPECT_EQ(o.hr, hresult(0x80083005));
        EXPECT_EQ(o.description, report(892, kNoText, 0x80083005));
      }
    }
  }
}

// Changed attached content fails with 0x8008300a at site 1018, not with the 0x80083009 at 1007
// that a wrong text for a detached signature gives.
TEST_F(VerifyTest, AlteredAttachedContentFailsOnThePlatformPath) {
  Bytes sig = cms_sign("-signer alice.pem -inkey alice.key -nodetach -noattr");
  const std::string t = kText;
  // The text can be found as one run of bytes because, without -stream, the content is stored in a
  // single piece. Flipping 0x20 turns its first letter from t to T and keeps every length, so the
  // structure still decodes and only the signature check can fail.
  auto at = std::search(sig.begin(), sig.end(), t.begin(), t.end());
  ASSERT_NE(at, sig.end());
  *at ^= 0x20;
  Outcome o = verify(nullptr, sig);
  EXPECT_EQ(o.hr, hresult(0x8008300a));
  EXPECT_EQ(o.description, report(1018, kVerifyFailed, 0x8008300a));
}

// The INPUT_ bits describe the signature and the MSG_ bits describe the message, independently of
// each other: the first row pairs a plain message with a base64 signature.
TEST_F(VerifyTest, MessageAndSignatureForms) {
  // Detached on purpose: an attached signature ignores the message, so a badly decoded one would
  // go unnoticed.
  const Bytes sig = cms_sign("-signer alice.pem -inkey alice.key");
  const std::string text = kText;
  NarrowString msg_b64 = base64_encode(text.data(), static_cast<std::uint32_t>(text.size()));
  NarrowString msg_hex = hex_encode(text.data(), static_cast<std::uint32_t>(text.size()));
  NarrowString sig_hex = hex_encode(sig.data(), static_cast<std::uint32_t>(sig.size()));
  struct Case {
    std::string msg, sig;
    OPTION opt;
  };
  const Case cases[] = {
      {text, b64(sig), INPUT_BASE64},
      {msg_b64.data(), b64(sig), INPUT_BASE64 | MSG_BASE64},
      {msg_hex.data(), sig_hex.data(), INPUT_HEX | MSG_HEX},
      {text, sig_hex.data(), INPUT_HEX | PLAINTEXT_UTF8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opt);
    PageString m = page(wide(c.msg)), s = page(wide(c.sig));
    EXPECT_EQ(verify_text(m.get(), s.get(), c.opt).hr, S_OK);
  }
}

TEST_F(VerifyTest, TwoSignersDeliverTheLast) {
  const Bytes sig = cms_sign("-signer alice.pem -inkey alice.key -signer bob.pem -inkey bob.key -nodetach");
  Bytes signer;
  EXPECT_EQ(verify(nullptr, sig, 1, &signer).hr, S_OK);
  EXPECT_EQ(signer, der_of(bob_.get()));
  // A second signer whose signature is broken fails the whole.
  Bytes broken = rewrite(sig, [](SignedInfo& si) { si.signers[1].EncryptedHash.pbData[5] ^= 1; });
  EXPECT_EQ(verify(nullptr, broken).hr, hresult(0x8008300a));
}

TEST_F(VerifyTest, StreamedBerThroughParamP7s) {
  const Bytes ber = cms_sign("-signer alice.pem -inkey alice.key -nodetach -stream -certfile chain.pem");
  ASSERT_GT(ber.size(), 2u);
  // Byte 0 is the outer tag and byte 1 its length; 0x80 there announces an indefinite length,
  // which DER does not allow. It proves that the input really is BER.
  EXPECT_EQ(ber[1], 0x80) << "indefinite length";
  EXPECT_EQ(verify(nullptr, ber, INPUT_BASE64 | PARAM_P7S).hr, S_OK);
  // The BER as it is: every decoder on the way takes indefinite lengths.
  EXPECT_EQ(verify(nullptr, ber, INPUT_BASE64).hr, S_OK);
  const Bytes detached = cms_sign("-signer alice.pem -inkey alice.key -stream");
  const std::string text = kText;
  EXPECT_EQ(verify(&text, detached, INPUT_BASE64 | PARAM_P7S).hr, S_OK);
  // Bytes that are no PKCS#7 become nothing, which is no ContentInfo.
  Outcome o = verify(&text, sign_test::bytes_of("no pkcs7 at all"), INPUT_BASE64 | PARAM_P7S);
  EXPECT_EQ(o.hr, hresult(0x80083001));
  EXPECT_EQ(o.description, report(814, kParseFailed, 0x80083001));
}

// crl2pkcs7 with -nocrl wraps certificates into a SignedData that has neither content nor signers.
TEST_F(VerifyTest, SignedDataWithoutSignersDoesNotVerify) {
  std::string out;
  ASSERT_EQ(sign_test::run("openssl crl2pkcs7 -nocrl -certfile '" + path("chain.pem") + "' -outform DER -out '" +
                               path("bundle.p7b") + "'",
                           &out),
            0)
      << out;
  // A text is supplied so that the missing content (0x80083005) cannot be the reason for the
  // failure; what is left is the missing signer.
  const std::string text = kText;
  Outcome o = verify(&text, csp_test::read_file(path("bundle.p7b")));
  EXPECT_EQ(o.hr, hresult(0x80083006));
  EXPECT_EQ(o.description, report(936, kNoSigner, 0x80083006));
}

TEST_F(VerifyTest, ContentThatIsNoOctetStringIsNoSignedText) {
  const Bytes sig = cms_sign("-signer alice.pem -inkey alice.key -nodetach");
  // A SEQUENCE holding the INTEGER 5: valid DER, five bytes in all, but not the OCTET STRING that
  // signed text must be. The edited structure only points at these bytes, so they have to live
  // until rewrite has encoded it.
  Bytes seq = {0x30, 0x03, 0x02, 0x01, 0x05};
  const Bytes odd = rewrite(sig, [&](SignedInfo& si) { si.content.Content = {5, seq.data()}; });
  Outcome o = verify(nullptr, odd);
  EXPECT_EQ(o.hr, hresult(0x80083005));
  EXPECT_EQ(o.description, report(892, kNoText, 0x80083005));
}

TEST_F(VerifyTest, IssuersTheSignatureCarriesAreCopiedIntoCa) {
  const Bytes sig = cms_sign("-signer alice.pem -inkey alice.key -certfile chain.pem");
  const std::string text = kText;
  ASSERT_EQ(verify(&text, sig).hr, S_OK);
  // The order is that of the walk up from the signer, the CA first and then the root. Alice's own
  // certificate is not among the copies.
  EXPECT_EQ(user_store(u"CA"), (std::vector<Bytes>{der_of(ca_.get()), der_of(root_.get())}));
  // Again: nothing is added twice.
  ASSERT_EQ(verify(&text, sig).hr, S_OK);
  EXPECT_EQ(user_store(u"CA").size(), 2u);
}

TEST_F(VerifyTest, OnlyRealIssuersAreCopied) {
  // A certificate named as alice's issuer with another key: not her issuer.
  store_test::CertSpec f;
  f.subject = {{"O", "Verify Test"}, {"CN", "Verify CA"}};
  // Key 15, while the real CA has key 12. The subject matches alice's issuer name, but the
  // signature on her certificate does not verify with this key.
  f.key = store_test::shared_key("rsa", 15);
  f.ca = true;
  store_test::Cert fake = store_test::make_cert(f);
  std::ofstream(path("fake.pem")) << store_test::pem_of(fake.get());
  const std::string text = kText;
  ASSERT_EQ(verify(&text, cms_sign("-signer alice.pem -inkey alice.key -certfile fake.pem")).hr, S_OK);
  // The verification itself succeeded, so a missing issuer does not fail a signature; it only
  // leaves nothing to copy.
  EXPECT_TRUE(user_store(u"CA").empty());
  // The fake first, the real CA after it: the real one is found.
  std::ofstream(path("both.pem")) << store_test::pem_of(fake.get()) << store_test::pem_of(ca_.get());
  ASSERT_EQ(verify(&text, cms_sign("-signer alice.pem -inkey alice.key -certfile both.pem")).hr, S_OK);
  // The root was not in both.pem, so the walk ends at the CA.
  EXPECT_EQ(user_store(u"CA"), std::vector<Bytes>{der_of(ca_.get())});
}

TEST_F(VerifyTest, CertificatesThatIssueEachOtherEndTheWalk) {
  // X and Y share names and keys so that each issued the other.
  store_test::Key kx = store_test::shared_key("rsa", 16), ky = store_test::shared_key("rsa", 17);
  store_test::CertSpec sx, sy;
  sx.subject = {{"CN", "Loop X"}};
  sx.key = kx;
  sx.ca = true;
  sy.subject = {{"CN", "Loop Y"}};
  sy.key = ky;
  sy.ca = true;
  // Only the name and key of y0 matter. The final y has the same subject and key, so x counts as
  // issued by it as well, which closes the loop.
  store_test::Cert y0 = store_test::make_cert(sy);  // self-signed placeholder for the name
  sx.issuer = y0.get();
  sx.issuer_key = ky;
  store_test::Cert x = store_test::make_cert(sx);  // Y issued X
  sy.issuer = x.get();
  sy.issuer_key = kx;
  store_test::Cert y = store_test::make_cert(sy);  // X issued Y
  store_test::CertSpec l;
  l.subject = {{"CN", "Loop Leaf"}};
  // Key 13 is the one alice.key was written from, which is why that file can sign for the leaf
  // below.
  l.key = store_test::shared_key("rsa", 13);
  l.issuer = x.get();
  l.issuer_key = kx;
  store_test::Cert leaf = store_test::make_cert(l);
  std::ofstream(path("leaf.pem")) << store_test::pem_of(leaf.get());
  std::ofstream(path("loop.pem")) << store_test::pem_of(x.get()) << store_test::pem_of(y.get());
  const std::string text = kText;
  ASSERT_EQ(verify(&text, cms_sign("-signer leaf.pem -inkey alice.key -certfile loop.pem")).hr, S_OK);
  // The walk goes from the leaf to x, to y, and would come back to x. It has to stop there, with
  // each certificate stored once.
  EXPECT_EQ(user_store(u"CA"), (std::vector<Bytes>{der_of(x.get()), der_of(y.get())}));
}

TEST_F(VerifyTest, NothingIsCopiedWhileTheStoresAreReadOnly) {
  const Bytes sig = cms_sign("-signer alice.pem -inkey alice.key -certfile chain.pem");
  const std::string text = kText;
  {
    // The policy makes the location read-only.
    ::mkdir(user_home_.c_str(), 0700);
    std::ofstream(user_home_ + "/policy.conf") << "store-access = read-only\n";
  }
  // Copying the issuers is a side effect: when the store refuses it, the verification still
  // returns S_OK.
  EXPECT_EQ(verify(&text, sig).hr, S_OK);
  // Removed before the second half, so that there only the flag can keep the store from being
  // written.
  std::remove((user_home_ + "/policy.conf").c_str());
  EXPECT_TRUE(user_store(u"CA").empty());
  // The process-wide flag set when a store had to be opened read-only.
  store_read_only = 1;
  // EXPECT and not ASSERT: an early return would leave the flag set for later tests in the same
  // process.
  EXPECT_EQ(verify(&text, sig).hr, S_OK);
  store_read_only = 0;
  EXPECT_TRUE(user_store(u"CA").empty());
}

TEST_F(VerifyTest, VerifySignatureExRules) {
  const Bytes attached = cms_sign("-signer alice.pem -inkey alice.key -nodetach");
  const Bytes detached = cms_sign("-signer alice.pem -inkey alice.key");
  sign_test::write_file(path("sig.b64"), sign_test::bytes_of(b64(attached)));
  // These strings own the text; the table below holds bare pointers to them, so they must outlive
  // it.
  PageString att = page(wide(b64(attached))), det = page(wide(b64(detached))), text = page(wide(kText));
  PageString sig_file = page(wide(path("sig.b64"))), msg_file = page(wide(path("msg.txt")));
  PageString missing = page(wide(path("missing")));
  // Each option says where its argument comes from: 0x1000 takes it as a file name, 0x2000 as the
  // text itself. func 2 checks a signature against the content given, while 1 and 3 verify an
  // attached one.
  struct Case {
    const char* what;
    BSTR content;
    LONG content_opt;
    BSTR sign;
    LONG sign_opt;
    LONG func;
    HRESULT hr;
    int site;  // of the description; 0: no record checked
  };
  // An argument marked neither file nor string is treated differently on the two sides. Content
  // fails at its own site, 1534, while a signature only fails later as something that cannot be
  // parsed, at 814. The last row ends there too, because the base64 characters themselves are
  // taken as the signature's bytes.
  const Case cases[] = {
      {"attached, no content", nullptr, 1, att.get(), 0x2000 | 1, 1, S_OK, 0},
      {"attached as 3", nullptr, 1, att.get(), 0x2000 | 1, 3, S_OK, 0},
      {"detached, content text", text.get(), 0x2000, det.get(), 0x2000 | 1, 2, S_OK, 0},
      {"detached, content file", msg_file.get(), 0x1000, det.get(), 0x2000 | 1, 2, S_OK, 0},
      {"signature file of base64", nullptr, 1, sig_file.get(), 0x1000 | 1, 1, S_OK, 0},
      {"detached without content", nullptr, 1, det.get(), 0x2000 | 1, 2, hresult(0x80083005), 892},
      {"mode 1 ignores the content given", text.get(), 0x2000, det.get(), 0x2000 | 1, 1, hresult(0x80083005), 892},
      {"content neither file nor string", text.get(), 0, det.get(), 0x2000 | 1, 2, hresult(0x80082002), 1534},
      {"content file missing", missing.get(), 0x1000, det.get(), 0x2000 | 1, 2, hresult(0x80082001), 1532},
      {"signature file missing", nullptr, 1, missing.get(), 0x1000, 1, hresult(0x80082003), 1543},
      {"signature neither file nor string", nullptr, 1, att.get(), 1, 1, hresult(0x80083001), 814},
      {"string signature is ANSI, not hex", nullptr, 1, att.get(), 0x2000 | 2, 1, hresult(0x80083001), 814},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VARIANT_BOOL result = 7;
    const HRESULT hr = z_->VerifySignatureEx(c.content, c.content_opt, c.sign, c.sign_opt, c.func, &result);
    const std::u16string d = sign_test::take_description();
    EXPECT_EQ(hr, c.hr);
    // Success writes 1 here, not the VARIANT_TRUE (-1) that SignFileEx writes. On failure the
    // caller's value stays.
    EXPECT_EQ(result, c.hr == S_OK ? 1 : 7);
    if (c.site) {
      char head[8];
      std::snprintf(head, sizeof head, "%04d:", c.site);
      EXPECT_EQ(d.substr(0, 5), wide(head));
    }
  }
  // Any other kind verifies nothing and succeeds, the result untouched.
  VARIANT_BOOL result = 7;
  // The same detached signature fails under kinds 1 and 2 when no content is given. S_OK alone
  // therefore does not mean a valid signature; the result has to be read as well.
  EXPECT_EQ(z_->VerifySignatureEx(nullptr, 1, det.get(), 0x2000 | 1, 4, &result), S_OK);
  EXPECT_EQ(result, 7);
}

TEST_F(VerifyTest, VerifySignFromFile) {
  const Bytes attached = cms_sign("-signer alice.pem -inkey alice.key -nodetach");
  sign_test::write_file(path("sig.der"), attached);
  sign_test::write_file(path("sig.b64"), sign_test::bytes_of(b64(attached)));
  Bytes broken = attached;
  // The signature value of the last signer closes the structure, so the third byte from the end
  // lies inside it. The file still parses, and only the cryptographic check fails.
  broken[broken.size() - 3] ^= 1;
  sign_test::write_file(path("broken.der"), broken);
  struct Case {
    std::string file;
    LONG opt;
    bool ok;
  };
  // Option 2 reads the file as raw DER and 1 as base64. A file read in the wrong form, or with
  // option 0, gives the same description as a broken signature.
  const Case cases[] = {
      {"sig.der", 2, true}, {"sig.b64", 1, true}, {"broken.der", 2, false}, {"sig.der", 0, false},
      {"sig.der", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.opt));
    PageString name = page(wide(path(c.file)));
    VARIANT_BOOL result = 7;
    const HRESULT hr = z_->VerifySignFromFile(name.get(), c.opt, &result);
    const std::u16string d = sign_test::take_description();
    if (c.ok) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(result, 1);
    } else {
      // The code depends on the last error left behind, so only its sign is checked: a negative
      // HRESULT is a failure.
      EXPECT_LT(hr, 0) << std::hex << hr << ": a failure";
      EXPECT_EQ(d, u"signature error");
      EXPECT_EQ(result, 7);
    }
  }
  // A failure that leaves no failure value as last error (the detached
  // signature has no text to check), after a stale small value: the code is
  // still a failure.
  sign_test::write_file(path("detached.der"), cms_sign("-signer alice.pem -inkey alice.key"));
  PageString detached = page(wide(path("detached.der")));
  VARIANT_BOOL result = 7;
  // 5 is a positive number, and passed on as it is it would read as a success code.
  // DISP_E_EXCEPTION must be returned in its place.
  SetLastError(5);
  EXPECT_EQ(z_->VerifySignFromFile(detached.get(), 2, &result), DISP_E_EXCEPTION);
  EXPECT_EQ(sign_test::take_description(), u"signature error");
  PageString missing = page(wide(path("missing")));
  // A file that cannot be read has its own code and site, 1212, and is not reported as "signature
  // error".
  EXPECT_EQ(z_->VerifySignFromFile(missing.get(), 2, &result), hresult(0x80082001));
  EXPECT_EQ(sign_test::take_description().substr(0, 5), u"1212:");
}

}  // namespace
}  // namespace verify_test
