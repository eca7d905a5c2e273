// Chain engines over real stores: trusted chains, expiry, untrusted and
// missing roots, revocation with and without checking, usage, locations.
#include "store_fixture.h"

using namespace store_test;

namespace {

// A three-level PKI: root, intermediate, end certificate.
struct Pki {
  // Keys are asked for by kind and slot: 0 for the end certificate, 1 for the root, 2 for the
  // intermediate. Two PKIs of one kind ask for the same slots, so it is the tag in the subject
  // names that tells them apart.
  Key root_key, ca_key, leaf_key;
  Cert root, ca, leaf;

  // Builds from the top down, because each lower certificate borrows its issuer's X509 and signs
  // with its issuer's key. leaf_not_after is in seconds from now, and a negative value gives an
  // end certificate that has already expired.
  Pki(const char* kind, const std::string& tag, long leaf_not_after = 86400 * 30, const std::string& leaf_eku = "") {
    root_key = shared_key(kind, 1);
    ca_key = shared_key(kind, 2);
    leaf_key = shared_key(kind, 0);
    // No issuer is set, which makes this certificate self-signed.
    CertSpec r;
    r.subject = {{"O", "Test PKI " + tag}, {"CN", std::string("Root ") + kind}};
    r.key = root_key;
    r.ca = true;
    r.key_usage = "critical,keyCertSign,cRLSign";
    r.not_after = 86400 * 3650;
    root = make_cert(r);
    CertSpec c;
    c.subject = {{"O", "Test PKI " + tag}, {"CN", std::string("Intermediate ") + kind}};
    c.key = ca_key;
    c.ca = true;
    c.key_usage = "critical,keyCertSign,cRLSign";
    c.issuer = root.get();
    c.issuer_key = root_key;
    c.serial = {0x10};
    ca = make_cert(c);
    CertSpec l;
    l.subject = {{"O", "Test PKI " + tag}, {"CN", std::string("End ") + kind}};
    l.key = leaf_key;
    l.key_usage = "digitalSignature,nonRepudiation";
    l.ext_key_usage = leaf_eku;
    l.issuer = ca.get();
    l.issuer_key = ca_key;
    l.serial = {0x00, 0xAB, 0xCD};
    // Keeps the start before the end for an expired certificate: -60 gives a period from -86460 to
    // -60, one day that ended a minute ago. Otherwise the validity starts an hour ago.
    l.not_before = leaf_not_after < 0 ? leaf_not_after - 86400 : -3600;
    l.not_after = leaf_not_after;
    leaf = make_cert(l);
  }
};

class ChainTest : public ProfileTest {
 protected:
  // Opens and closes the store for each certificate, so a change of ZENQ_HOME between calls takes
  // effect. The ASSERT leaves just this helper, and the calling test goes on.
  void put(bool machine, const char16_t* store, X509* x) {
    HCERTSTORE s = machine ? open_machine(store) : open_user(store);
    ASSERT_NE(s, nullptr);
    // USE_EXISTING lets a test add the same certificate again without an error.
    add_to(s, x, CERT_STORE_ADD_USE_EXISTING);
    CertCloseStore(s, 0);
  }
  // Adds with ADD_ALWAYS, so a newer CRL joins those already in the store.
  // RevocationIsCheckedOnlyWhenAsked depends on this when it puts an expired and a current CRL
  // side by side.
  void put_crl(bool machine, const char16_t* store, const Bytes& crl) {
    HCERTSTORE s = machine ? open_machine(store) : open_user(store);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(CertAddEncodedCRLToStore(s, X509_ASN_ENCODING, crl.data(), static_cast<DWORD>(crl.size()),
                                         CERT_STORE_ADD_ALWAYS, nullptr));
    CertCloseStore(s, 0);
  }
  // The ROOT store is what gives trust. The CA store merely supplies certificates for building: in
  // Verdicts, a root placed there still ends in CERT_TRUST_IS_UNTRUSTED_ROOT.
  void install(const Pki& p, bool machine = false) {
    put(machine, u"ROOT", p.root.get());
    put(machine, u"CA", p.ca.get());
    put(machine, u"MY", p.leaf.get());
  }

  // Builds the chain of x as the certificate object does: engine, current
  // time, no extra store, an empty usage, the given flags.
  struct Result {
    // An error of 0 means a good chain just when built is true, because error and elements keep
    // their zeros if the call fails.
    bool built = false;
    DWORD error = 0;
    DWORD elements = 0;
  };
  // Besides returning the status, checks what must hold for any chain built here: one simple
  // chain, the same status on it as on the whole, and the given context as its first element. The
  // chain is freed before returning, so Result holds plain values.
  Result chain_of(X509* x, DWORD flags = 0, HCERTCHAINENGINE engine = HCCE_CURRENT_USER,
                  const FILETIME* when = nullptr) {
    Result r;
    Bytes der = der_of(x);
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                    static_cast<DWORD>(der.size()));
    EXPECT_NE(c, nullptr);
    CERT_CHAIN_PARA para{};
    // Other tests pass sizeof para, so the call has to accept both sizes. The rest of para is
    // zero, which asks for no particular usage.
    para.cbSize = 16;  // as callers give it
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    r.built = CertGetCertificateChain(engine, c, when, nullptr, &para, flags, nullptr, &chain);
    if (r.built) {
      r.error = chain->TrustStatus.dwErrorStatus;
      EXPECT_EQ(chain->cChain, 1u);
      r.elements = chain->rgpChain[0]->cElement;
      EXPECT_EQ(chain->rgpChain[0]->TrustStatus.dwErrorStatus, r.error);
      // Compares pointers: the chain refers to the very context it was given, not to a decoded
      // copy.
      EXPECT_EQ(chain->rgpChain[0]->rgpElement[0]->pCertContext, c);
      // The chain's status must be the union of its elements' errors: for an expired end
      // certificate, 1 | 0 | 0 = 1. A partial chain is a fault of the chain as a whole, so that
      // bit is masked out on both sides.
      DWORD combined = 0;
      for (DWORD i = 0; i < r.elements; ++i) combined |= chain->rgpChain[0]->rgpElement[i]->TrustStatus.dwErrorStatus;
      EXPECT_EQ(combined & ~CERT_TRUST_IS_PARTIAL_CHAIN, r.error & ~CERT_TRUST_IS_PARTIAL_CHAIN);
      CertFreeCertificateChain(chain);
    }
    CertFreeCertificateContext(c);
    return r;
  }
};

TEST_F(ChainTest, TrustedChainsForRsaAndSm2) {
  for (const char* kind : {"rsa", "sm2"}) {
    SCOPED_TRACE(kind);
    Pki p(kind, "trusted");
    install(p);
    Result r = chain_of(p.leaf.get());
    ASSERT_TRUE(r.built) << std::hex << GetLastError();
    EXPECT_EQ(r.error, 0u) << std::hex << r.error;
    // End certificate, intermediate and root.
    EXPECT_EQ(r.elements, 3u);
  }
}

// Root and end certificate are both signed with SHA-1, so an engine that turned the digest down
// would report an error here. The end certificate is in no store; it reaches the engine as the
// argument.
TEST_F(ChainTest, Sha1SignedChainsAreTrusted) {
  CertSpec r;
  r.subject = {{"CN", "SHA-1 Root"}};
  r.key = shared_key("rsa", 1);
  r.ca = true;
  r.digest = "SHA1";
  Cert root = make_cert(r);
  CertSpec l;
  l.subject = {{"CN", "SHA-1 End"}};
  l.key = shared_key("rsa");
  l.issuer = root.get();
  l.issuer_key = r.key;
  l.digest = "SHA1";
  Cert leaf = make_cert(l);
  put(false, u"ROOT", root.get());
  Result res = chain_of(leaf.get());
  EXPECT_EQ(res.error, 0u) << std::hex << res.error;
  EXPECT_EQ(res.elements, 2u);
}

TEST_F(ChainTest, ElementsComeFromTheStores) {
  Pki p("ec", "elements");
  install(p);
  Bytes der = der_of(p.leaf.get());
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  ASSERT_TRUE(CertGetCertificateChain(HCCE_CURRENT_USER, c, nullptr, nullptr, &para, 0, nullptr, &chain));
  // Dropped before the chain is read, so the loop below depends on the references the chain took.
  CertFreeCertificateContext(c);  // the chain holds its own reference
  const CERT_SIMPLE_CHAIN* s = chain->rgpChain[0];
  ASSERT_EQ(s->cElement, 3u);
  // Elements run from the end certificate up to the root.
  X509* want[] = {p.leaf.get(), p.ca.get(), p.root.get()};
  for (int i = 0; i < 3; ++i) {
    PCCERT_CONTEXT e = s->rgpElement[i]->pCertContext;
    EXPECT_EQ(Bytes(e->pbCertEncoded, e->pbCertEncoded + e->cbCertEncoded), der_of(want[i])) << i;
  }
  EXPECT_TRUE(s->rgpElement[2]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED);
  EXPECT_FALSE(s->rgpElement[0]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED);
  // Duplicating returns the same pointer with one more reference, so the chain must still be
  // readable after the first free.
  PCCERT_CHAIN_CONTEXT dup = CertDuplicateCertificateChain(chain);
  EXPECT_EQ(dup, chain);
  CertFreeCertificateChain(chain);
  EXPECT_EQ(dup->rgpChain[0]->cElement, 3u);
  CertFreeCertificateChain(dup);
}

TEST_F(ChainTest, Verdicts) {
  Pki good("ec", "good");
  // The end certificate ran out a minute ago, while its root and intermediate are still valid.
  Pki expired("ec", "expired", -60);
  Pki lone("ec", "lone");  // in no store at all
  install(good);
  install(expired);

  struct Case {
    const char* what;
    X509* cert;
    DWORD error;
  };
  // Status words are compared for equality, so an extra error bit fails the case too. The two lone
  // cases differ in where building stops: the self-signed root is a complete chain without trust,
  // while the end certificate has no issuer to be found.
  const Case cases[] = {
      {"trusted", good.leaf.get(), 0},
      {"expired end certificate", expired.leaf.get(), CERT_TRUST_IS_NOT_TIME_VALID},
      {"the root itself", good.root.get(), 0},
      {"an untrusted self-signed certificate", lone.root.get(), CERT_TRUST_IS_UNTRUSTED_ROOT},
      {"an issuer the engine cannot find", lone.leaf.get(), CERT_TRUST_IS_PARTIAL_CHAIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = chain_of(c.cert);
    ASSERT_TRUE(r.built);
    EXPECT_EQ(r.error, c.error) << std::hex << r.error;
  }

  // The chain ends at a root that is not trusted.
  Pki stranger("ec", "stranger");
  put(false, u"CA", stranger.ca.get());
  put(false, u"CA", stranger.root.get());
  Result r = chain_of(stranger.leaf.get());
  EXPECT_EQ(r.error, CERT_TRUST_IS_UNTRUSTED_ROOT) << std::hex << r.error;
  EXPECT_EQ(r.elements, 3u);

  // A time before the end certificate's validity.
  FILETIME long_ago{0, 0x01000000};
  // The high word makes 2^56 ticks, about 7.2 billion seconds after 1601, which falls in 1829.
  r = chain_of(good.leaf.get(), 0, HCCE_CURRENT_USER, &long_ago);
  // Tests the one bit instead of the whole word, leaving room for other errors at such a date.
  EXPECT_TRUE(r.error & CERT_TRUST_IS_NOT_TIME_VALID);
}

TEST_F(ChainTest, RevocationIsCheckedOnlyWhenAsked) {
  Pki p("ec", "revocation");
  install(p);
  // Without any CRL, a revocation check cannot tell.
  Result r = chain_of(p.leaf.get(), CERT_CHAIN_REVOCATION_CHECK_END_CERT);
  EXPECT_TRUE(r.error & CERT_TRUST_REVOCATION_STATUS_UNKNOWN) << std::hex << r.error;
  EXPECT_FALSE(r.error & CERT_TRUST_IS_REVOKED);

  // The intermediate revokes the end certificate; the CRL sits in the CA store.
  put_crl(false, u"CA", make_crl(p.ca.get(), p.ca_key.get(), {{p.leaf.get()}}));
  // The revoking CRL is already in the store, but without a revocation flag it must not affect the
  // result.
  r = chain_of(p.leaf.get(), 0);
  EXPECT_EQ(r.error, 0u) << std::hex << r.error;
  r = chain_of(p.leaf.get(), CERT_CHAIN_REVOCATION_CHECK_END_CERT);
  EXPECT_TRUE(r.error & CERT_TRUST_IS_REVOKED) << std::hex << r.error;
  EXPECT_FALSE(r.error & CERT_TRUST_REVOCATION_STATUS_UNKNOWN) << std::hex << r.error;

  // The intermediate itself is not checked against its issuer for END_CERT.
  r = chain_of(p.ca.get(), CERT_CHAIN_REVOCATION_CHECK_END_CERT);
  // Here the intermediate is itself the end of the chain and does get checked. Its status would
  // have to come from a CRL of the root, and the store has just the intermediate's own CRL, so it
  // stays unknown.
  EXPECT_TRUE(r.error & CERT_TRUST_REVOCATION_STATUS_UNKNOWN) << std::hex << r.error;
  // An expired CRL leaves the status unknown.
  TempDir other;
  // Moves to empty stores. In the old ones the CRL that revokes the end certificate would still be
  // found, and the cases below could not come out as unknown or good.
  setenv("ZENQ_HOME", other.path().c_str(), 1);
  install(p);
  // Issued two hours ago and due for replacement one hour ago, so it is out of date although it
  // lists nothing.
  put_crl(false, u"MY", make_crl(p.ca.get(), p.ca_key.get(), {}, -7200, -3600));
  r = chain_of(p.leaf.get(), CERT_CHAIN_REVOCATION_CHECK_END_CERT);
  EXPECT_TRUE(r.error & CERT_TRUST_REVOCATION_STATUS_UNKNOWN) << std::hex << r.error;
  EXPECT_FALSE(r.error & CERT_TRUST_IS_REVOKED);
  // A current CRL in the personal store that does not list it: good.
  put_crl(false, u"MY", make_crl(p.ca.get(), p.ca_key.get(), {}, -60));
  // The expired CRL is still in the same store; the current one next to it must settle the status.
  r = chain_of(p.leaf.get(), CERT_CHAIN_REVOCATION_CHECK_END_CERT);
  EXPECT_EQ(r.error, 0u) << std::hex << r.error;

  // The root revokes the intermediate: checking the end certificate alone
  // does not see it, checking the chain does.
  put_crl(false, u"ROOT", make_crl(p.root.get(), p.root_key.get(), {{p.ca.get()}}, -60));
  r = chain_of(p.leaf.get(), CERT_CHAIN_REVOCATION_CHECK_END_CERT);
  EXPECT_EQ(r.error, 0u) << std::hex << r.error;
  // With the intermediate as the certificate being checked, the root's CRL applies to it.
  r = chain_of(p.ca.get(), CERT_CHAIN_REVOCATION_CHECK_END_CERT);
  EXPECT_TRUE(r.error & CERT_TRUST_IS_REVOKED) << std::hex << r.error;
  // Checks the end certificate and the intermediate, leaving out the root.
  r = chain_of(p.leaf.get(), CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT);
  EXPECT_TRUE(r.error & CERT_TRUST_IS_REVOKED) << std::hex << r.error;
}

TEST_F(ChainTest, EachLocationHasItsEngine) {
  Pki p("ec", "machine");
  install(p, /*machine=*/true);
  // The machine's roots and intermediates serve the current user's engine too.
  EXPECT_EQ(chain_of(p.leaf.get(), 0, HCCE_CURRENT_USER).error, 0u);
  EXPECT_EQ(chain_of(p.leaf.get(), 0, HCCE_LOCAL_MACHINE).error, 0u);

  Pki u("ec", "user");
  install(u, /*machine=*/false);
  EXPECT_EQ(chain_of(u.leaf.get(), 0, HCCE_CURRENT_USER).error, 0u);
  Result r = chain_of(u.leaf.get(), 0, HCCE_LOCAL_MACHINE);
  // The machine's engine must not see the user's stores. Whether it reports a missing issuer or an
  // untrusted root is left open; one of the two has to be set.
  EXPECT_NE(r.error, 0u);
  EXPECT_NE(r.error & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT), 0u) << std::hex << r.error;
}

TEST_F(ChainTest, RequestedUsage) {
  // The end certificate allows serverAuth (1.3.6.1.5.5.7.3.1) and not clientAuth
  // (1.3.6.1.5.5.7.3.2).
  Pki p("ec", "usage", 86400, "serverAuth");
  install(p);
  Bytes der = der_of(p.leaf.get());
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  struct Case {
    std::vector<const char*> oids;
    DWORD type;
    bool valid;
  };
  // AND needs each requested usage to be allowed, OR is content with one. So the pair of
  // serverAuth and clientAuth fails with AND and passes with OR, and an empty request passes
  // because it asks for nothing.
  const Case cases[] = {
      {{}, USAGE_MATCH_TYPE_AND, true},
      {{"1.3.6.1.5.5.7.3.1"}, USAGE_MATCH_TYPE_AND, true},
      {{"1.3.6.1.5.5.7.3.2"}, USAGE_MATCH_TYPE_AND, false},
      {{"1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.2"}, USAGE_MATCH_TYPE_AND, false},
      {{"1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.2"}, USAGE_MATCH_TYPE_OR, true},
  };
  for (const auto& cs : cases) {
    // para points into this vector's buffer, so it has to live until the chain call has returned.
    std::vector<LPSTR> ids;
    for (const char* o : cs.oids) ids.push_back(const_cast<LPSTR>(o));
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = cs.type;
    para.RequestedUsage.Usage.cUsageIdentifier = static_cast<DWORD>(ids.size());
    para.RequestedUsage.Usage.rgpszUsageIdentifier = ids.data();
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ASSERT_TRUE(CertGetCertificateChain(HCCE_CURRENT_USER, c, nullptr, nullptr, &para, 0, nullptr, &chain));
    EXPECT_EQ((chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) == 0, cs.valid);
    CertFreeCertificateChain(chain);
  }
  CertFreeCertificateContext(c);
}

TEST_F(ChainTest, BadArguments) {
  Pki p("ec", "args");
  Bytes der = der_of(p.leaf.get());
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  // Starts as a non-null dummy, so the null check shows that a failing call clears its output. It
  // must never be dereferenced or freed with this value.
  PCCERT_CHAIN_CONTEXT chain = reinterpret_cast<PCCERT_CHAIN_CONTEXT>(1);
  EXPECT_FALSE(CertGetCertificateChain(HCCE_CURRENT_USER, nullptr, nullptr, nullptr, &para, 0, nullptr, &chain));
  EXPECT_EQ(chain, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
  EXPECT_FALSE(CertGetCertificateChain(HCCE_CURRENT_USER, c, nullptr, nullptr, nullptr, 0, nullptr, &chain));
  // 7 is neither of the predefined engine handles nor one that was created.
  EXPECT_FALSE(CertGetCertificateChain(reinterpret_cast<HCERTCHAINENGINE>(7), c, nullptr, nullptr, &para, 0, nullptr,
                                       &chain));
  CertFreeCertificateContext(c);
  // Freeing a null chain must be harmless.
  CertFreeCertificateChain(nullptr);
}

TEST_F(ChainTest, SerialNumbersWithRedundantSignOctets) {
  for (const char* kind : {"ec", "sm2", "rsa"}) {
    SCOPED_TRACE(kind);
    Pki p(kind, std::string("padded ") + kind);
    put(false, u"ROOT", p.root.get());
    put(false, u"CA", p.ca.get());
    struct Case {
      Bytes serial;
    };
    // Serials with more sign octets than DER allows: the FF before 80, the 00 before 05 and one of
    // the two 00 before C3 add nothing to the number. A decoder that normalises them would change
    // the signed bytes.
    const Case cases[] = {{{0xFF, 0x80, 0x05}}, {{0x00, 0x05}}, {{0x00, 0x00, 0xC3}}};
    for (const auto& c : cases) {
      // Takes the intermediate's key because a changed serial needs a new signature; the chain
      // below must verify without errors.
      Bytes der = with_serial_octets(p.leaf.get(), c.serial, p.ca_key.get());
      PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
      ASSERT_NE(ctx, nullptr) << std::hex << GetLastError();
      // The octets as the issuer wrote them, least significant first.
      EXPECT_EQ(Bytes(ctx->pCertInfo->SerialNumber.pbData,
                      ctx->pCertInfo->SerialNumber.pbData + ctx->pCertInfo->SerialNumber.cbData),
                Bytes(c.serial.rbegin(), c.serial.rend()));
      // The context must keep the input byte for byte, since the signature covers these exact
      // octets.
      EXPECT_EQ(Bytes(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded), der);
      CERT_CHAIN_PARA para{};
      para.cbSize = sizeof para;
      PCCERT_CHAIN_CONTEXT chain = nullptr;
      ASSERT_TRUE(CertGetCertificateChain(HCCE_CURRENT_USER, ctx, nullptr, nullptr, &para, 0, nullptr, &chain));
      EXPECT_EQ(chain->TrustStatus.dwErrorStatus, 0u) << std::hex << chain->TrustStatus.dwErrorStatus;
      CertFreeCertificateChain(chain);

      // The issuer's signature is checked over those octets, not a re-encoding.
      HCERTSTORE ca = open_user(u"CA", CERT_STORE_READONLY_FLAG);
      // Flags go in as the checks wanted and come back with the passed ones cleared, so 0
      // afterwards means the signature was verified.
      DWORD flags = CERT_STORE_SIGNATURE_FLAG;
      PCCERT_CONTEXT issuer = CertGetIssuerCertificateFromStore(ca, ctx, nullptr, &flags);
      EXPECT_NE(issuer, nullptr);
      EXPECT_EQ(flags, 0u);
      CertFreeCertificateContext(issuer);
      CertCloseStore(ca, 0);
      CertFreeCertificateContext(ctx);

      // A forged signature is still caught.
      Bytes forged = der;
      // The signature is the last element of a certificate, so 20 bytes from the end lies inside
      // its value. The structure still decodes, and the fault shows up first when the chain is
      // built.
      forged[forged.size() - 20] ^= 0x01;
      ctx = CertCreateCertificateContext(X509_ASN_ENCODING, forged.data(), static_cast<DWORD>(forged.size()));
      ASSERT_NE(ctx, nullptr);
      // para is unchanged from the good chain above, so the forged byte is the one difference
      // between the two calls.
      ASSERT_TRUE(CertGetCertificateChain(HCCE_CURRENT_USER, ctx, nullptr, nullptr, &para, 0, nullptr, &chain));
      EXPECT_TRUE(chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_SIGNATURE_VALID)
          << std::hex << chain->TrustStatus.dwErrorStatus;
      CertFreeCertificateChain(chain);
      CertFreeCertificateContext(ctx);
    }
  }
}

}  // namespace
