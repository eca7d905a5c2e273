// SM2 issuers as the openssl command line signs them: with the default
// identity "1234567812345678" (`-sigopt distid:...`, the standard way), with
// no identity (older tools), and with another identity. The chain engine and
// the issuer lookup's signature check accept the first two and refuse the
// third.
#include <fstream>
#include <iterator>

#include "run_command.h"
#include "store_fixture.h"

using namespace store_test;

namespace {

// The helpers build on one another in a fixed order. root and issue run the openssl program and
// leave .key and .pem files in the test's folder, context turns such a .pem into a certificate
// context, put adds it to a store of the current user, and chain_error builds a chain for it. An
// issuer must be made before what it issues, since issue reads the issuer's .pem and .key, and put
// into a store before chain_error is asked about a chain that needs it.
class Sm2IdentityTest : public ProfileTest {
 protected:
  // Runs openssl in the test's folder; the test fails when it does.
  void openssl(std::vector<std::string> args) {
    std::vector<std::string> full = {"openssl"};
    full.insert(full.end(), args.begin(), args.end());
    // A leading @ marks a file in the test's folder, so "@leaf.key" becomes the folder's path plus
    // "/leaf.key". An @ further inside an argument, as in a distid value, stays as it is.
    for (auto& a : full)
      if (a.rfind("@", 0) == 0) a = dir_.path() + "/" + a.substr(1);
    run_command::Outcome r = run_command::run(full);
    ASSERT_EQ(r.status, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << r.err;
  }
  void key(const std::string& name) { openssl({"genpkey", "-algorithm", "SM2", "-out", "@" + name + ".key"}); }
  // A self-signed CA certificate, signed with the identity (empty: none).
  void root(const std::string& name, const std::string& id) {
    key(name);
    std::vector<std::string> a = {"req", "-new", "-x509", "-key", "@" + name + ".key", "-sm3", "-subj",
                                  "/CN=" + name, "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE",
                                  "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", "@" + name + ".pem"};
    // With an empty identity the option is left out altogether, which differs from passing an
    // empty distid.
    if (!id.empty()) a.insert(a.end(), {"-sigopt", "distid:" + id});
    openssl(a);
  }
  // A certificate issued by issuer with `openssl x509 -req -sm3`.
  void issue(const std::string& name, const std::string& issuer, const std::string& id, bool ca) {
    key(name);
    openssl({"req", "-new", "-key", "@" + name + ".key", "-subj", "/CN=" + name, "-out", "@" + name + ".csr"});
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before openssl reads it through -extfile.
    std::ofstream(dir_.path() + "/" + name + ".ext")
        << (ca ? "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
               : "keyUsage=digitalSignature\n");
    std::vector<std::string> a = {"x509", "-req", "-in", "@" + name + ".csr", "-CA", "@" + issuer + ".pem",
                                  "-CAkey", "@" + issuer + ".key", "-sm3", "-days", "20", "-set_serial", "7",
                                  "-extfile", "@" + name + ".ext", "-out", "@" + name + ".pem"};
    if (!id.empty()) a.insert(a.end(), {"-sigopt", "distid:" + id});
    openssl(a);
  }
  PCCERT_CONTEXT context(const std::string& name) {
    std::ifstream in(dir_.path() + "/" + name + ".pem");
    std::string pem((std::istreambuf_iterator<char>(in)), {});
    // The BIO reads straight from pem's memory without a copy, so pem has to outlive it.
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Cert x(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
    BIO_free(b);
    EXPECT_TRUE(x) << name;
    if (!x) return nullptr;
    Bytes der = der_of(x.get());
    return CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  }
  void put(const char16_t* store, const std::string& name) {
    HCERTSTORE s = open_user(store);
    ASSERT_NE(s, nullptr);
    PCCERT_CONTEXT c = context(name);
    ASSERT_NE(c, nullptr);
    // USE_EXISTING lets a certificate that is already in the store count as success.
    EXPECT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_USE_EXISTING, nullptr));
    CertFreeCertificateContext(c);
    CertCloseStore(s, 0);
  }
  // The chain's combined error status; elements receives its length.
  DWORD chain_error(const std::string& name, DWORD* elements = nullptr) {
    PCCERT_CONTEXT c = context(name);
    // ~0u stands for "no chain at all" and cannot be mistaken for 0, the status of a valid chain.
    if (!c) return ~0u;
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // No extra store is passed, so the issuers have to come from the user's stores that put
    // filled. Flags of 0 ask for no revocation check.
    EXPECT_TRUE(CertGetCertificateChain(HCCE_CURRENT_USER, c, nullptr, nullptr, &para, 0, nullptr, &chain));
    DWORD error = chain ? chain->TrustStatus.dwErrorStatus : ~0u;
    // The length is copied out here because the chain is freed below.
    if (elements && chain) *elements = chain->rgpChain[0]->cElement;
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(c);
    return error;
  }
};

constexpr char kDefaultId[] = "1234567812345678";

TEST_F(Sm2IdentityTest, ChainsSignedWithTheDefaultIdentityOrNoneVerify) {
  root("root-id", kDefaultId);
  issue("ca-id", "root-id", kDefaultId, true);
  issue("leaf-id", "ca-id", kDefaultId, false);
  issue("leaf-none", "ca-id", "", false);  // an older tool's certificate under a standard CA
  root("root-none", "");
  issue("leaf-old", "root-none", "", false);
  put(u"ROOT", "root-id");
  put(u"ROOT", "root-none");
  // The intermediate goes into CA, not ROOT: it helps to build the chain but is no trust anchor.
  put(u"CA", "ca-id");
  DWORD n = 0;
  EXPECT_EQ(chain_error("leaf-id", &n), 0u);
  // The three elements are leaf-id, ca-id and root-id.
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(chain_error("leaf-none"), 0u);
  EXPECT_EQ(chain_error("leaf-old"), 0u);
}

TEST_F(Sm2IdentityTest, AnotherIdentityIsABadSignature) {
  root("root", kDefaultId);
  issue("leaf", "root", "ALICE123@YAHOO.COM", false);
  put(u"ROOT", "root");
  // Masking keeps the test to the signature bit, so other status bits may be set as well.
  EXPECT_EQ(chain_error("leaf") & CERT_TRUST_IS_NOT_SIGNATURE_VALID, CERT_TRUST_IS_NOT_SIGNATURE_VALID);
}

TEST_F(Sm2IdentityTest, IssuerLookupChecksTheSignatureWithTheDefaultIdentity) {
  root("root", kDefaultId);
  issue("good", "root", kDefaultId, false);
  issue("other", "root", "someone else", false);
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  PCCERT_CONTEXT r = context("root");
  ASSERT_TRUE(CertAddCertificateContextToStore(s, r, CERT_STORE_ADD_NEW, nullptr));
  for (auto [name, ok] : {std::pair{"good", true}, std::pair{"other", false}}) {
    SCOPED_TRACE(name);
    PCCERT_CONTEXT c = context(name);
    // The flags go in as the checks wanted and come out as the checks that failed, so they are set
    // afresh for each certificate.
    DWORD flags = CERT_STORE_SIGNATURE_FLAG;
    PCCERT_CONTEXT issuer = CertGetIssuerCertificateFromStore(s, c, nullptr, &flags);
    // The issuer is returned even when the signature does not verify. Only the flag left set tells
    // "other" from "good".
    ASSERT_NE(issuer, nullptr);
    EXPECT_EQ(flags, ok ? 0u : CERT_STORE_SIGNATURE_FLAG);
    CertFreeCertificateContext(issuer);
    CertFreeCertificateContext(c);
  }
  CertFreeCertificateContext(r);
  CertCloseStore(s, 0);
}

}  // namespace
