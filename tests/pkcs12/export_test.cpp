// ExportPKCS12 through a certificate object: what openssl reads from the
// files of both paths, round trips into a fresh profile whose key then
// signs, and what EXPORT_DISABLE and EXPORT_DELETE leave behind.
#include <openssl/rsa.h>

#include "pkcs12_fixture.h"
#include "sm/sm3.h"

namespace pkcs12_test {
namespace {

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Whether the container's key signs as the certificate's public key
// verifies: SHA-1 PKCS#1 for RSA, r || s over SM3 of the data for SM2.
bool signs_for(const zenq::pfx::KeyProvInfo& info, X509* cert) {
  HCRYPTPROV p = 0;
  HCRYPTHASH h = 0;
  if (!CryptAcquireContextW(&p, info.container.c_str(), info.provider.c_str(), info.prov_type, 0)) return false;
  const bool sm2 = info.provider == kVelmo;
  const std::string data = "the data to sign";
  BYTE sig[512];
  DWORD len = sizeof sig;
  // The chain stops at the first call that fails, so h may still be 0 afterwards and is destroyed
  // only when it was set. The provider is released on both outcomes, before the result is looked
  // at.
  bool ok = CryptCreateHash(p, sm2 ? CALG_SM3 : CALG_SHA1, 0, 0, &h) &&
            CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0) &&
            CryptSignHashW(h, info.key_spec, nullptr, 0, sig, &len);
  if (h) CryptDestroyHash(h);
  CryptReleaseContext(p, 0);
  if (!ok) return false;
  if (sm2) {
    Sm2CurvePtr curve(sm2_curve_new());
    EcPointPtr point(sm2_public_key_from_cert(curve.get(), cert));
    std::uint8_t e[32];
    // The digest covers the bare data, with no signer identity mixed in, to match what
    // CryptHashData was given above.
    sm3_digest(data.data(), data.size(), e);
    // The two halves are big-endian numbers of 32 bytes each: r is bytes 0 to 31, s is bytes 32 to
    // 63. The length check in the return value rejects a signature of another size.
    BignumPtr r(BN_bin2bn(sig, 32, nullptr)), s(BN_bin2bn(sig + 32, 32, nullptr));
    return len == 64 && sm2_verify(curve.get(), point.get(), e, r.get(), s.get()) == 1;
  }
  // CryptoAPI returns an RSA signature with its least significant byte first, while OpenSSL
  // expects the most significant byte first.
  std::reverse(sig, sig + len);
  EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(X509_get0_pubkey(cert), nullptr);
  unsigned char digest[20];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // EVP_PKEY_verify takes a finished digest, not the data. Naming SHA-1 makes it check the PKCS#1
  // digest header as well, and that padding is the default for an RSA key.
  bool verified = EVP_PKEY_verify_init(v) == 1 && EVP_PKEY_CTX_set_signature_md(v, EVP_sha1()) == 1 &&
                  EVP_PKEY_verify(v, sig, len, digest, sizeof digest) == 1;
  EVP_PKEY_CTX_free(v);
  return verified;
}

// Reads the export bit from the key's permissions. A container or key that cannot be opened also
// gives false, so false alone does not show that a protected key exists. The tests that expect
// false therefore also check with signs_for that the key is there and works.
bool exportable(const zenq::pfx::KeyProvInfo& info) {
  HCRYPTPROV p = 0;
  HCRYPTKEY k = 0;
  if (!CryptAcquireContextW(&p, info.container.c_str(), info.provider.c_str(), info.prov_type, 0)) return false;
  DWORD perm = 0, len = sizeof perm;
  bool out = CryptGetUserKey(p, info.key_spec, &k) &&
             CryptGetKeyParam(k, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&perm), &len, 0) && (perm & CRYPT_EXPORT);
  if (k) CryptDestroyKey(k);
  CryptReleaseContext(p, 0);
  return out;
}

bool has_container(const char16_t* provider, const std::string& name) {
  std::vector<std::string> all = containers(provider);
  return std::find(all.begin(), all.end(), name) != all.end();
}

TEST_F(Pkcs12Test, LibraryPathFileOpensInOpensslWithTheCurveSpelledOut) {
  Key key = store_test::shared_key("sm2");
  Cert cert = certificate(key, "Sam");
  PCCERT_CONTEXT in_my = install(cert.get(), key.get(), kVelmo, u"sam", AT_SIGNATURE, true);
  // On failure the message shows the site number, which tells apart failures that return the same
  // code.
  ASSERT_EQ(export_to(in_my, path("sam.pfx"), u"pw", 0), S_OK) << take_site();
  OpensslView v = openssl_read(path("sam.pfx"), "pw");
  EXPECT_TRUE(contains(v.info, "MAC: sha1, Iteration 2048")) << v.info;
  // One plain safe: the certificate bag, then the 3DES key bag; no attributes.
  EXPECT_TRUE(contains(v.info, "PKCS7 Data\nCertificate bag\nShrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, "
                               "Iteration 2048\n")) << v.info;
  EXPECT_FALSE(contains(v.info, "PKCS7 Encrypted data"));
  EXPECT_FALSE(contains(v.text, "localKeyID"));
  EXPECT_FALSE(contains(v.text, "friendlyName"));
  // Both have to be present before the comparisons below use them, so this one ends the test when
  // it fails.
  ASSERT_TRUE(v.key && v.cert);
  EXPECT_EQ(X509_cmp(v.cert.get(), cert.get()), 0);
  EXPECT_TRUE(same_key(v.key.get(), key.get()));
  char encoding[32] = {};
  // OpenSSL remembers in this parameter how the curve was written in the file it read. "explicit"
  // means the curve's numbers are spelled out, rather than the curve being named by an object
  // identifier.
  EXPECT_EQ(EVP_PKEY_get_utf8_string_param(v.key.get(), OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof encoding,
                                           nullptr), 1);
  EXPECT_STREQ(encoding, OSSL_PKEY_EC_ENCODING_EXPLICIT);
  CertFreeCertificateContext(in_my);
}

TEST_F(Pkcs12Test, PlatformPathFileOpensInOpenssl) {
  Key key = store_test::shared_key("rsa");
  Cert cert = certificate(key, "Rita");
  PCCERT_CONTEXT in_my = install(cert.get(), key.get(), kEnhanced, u"rita", AT_KEYEXCHANGE, true);
  ASSERT_EQ(export_to(in_my, path("rita.pfx"), u"pw", EXPORT_CHAIN), S_OK) << take_site();
  OpensslView v = openssl_read(path("rita.pfx"), "pw");
  // The MAC digest shows which path wrote the file: SHA-256 here, SHA-1 for the SM2 file in the
  // test above. The iteration count is 2048 in both.
  EXPECT_TRUE(contains(v.info, "MAC: sha256, Iteration 2048")) << v.info;
  ASSERT_TRUE(v.key && v.cert);
  EXPECT_EQ(X509_cmp(v.cert.get(), cert.get()), 0);
  EXPECT_EQ(EVP_PKEY_eq(v.key.get(), key.get()), 1);
  CertFreeCertificateContext(in_my);
}

TEST_F(Pkcs12Test, ExportThenImportIntoAFreshProfileSignsWithTheSameKey) {
  struct Case {
    const char* kind;
    const char16_t* provider;
    DWORD spec;
  } cases[] = {{"rsa", kEnhanced, AT_KEYEXCHANGE}, {"sm2", kVelmo, AT_SIGNATURE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Key key = store_test::shared_key(c.kind);
    Cert cert = certificate(key, "Round Trip");
    PCCERT_CONTEXT in_my = install(cert.get(), key.get(), c.provider, u"trip", c.spec, true);
    const std::string file = path(std::string("trip-") + c.kind + ".pfx");
    ASSERT_EQ(export_to(in_my, file, u"\u53e3\u4ee4", 0), S_OK) << take_site();
    CertFreeCertificateContext(in_my);
    // The password is the standard Unicode form: openssl takes it as UTF-8.
    EXPECT_TRUE(same_key(openssl_read(file, "\xe5\x8f\xa3\xe4\xbb\xa4").key.get(), key.get()));

    const std::string fresh = path(std::string("fresh-") + c.kind);
    // The new home is a directory of its own for each kind, so the import meets no store or
    // container from the export. The control is replaced after the switch, so nothing it kept from
    // the first profile can take part.
    setenv("ZENQ_HOME", fresh.c_str(), 1);
    control_ = com::make_object<CVelmoZenq>();
    com::Ptr<CCertificate> imported;
    ASSERT_EQ(import(file, u"\u53e3\u4ee4", 0, &imported), S_OK) << take_site();
    // The provider, container and key specification come from the imported certificate itself, so
    // the signature below uses the very key that the import linked to it.
    std::optional<zenq::pfx::KeyProvInfo> info = zenq::pfx::key_prov_info(imported->GetContext());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->provider, c.provider);
    EXPECT_TRUE(signs_for(*info, cert.get()));
    ASSERT_EQ(personal_store().size(), 1u);
    // The next kind installs its certificate into the user's own profile again.
    setenv("ZENQ_HOME", user_home_.c_str(), 1);
  }
}

TEST_F(Pkcs12Test, ExportDisableOnThePlatformPathRemovesTheOldKeyUnlessStillNamed) {
  Key key = store_test::shared_key("rsa");
  Cert cert = certificate(key, "Rita");
  Cert sibling = certificate(key, "Rita Renewed");
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "another certificate names the container" : "only this certificate");
    PCCERT_CONTEXT in_my = install(cert.get(), key.get(), kEnhanced, u"rita", AT_KEYEXCHANGE, true);
    // The sibling has the same key and names the same container, but lies in "CA", so the personal
    // store still counts one entry. Its context is not needed later and is freed at once.
    if (shared) CertFreeCertificateContext(install(sibling.get(), key.get(), kEnhanced, u"rita", AT_KEYEXCHANGE,
                                                   true, u"CA"));
    com::Ptr<CCertificate> object;
    ASSERT_EQ(export_to(in_my, path("rita.pfx"), u"pw", EXPORT_DISABLE, &object), S_OK) << take_site();
    // The old container goes in the first round and stays in the second, because deleting it there
    // would leave the sibling without its key.
    EXPECT_EQ(has_container(kEnhanced, "rita"), shared);
    std::vector<StoreEntry> my = personal_store();
    ASSERT_EQ(my.size(), 1u);
    ASSERT_TRUE(my[0].key);
    // On this path the key is not changed in place: the personal certificate now names a different
    // container, whose key signs but cannot be exported.
    EXPECT_NE(my[0].key->container, u"rita");
    EXPECT_FALSE(exportable(*my[0].key));
    EXPECT_TRUE(signs_for(*my[0].key, cert.get()));
    // The object holds the personal copy now; a second backup is refused.
    PageString pass(SysAllocString(u"pw")), name(SysAllocString(u"again.pfx")), out;
    EXPECT_EQ(object->ExportPKCS12(pass.get(), 0, name.get(), out.out()), hresult(0x80082008));
    EXPECT_EQ(take_site(), 1269);
    // The backup still holds the original key after the refused second export, which was given
    // another file name.
    EXPECT_EQ(EVP_PKEY_eq(openssl_read(path("rita.pfx"), "pw").key.get(), key.get()), 1);
    CertFreeCertificateContext(in_my);
  }
}

TEST_F(Pkcs12Test, LibraryPathDisablesTheKeyOnlyOnceTheFileIsWritten) {
  Key key = store_test::shared_key("sm2");
  Cert cert = certificate(key, "Sam");
  PCCERT_CONTEXT in_my = install(cert.get(), key.get(), kVelmo, u"sam", AT_SIGNATURE, true);
  // The names are copied out once, before the first export, so that every later check looks at the
  // same container.
  const zenq::pfx::KeyProvInfo info = *zenq::pfx::key_prov_info(in_my);
  // The file is to go into a directory called "missing", so writing it fails. If the key were
  // locked before the write, this failure would leave the user with neither a backup nor a way to
  // make one.
  EXPECT_EQ(export_to(in_my, path("missing/sam.pfx"), u"pw", EXPORT_DISABLE), hresult(0x80083004));
  EXPECT_EQ(take_site(), 1118);
  EXPECT_TRUE(exportable(info)) << "no backup, so the key stays exportable";
  ASSERT_EQ(export_to(in_my, path("sam.pfx"), u"pw", EXPORT_DISABLE), S_OK) << take_site();
  // The copied names still lead to a working key, so this path locks the key in its own container,
  // where the platform path moves the certificate to a new one.
  EXPECT_FALSE(exportable(info));
  EXPECT_TRUE(signs_for(info, cert.get()));
  EXPECT_TRUE(same_key(openssl_read(path("sam.pfx"), "pw").key.get(), key.get()));
  // With the key locked, a further export fails even without options, and it must not leave a
  // partial file behind.
  EXPECT_EQ(export_to(in_my, path("sam2.pfx"), u"pw", 0), hresult(0x80083003));
  EXPECT_EQ(take_site(), 1033);
  EXPECT_FALSE(std::filesystem::exists(path("sam2.pfx")));
  CertFreeCertificateContext(in_my);
}

TEST_F(Pkcs12Test, ExportDeleteRemovesTheCertificateAndKeepsTheContainer) {
  Key key = store_test::shared_key("sm2");
  Cert cert = certificate(key, "Sam");
  PCCERT_CONTEXT in_my = install(cert.get(), key.get(), kVelmo, u"sam", AT_SIGNATURE, true);
  com::Ptr<CCertificate> object;
  ASSERT_EQ(export_to(in_my, path("sam.pfx"), u"pw", EXPORT_DELETE, &object), S_OK) << take_site();
  // After the deletion the object no longer holds a certificate, so code that uses it has to
  // expect a null context.
  EXPECT_EQ(object->GetContext(), nullptr);
  EXPECT_TRUE(personal_store().empty());
  // Only the certificate is deleted; the key remains in its container.
  EXPECT_TRUE(has_container(kVelmo, "sam"));
  CertFreeCertificateContext(in_my);
}

// A profile that has become read-only after the listing: the backup is
// written, making the key non-exportable fails with its own site, and the
// key stays exportable (no page is told it is protected while it is not).
TEST_F(Pkcs12Test, ExportDisableThatCannotBeDoneLeavesTheFileAndSaysSo) {
  struct Case {
    const char* kind;
    const char16_t* provider;
    const char16_t* container;
    DWORD spec;
    HRESULT code;
    int site;
  } cases[] = {{"sm2", kVelmo, u"sam", AT_SIGNATURE, hresult(0x80083006), 1040},
               {"rsa", kEnhanced, u"rita", AT_KEYEXCHANGE, hresult(0x8008200b), 1292}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Key key = store_test::shared_key(c.kind);
    Cert cert = certificate(key, "Locked Out");
    PCCERT_CONTEXT in_my = install(cert.get(), key.get(), c.provider, c.container, c.spec, true);
    const zenq::pfx::KeyProvInfo info = *zenq::pfx::key_prov_info(in_my);
    // The policy is written only after install, which has to add the certificate to the store.
    write_file(user_home_ + "/policy.conf", "store-access = read-only\n");
    const std::string file = path(std::string("locked-") + c.kind + ".pfx");
    EXPECT_EQ(export_to(in_my, file, u"pw", EXPORT_DISABLE), c.code);
    EXPECT_EQ(take_site(), c.site);
    // Emptying the policy makes the store writable again, which the deletion at the end of the
    // round needs.
    write_file(user_home_ + "/policy.conf", "");
    EXPECT_TRUE(exportable(info));
    // The error concerns only the locking step: the file was complete by then and holds the right
    // key.
    EXPECT_TRUE(same_key(openssl_read(file, "pw").key.get(), key.get()));
    const std::vector<StoreEntry> my = personal_store();
    ASSERT_EQ(my.size(), 1u);
    // The certificate still names its first container, so a failed move on the platform path has
    // not left it linked to a new one.
    EXPECT_EQ(my[0].key->container, c.container);
    CertFreeCertificateContext(in_my);
    HCERTSTORE s = CertOpenSystemStoreW(0, u"MY");
    PCCERT_CONTEXT left = CertEnumCertificatesInStore(s, nullptr);
    // This call frees the context even when it fails, so left must not be freed again. Removing
    // the certificate gives the next kind an empty personal store, which its count of one relies
    // on.
    CertDeleteCertificateFromStore(left);
    CertCloseStore(s, 0);
  }
}

}  // namespace
}  // namespace pkcs12_test
