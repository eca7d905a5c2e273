// ImportPKCS12 through the control: SM2 key specifications from the key
// usage, the undo of a failed SM2 import, the checked add of the RSA path.
#include "pkcs12_fixture.h"

namespace pkcs12_test {
namespace {

// The algorithm and export permission of a container's key.
struct ContainerKey {
  ALG_ID alg = 0;
  bool exportable = false;
  // Tells a missing key from a locked one, since exportable is false for both.
  bool present = false;
};
ContainerKey key_in(const zenq::pfx::KeyProvInfo& info) {
  ContainerKey out;
  HCRYPTPROV p = 0;
  HCRYPTKEY k = 0;
  if (!CryptAcquireContextW(&p, info.container.c_str(), info.provider.c_str(), info.prov_type, 0)) return out;
  if (CryptGetUserKey(p, info.key_spec, &k)) {
    out.present = true;
    DWORD len = sizeof out.alg;
    CryptGetKeyParam(k, KP_ALGID, reinterpret_cast<BYTE*>(&out.alg), &len, 0);
    DWORD perm = 0;
    // The length is both input and output: the call before has overwritten it, so it is set again
    // to the size of the new buffer.
    len = sizeof perm;
    CryptGetKeyParam(k, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&perm), &len, 0);
    out.exportable = (perm & CRYPT_EXPORT) != 0;
    CryptDestroyKey(k);
  }
  CryptReleaseContext(p, 0);
  return out;
}

TEST_F(Pkcs12Test, Sm2KeySpecFollowsKeyEnciphermentAndOptionTwoLocksTheKey) {
  // The option is compared as a whole and not as a set of bits: 7 contains the bit of 2, yet its
  // key stays exportable. The specification depends on keyEncipherment alone, so adding
  // digitalSignature to it still gives AT_KEYEXCHANGE.
  struct Case {
    const char* key_usage;
    LONG option;
    DWORD spec;
    ALG_ID alg;
    bool exportable;
  } cases[] = {
      {"digitalSignature", 0, AT_SIGNATURE, CALG_SM2_SIGN, true},
      {"digitalSignature,keyEncipherment", 0, AT_KEYEXCHANGE, CALG_SM2_KEYX, true},
      {"keyEncipherment", 2, AT_KEYEXCHANGE, CALG_SM2_KEYX, false},
      {"digitalSignature", 7, AT_SIGNATURE, CALG_SM2_SIGN, true},
  };
  Key key = store_test::shared_key("sm2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_usage);
    // Every round issues a new certificate for the same key, so the usage and the option are all
    // that differ between the cases.
    Cert cert = certificate(key, "Sam", c.key_usage);
    write_file(path("sam.pem"), store_test::pem_of(cert.get()));
    write_file(path("sam.key"), pem_key(key.get()));
    run_command::Outcome r = run_command::run({"openssl", "pkcs12", "-export", "-inkey", path("sam.key"), "-in",
                                               path("sam.pem"), "-passout", "pass:pw", "-out", path("sam.pfx")});
    ASSERT_EQ(r.status, 0) << r.err;
    com::Ptr<CCertificate> object;
    ASSERT_EQ(import(path("sam.pfx"), u"pw", c.option, &object), S_OK);
    std::optional<zenq::pfx::KeyProvInfo> info = zenq::pfx::key_prov_info(object->GetContext());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->provider, kVelmo);
    EXPECT_EQ(info->key_spec, c.spec);
    // The provider type is PROV_RSA_FULL although the key is SM2; opening the container needs this
    // same type.
    EXPECT_EQ(info->prov_type, PROV_RSA_FULL);
    const ContainerKey k = key_in(*info);
    EXPECT_TRUE(k.present);
    EXPECT_EQ(k.alg, c.alg);
    EXPECT_EQ(k.exportable, c.exportable);
  }
}

// Files whose key-type test passes (a plain key bag holds the certificate's
// key) but whose SM2 import fails after the certificate went in.
TEST_F(Pkcs12Test, AFailedSm2ImportLeavesStoreAndProviderAsTheyWere) {
  // The last argument picks different keys of one kind, so other is a valid SM2 key that does not
  // belong to the certificate.
  Key key = store_test::shared_key("sm2", 0);
  Key other = store_test::shared_key("sm2", 1);
  Key rsa = store_test::shared_key("rsa");
  Key p256 = store_test::shared_key("ec");
  Cert cert = certificate(key, "Sam");
  // The flag of a bag is true for a shrouded key and false for a plain one. The first two cases
  // return the same code, so only the site, 1970 or 1966, shows which check stopped the import.
  struct Case {
    const char* name;
    X509* cert;
    std::vector<KeyBag> bags;
    HRESULT code;
    int site;
  } cases[] = {
      {"the shrouded key is another key", cert.get(), {{key.get(), false}, {other.get(), true}},
       hresult(0x80082016), 1970},
      {"the shrouded key is no elliptic-curve key", cert.get(), {{key.get(), false}, {rsa.get(), true}},
       hresult(0x80082016), 1966},
      {"no shrouded key bag", cert.get(), {{key.get(), false}}, hresult(0x80082021), 1964},
      {"a key of another curve: no SM2 blob", cert.get(), {{key.get(), false}, {p256.get(), true}},
       hresult(0x80082023), 1971},
  };
  // The second round has a copy of the certificate in the store beforehand. Undoing the import
  // then means bringing that copy back, not just removing the new one.
  for (bool existing : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (existing ? ", replacing a copy" : ""));
      if (existing) {
        // A copy already in "MY", linked to a key of its own.
        PCCERT_CONTEXT old = install(c.cert, key.get(), kVelmo, u"old", AT_SIGNATURE, true);
        CertFreeCertificateContext(old);
      }
      // Taken after the optional install, so the old copy and its container belong to the state
      // that has to return.
      const std::vector<StoreEntry> before = personal_store();
      const std::vector<std::string> velmo_before = containers(kVelmo);
      write_file(path("bad.pfx"), hand_made_pkcs12(c.cert, c.bags, "pw"));
      EXPECT_EQ(import(path("bad.pfx"), u"pw", 0), c.code);
      EXPECT_EQ(take_site(), c.site);
      EXPECT_EQ(personal_store(), before);
      // A container left behind would have no certificate pointing to it and would not show up in
      // the store, so the provider's list is compared separately.
      EXPECT_EQ(containers(kVelmo), velmo_before);
    }
  }
}

TEST_F(Pkcs12Test, AShortPrivateScalarStillMakesAWholeBlob) {
  // d = 1 has a one-byte big-endian form; the blob holds it left-padded.
  Key small = sm2_key_with_d(1);
  Cert cert = certificate(small, "Small");
  write_file(path("small.pfx"), hand_made_pkcs12(cert.get(), {{small.get(), true}}, "pw"));
  com::Ptr<CCertificate> object;
  ASSERT_EQ(import(path("small.pfx"), u"pw", 0, &object), S_OK) << take_site();
  std::optional<zenq::pfx::KeyProvInfo> info = zenq::pfx::key_prov_info(object->GetContext());
  ASSERT_TRUE(info);
  HCRYPTPROV p = 0;
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptAcquireContextW(&p, info->container.c_str(), kVelmo, PROV_RSA_FULL, 0));
  ASSERT_TRUE(CryptGetUserKey(p, info->key_spec, &k));
  Sm2PrivateKeyBlob blob{};
  DWORD len = sizeof blob;
  // No wrapping key is given, so the private key comes out in the clear and its bytes can be
  // compared.
  ASSERT_TRUE(CryptExportKey(k, 0, PRIVATEKEYBLOB, 0, reinterpret_cast<BYTE*>(&blob), &len));
  EXPECT_EQ(len, sizeof blob);
  std::uint8_t one[32] = {};
  // In big-endian order the value 1 is 31 zero bytes followed by 01. A blob that copied the single
  // byte to the front would hold 01 first and fail the comparison.
  one[31] = 1;
  EXPECT_EQ(std::memcmp(blob.d, one, 32), 0);
  CryptDestroyKey(k);
  CryptReleaseContext(p, 0);
}

TEST_F(Pkcs12Test, Sm2KeyFoundInAnyEncryptedSafe) {
  // openssl puts the certificate in an encrypted first safe and the key in a
  // second one; -legacy encrypts with RC2-40.
  Key key = store_test::shared_key("sm2");
  Cert cert = certificate(key, "Sam");
  write_file(path("sam.pem"), store_test::pem_of(cert.get()));
  write_file(path("sam.key"), pem_key(key.get()));
  // The empty entry stands for openssl's default encryption. It is left out of the command below,
  // since openssl would take it as an argument of its own.
  for (const char* legacy : {"", "-legacy"}) {
    SCOPED_TRACE(legacy);
    std::vector<std::string> args = {"openssl", "pkcs12", "-export", "-inkey", path("sam.key"), "-in",
                                     path("sam.pem"), "-passout", "pass:pw", "-out", path("sam.pfx")};
    if (*legacy) args.push_back(legacy);
    ASSERT_EQ(run_command::run(args).status, 0);
    com::Ptr<CCertificate> object;
    ASSERT_EQ(import(path("sam.pfx"), u"pw", 0, &object), S_OK) << take_site();
    // Comparing the whole encoding shows that the object holds exactly the certificate that went
    // into the file.
    EXPECT_EQ(Bytes(object->GetContext()->pbCertEncoded,
                    object->GetContext()->pbCertEncoded + object->GetContext()->cbCertEncoded),
              store_test::der_of(cert.get()));
  }
}

TEST_F(Pkcs12Test, RsaCertificateThatCannotBeAddedTakesItsContainerAlong) {
  Key key = store_test::shared_key("rsa");
  Cert cert = certificate(key, "Rita");
  write_file(path("rita.pem"), store_test::pem_of(cert.get()));
  write_file(path("rita.key"), pem_key(key.get()));
  ASSERT_EQ(run_command::run({"openssl", "pkcs12", "-export", "-inkey", path("rita.key"), "-in", path("rita.pem"),
                              "-passout", "pass:pw", "-out", path("rita.pfx")})
                .status,
            0);
  // The listing meets a read-only store and keeps it as the target; the
  // store becomes writable again before the import checks it.
  std::filesystem::create_directories(user_home_);
  write_file(user_home_ + "/policy.conf", "store-access = read-only\n");
  ICertificates* listed = nullptr;
  // The list itself is not used: the call is made for what it leaves in control_, so the
  // collection is released straight away.
  ASSERT_EQ(control_->get_MyCertificates(&listed), S_OK);
  listed->Release();
  write_file(user_home_ + "/policy.conf", "");
  // Taken just before the import, so any container the import creates and leaves behind would make
  // the lists differ.
  const std::vector<std::string> before = containers(kEnhanced);
  EXPECT_EQ(import(path("rita.pfx"), u"pw", 0), hresult(0x80082007));
  EXPECT_EQ(take_site(), 516);
  // The key gets its container before the certificate is added. When the add fails, that container
  // has to go too, or each failed attempt would leave a private key that no certificate names.
  EXPECT_EQ(containers(kEnhanced), before);
  EXPECT_TRUE(personal_store().empty());
}

}  // namespace
}  // namespace pkcs12_test
