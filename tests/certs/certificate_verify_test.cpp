// Verify: chain verdicts for real chains made with openssl, trusted through
// the ROOT and CA stores of a private profile, with and without revocation
// checking; and the key-provider fields of store certificates.
#include <gtest/gtest.h>

#include <string>

#include "platform/crypt/certs.h"
#include "tests/certs/certificate_fixture.h"

namespace {

using namespace cert_test;

constexpr LONG kRevoked = static_cast<LONG>(0x800B010C);
constexpr LONG kExpired = static_cast<LONG>(0x800B0101);
constexpr LONG kRevocationFailure = static_cast<LONG>(0x800B010E);
constexpr LONG kChaining = static_cast<LONG>(0x800B010A);

class CertificateVerify : public store_test::ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    previous_ = com::set_class_registry(std::shared_ptr<com::ClassRegistry>(com::make_memory_class_registry()));
    ASSERT_EQ(RegisterZenqClasses(*com::class_registry()), S_OK);
    clear_error_record();
  }
  void TearDown() override {
    clear_error_record();
    com::set_class_registry(previous_);
    ProfileTest::TearDown();
  }

  // root and sm2-root trusted, ca and its CRL known, in one location.
  void install(bool machine) {
    auto open = [&](const char16_t* name) { return machine ? open_machine(name) : open_user(name); };
    HCERTSTORE root = open(u"ROOT");
    HCERTSTORE ca = open(u"CA");
    ASSERT_NE(root, nullptr);
    ASSERT_NE(ca, nullptr);
    for (const char* name : {"root", "sm2-root"}) add(root, name);
    add(ca, "ca");
    std::string crl_pem = read_file(pki_dir() + "/ca.crl");
    BIO* b = BIO_new_mem_buf(crl_pem.data(), static_cast<int>(crl_pem.size()));
    X509_CRL* crl = PEM_read_bio_X509_CRL(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    ASSERT_NE(crl, nullptr);
    unsigned char* der = nullptr;
    int n = i2d_X509_CRL(crl, &der);
    X509_CRL_free(crl);
    EXPECT_TRUE(CertAddEncodedCRLToStore(ca, X509_ASN_ENCODING, der, static_cast<DWORD>(n), CERT_STORE_ADD_NEW,
                                         nullptr));
    OPENSSL_free(der);
    CertCloseStore(root, 0);
    CertCloseStore(ca, 0);
  }
  static void add(HCERTSTORE store, const char* name) {
    Bytes der = der_of(name);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_NEW, nullptr))
        << name;
  }

  static LONG verdict(const char* name, LONG check_crl, LONG machine = 0) {
    CertificatePtr c = load(name);
    c->set_machine(machine);
    LONG ret = 12345;
    HRESULT hr = c->Verify(check_crl, &ret);
    EXPECT_EQ(hr, S_OK) << name;
    return ret;
  }

 private:
  std::shared_ptr<com::ClassRegistry> previous_;
};

TEST_F(CertificateVerify, Verdicts) {
  install(false);
  struct Case {
    const char* file;
    LONG without_crl;
    LONG with_crl;
  } cases[] = {
      // root -> ca -> leaf, ca's CRL does not list it.
      {"leaf", 0, 0},
      {"sm2-leaf", 0, kRevocationFailure},  // sm2-root has published no CRL
      {"revoked", 0, kRevoked},
      // Outside its validity period; the time verdict outranks the rest.
      {"expired", kExpired, kExpired},
      // Issued by root, which has published no CRL.
      {"direct", 0, kRevocationFailure},
      // Its root is not trusted; asked for revocation, the missing CRL of
      // its issuer is the first verdict.
      {"stranger", kChaining, kRevocationFailure},
      {"stranger-root", kChaining, kChaining},
      // A trust anchor itself; an intermediate whose issuer has no CRL.
      {"root", 0, 0},
      {"ca", 0, kRevocationFailure},
      // Self-signed certificates nobody trusts.
      {"name-carol", kChaining, kChaining},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(verdict(k.file, 0), k.without_crl) << k.file << " without revocation checking";
    EXPECT_EQ(verdict(k.file, 1), k.with_crl) << k.file << " with revocation checking";
    // Any non-zero checkCRL asks for revocation checking.
    EXPECT_EQ(verdict(k.file, -7), k.with_crl) << k.file << " with checkCRL -7";
  }
  EXPECT_FALSE(take_error_record());
}

TEST_F(CertificateVerify, ChainEngineOfTheCertificatesLocation) {
  // Trusted by the current user only: the machine's engine does not know the root.
  install(false);
  EXPECT_EQ(verdict("leaf", 0, 0), 0);
  EXPECT_EQ(verdict("leaf", 0, 1), kChaining);
}

TEST_F(CertificateVerify, MachineTrustServesBothEngines) {
  install(true);
  EXPECT_EQ(verdict("leaf", 0, 1), 0);
  EXPECT_EQ(verdict("revoked", 1, 1), kRevoked);
  // The current user's engine also trusts the machine's roots.
  EXPECT_EQ(verdict("leaf", 0, 0), 0);
}

TEST_F(CertificateVerify, KeyProviderFields) {
  HCERTSTORE my = open_user(u"MY");
  ASSERT_NE(my, nullptr);
  Bytes der = der_of("leaf");
  PCCERT_CONTEXT stored = nullptr;
  ASSERT_TRUE(CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_NEW, &stored));
  // Without the property: empty texts.
  CertificatePtr c = new_certificate();
  c->SetContext(stored);
  PageString csp, container;
  ASSERT_EQ(c->get_CSP(csp.out()), S_OK);
  ASSERT_EQ(c->get_KeyContainer(container.out()), S_OK);
  EXPECT_FALSE(csp.is_null());
  EXPECT_EQ(text_of(csp.get()), u"");
  EXPECT_EQ(text_of(container.get()), u"");

  std::u16string provider = u"Velmocorp Cryptographic Service Provider v1.0.0";
  std::u16string name = u"{证书-容器-0001}";
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = name.data();
  info.pwszProvName = provider.data();
  info.dwProvType = 1;
  info.dwKeySpec = AT_KEYEXCHANGE;
  ASSERT_TRUE(CertSetCertificateContextProperty(stored, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  EXPECT_EQ(property(c.get(), &CCertificate::get_CSP), provider);
  EXPECT_EQ(property(c.get(), &CCertificate::get_KeyContainer), name);

  // As listed from the store afresh.
  CertFreeCertificateContext(stored);
  c.reset();
  PCCERT_CONTEXT listed = CertEnumCertificatesInStore(my, nullptr);
  ASSERT_NE(listed, nullptr);
  CertificatePtr d = new_certificate();
  d->SetContext(listed);
  CertFreeCertificateContext(listed);
  EXPECT_EQ(property(d.get(), &CCertificate::get_CSP), provider);
  EXPECT_EQ(property(d.get(), &CCertificate::get_KeyContainer), name);
  CertCloseStore(my, 0);

  // A certificate loaded from text has no property.
  EXPECT_EQ(property(load("leaf").get(), &CCertificate::get_KeyContainer), u"");
}

}  // namespace
