// The PKCS#12 services against the openssl command as the independent
// implementation: its files (current defaults and the legacy forms) import
// with the key in a new container of the default RSA provider, and what the
// export writes opens in openssl with the key of the certificate.
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "csp_fixture.h"
#include "pfx_fixture.h"
#include "platform/crypt/pfx.h"
#include "platform/rpc/uuid.h"
#include "platform/utf.h"
#include "run_command.h"
#include "store_fixture.h"

namespace {

using csp_test::KeyH;
using csp_test::Prov;
using store_test::Bytes;
using store_test::Cert;
using store_test::CertSpec;
using store_test::make_cert;

// Makes a new UUID and returns its lower-level string as a std::string. The copy is taken before
// RpcStringFreeA, which must also set the caller's pointer back to null.
std::string uuid_text() {
  UUID u;
  EXPECT_EQ(UuidCreate(&u), RPC_S_OK);
  RPC_CSTR s = nullptr;
  EXPECT_EQ(UuidToStringA(&u, &s), RPC_S_OK);
  std::string text(reinterpret_cast<char*>(s));
  RpcStringFreeA(&s);
  EXPECT_EQ(s, nullptr);
  return text;
}

TEST(Uuid, RandomVersionFourInLowerCaseText) {
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, since the
  // top two bits of that byte are fixed at 10.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string t = uuid_text();
    EXPECT_TRUE(std::regex_match(t, form)) << t;
    seen.insert(t);
  }
  // The set drops duplicates, so fewer than 200 entries would mean that a value came twice.
  EXPECT_EQ(seen.size(), 200u);
  // The text follows the fields: Data1 most significant first.
  UUID fixed{0x0123abcd, 0x4567, 0x89ef, {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5, 0x06, 0x17}};
  RPC_CSTR s = nullptr;
  ASSERT_EQ(UuidToStringA(&fixed, &s), RPC_S_OK);
  // The first two bytes of Data4 form the fourth group (a0 b1 gives "a0b1") and the other six the
  // last one. The leading zero of Data1 must stay.
  EXPECT_STREQ(reinterpret_cast<char*>(s), "0123abcd-4567-89ef-a0b1-c2d3e4f50617");
  RpcStringFreeA(&s);
  EXPECT_EQ(UuidCreate(nullptr), RPC_S_INVALID_ARG);
}

// The temporary stream closes at the end of the statement, so the content is on disk before an
// openssl command opens the file. Binary mode matters because PKCS#12 bytes pass through here as
// well as PEM.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Opens the container that an import recorded and returns the public half of its key, or null when
// the container or key cannot be opened. On the early null return *exportable stays as the caller
// set it.
store_test::Key key_of_container(const zenq::pfx::KeyProvInfo& info, bool* exportable) {
  Prov p;
  KeyH k;
  if (!CryptAcquireContextW(p.out(), info.container.c_str(), info.provider.c_str(), info.prov_type, 0) ||
      !CryptGetUserKey(p.get(), info.key_spec, k.out()))
    return nullptr;
  // With a null buffer the call asks only for the size of the private blob. Its success is the
  // test for an exportable key, and no private bytes are copied out.
  DWORD len = 0;
  *exportable = CryptExportKey(k.get(), 0, PRIVATEKEYBLOB, 0, nullptr, &len);
  BYTE pub[2048];
  // The size query used len for its own result, so it must hold the buffer's capacity again before
  // the public key is exported.
  len = sizeof pub;
  if (!CryptExportKey(k.get(), 0, PUBLICKEYBLOB, 0, pub, &len)) return nullptr;
  ALG_ID alg = 0;
  DWORD error = 0;
  return store_test::Key(zenq::csp::rsa_key_from_blob(pub, len, false, &alg, &error), store_test::PkeyFree());
}

// Gives each test a CA, a user certificate issued by it, and both as PEM files next to the user's
// key, ready for the openssl command. install_user and export_single cover the way out through the
// platform's own store, openssl_export the way in.
class PfxTest : public store_test::ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    ca_key_ = store_test::shared_key("rsa", 0);
    key_ = store_test::shared_key("rsa", 1);
    CertSpec ca_spec;
    ca_spec.subject = {{"CN", "Pfx CA"}};
    ca_spec.ca = true;
    ca_spec.key = ca_key_;
    // The CA must exist before the user's certificate is made, because spec.issuer borrows the
    // pointer that ca_ owns.
    ca_ = make_cert(ca_spec);
    CertSpec spec;
    spec.subject = {{"C", "CN"}, {"CN", "Pfx User"}};
    spec.serial = {0x42};
    spec.key = key_;
    spec.issuer = ca_.get();
    spec.issuer_key = ca_key_;
    cert_ = make_cert(spec);
    write(dir_.path() + "/user.pem", store_test::pem_of(cert_.get()));
    write(dir_.path() + "/user.key", pfx_test::pem_key(key_.get()));
    write(dir_.path() + "/ca.pem", store_test::pem_of(ca_.get()));
  }

  // openssl pkcs12 -export of the user's key and certificate with the CA as
  // chain, with extra options.
  Bytes openssl_export(const std::vector<std::string>& options, const std::string& password = "secret") {
    std::vector<std::string> args = {"openssl", "pkcs12", "-export", "-inkey", dir_.path() + "/user.key", "-in",
                                     dir_.path() + "/user.pem", "-certfile", dir_.path() + "/ca.pem", "-passout",
                                     "pass:" + password, "-out", dir_.path() + "/in.pfx"};
    args.insert(args.end(), options.begin(), options.end());
    run_command::Outcome r = run_command::run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Every call writes the same in.pfx, so the bytes are returned as a copy and an earlier result
    // stays usable after the next call.
    return csp_test::read_file(dir_.path() + "/in.pfx");
  }

  // The user's certificate in "MY" with its key in a container.
  PCCERT_CONTEXT install_user(bool exportable) {
    // CRYPT_NEWKEYSET here and CERT_STORE_ADD_NEW below both ask for something that does not exist
    // yet, so call this once in a test.
    Prov p;
    EXPECT_TRUE(CryptAcquireContextW(p.out(), u"user", csp_test::kEnhanced, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    std::vector<BYTE> blob = zenq::csp::rsa_private_blob(key_.get(), CALG_RSA_KEYX);
    KeyH k;
    // Whether the key may leave is fixed at this import. Passing 0 gives the locked key that the
    // export must refuse.
    EXPECT_TRUE(CryptImportKey(p.get(), blob.data(), static_cast<DWORD>(blob.size()), 0,
                               exportable ? CRYPT_EXPORTABLE : 0, k.out()));
    HCERTSTORE my = open_user(u"MY");
    Bytes der = store_test::der_of(cert_.get());
    PCCERT_CONTEXT added = nullptr;
    EXPECT_TRUE(CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_NEW, &added));
    // This property is the only link from the certificate to its key. Name, provider, type and key
    // spec must match the container filled above, where a CALG_RSA_KEYX key takes the
    // AT_KEYEXCHANGE place.
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<LPWSTR>(u"user");
    info.pwszProvName = const_cast<LPWSTR>(csp_test::kEnhanced);
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_KEYEXCHANGE;
    EXPECT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    CertCloseStore(my, 0);
    // The context outlives the closed store handle, and the caller must release it with
    // CertFreeCertificateContext.
    return added;
  }

  // Exports one certificate through a temporary memory store. Returns the file with *error at 0,
  // or an empty result with the error code of the refusal.
  Bytes export_single(PCCERT_CONTEXT cert, const char16_t* password, DWORD flags, DWORD* error) {
    HCERTSTORE mem = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    EXPECT_TRUE(CertAddCertificateContextToStore(mem, cert, CERT_STORE_ADD_ALWAYS, nullptr));
    CRYPT_DATA_BLOB blob{0, nullptr};
    Bytes out;
    *error = 0;
    // The blob has no buffer yet, so this first call only reports the needed size in cbData.
    if (PFXExportCertStoreEx(mem, &blob, password, nullptr, flags)) {
      out.resize(blob.cbData);
      blob.pbData = out.data();
      // One byte less than reported must fail with ERROR_MORE_DATA. A separate blob is used so
      // that the full capacity in blob.cbData stays intact for the real export.
      DWORD too_small = blob.cbData - 1;
      CRYPT_DATA_BLOB short_blob{too_small, out.data()};
      EXPECT_FALSE(PFXExportCertStoreEx(mem, &short_blob, password, nullptr, flags));
      EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
      EXPECT_TRUE(PFXExportCertStoreEx(mem, &blob, password, nullptr, flags));
      out.resize(blob.cbData);
    } else {
      *error = GetLastError();
    }
    CertCloseStore(mem, 0);
    return out;
  }

  store_test::Key ca_key_, key_;
  Cert ca_, cert_;
};

struct ImportCase {
  const char* name;
  std::vector<std::string> options;
};

// Imports each of the four files twice, with and without CRYPT_EXPORTABLE, and checks the store
// and the key container each time.
TEST_F(PfxTest, ImportsOpensslFilesOfEveryProtection) {
  const ImportCase cases[] = {
      {"OpenSSL 3 defaults", {}},
      {"legacy: RC2-40 certificates, 3DES key, SHA-1 MAC", {"-legacy"}},
      {"3DES everywhere, SHA-1 MAC", {"-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES", "-macalg", "sha1"}},
      {"no MAC, plain certificates", {"-nomac", "-certpbe", "NONE"}},
  };
  for (const ImportCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = openssl_export(c.options);
    for (DWORD flags : {DWORD{0}, DWORD{CRYPT_EXPORTABLE}}) {
      CRYPT_DATA_BLOB blob{static_cast<DWORD>(file.size()), file.data()};
      HCERTSTORE store = PFXImportCertStore(&blob, u"secret", flags);
      ASSERT_NE(store, nullptr) << std::hex << GetLastError();
      int certs = 0, keyed = 0;
      // The enumeration frees the context passed back to it, so the loop body must not free c2,
      // and the skip below leaks nothing.
      for (PCCERT_CONTEXT c2 = nullptr; (c2 = CertEnumCertificatesInStore(store, c2)) != nullptr;) {
        ++certs;
        std::optional<zenq::pfx::KeyProvInfo> info = zenq::pfx::key_prov_info(c2);
        // The CA certificate comes without a key and is counted in certs alone, hence two
        // certificates and one keyed.
        if (!info) continue;
        ++keyed;
        EXPECT_EQ(Bytes(c2->pbCertEncoded, c2->pbCertEncoded + c2->cbCertEncoded), store_test::der_of(cert_.get()));
        EXPECT_EQ(info->provider, PKCS12_DEFAULT_RSA_PROVIDER);
        EXPECT_EQ(info->prov_type, PROV_RSA_FULL);
        EXPECT_EQ(info->key_spec, DWORD{AT_KEYEXCHANGE});
        // 36 is the length of a UUID's text: 32 digits and 4 hyphens.
        EXPECT_EQ(info->container.size(), 36u);
        bool exportable = false;
        store_test::Key in_container = key_of_container(*info, &exportable);
        ASSERT_TRUE(in_container);
        EXPECT_EQ(EVP_PKEY_eq(in_container.get(), key_.get()), 1);
        EXPECT_EQ(exportable, flags == CRYPT_EXPORTABLE);
      }
      EXPECT_EQ(certs, 2);
      EXPECT_EQ(keyed, 1);
      CertCloseStore(store, 0);
    }
  }
}

// Compares the number of containers before and after the failed imports, so one that was created
// and then abandoned would show.
TEST_F(PfxTest, WrongPasswordAndGarbageLeaveNothingBehind) {
  Bytes file = openssl_export({});
  const std::size_t before = pfx_test::containers(csp_test::kEnhanced).size();
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(file.size()), file.data()};
  EXPECT_EQ(PFXImportCertStore(&blob, u"wrong", CRYPT_EXPORTABLE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PASSWORD);
  EXPECT_EQ(PFXImportCertStore(&blob, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PASSWORD);
  // Without a MAC there is nothing to check the password against up front, so the error has to
  // come from the failed decryption, and must still be the same code.
  Bytes nomac = openssl_export({"-nomac"});
  CRYPT_DATA_BLOB nomac_blob{static_cast<DWORD>(nomac.size()), nomac.data()};
  EXPECT_EQ(PFXImportCertStore(&nomac_blob, u"wrong", 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PASSWORD);
  Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x03};
  CRYPT_DATA_BLOB bad{static_cast<DWORD>(garbage.size()), garbage.data()};
  EXPECT_EQ(PFXImportCertStore(&bad, u"secret", 0), nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_CORRUPT);
  EXPECT_FALSE(PFXIsPFXBlob(&bad));
  // The check takes no password, so the file whose import just failed still counts as a PFX.
  EXPECT_TRUE(PFXIsPFXBlob(&blob));
  EXPECT_EQ(pfx_test::containers(csp_test::kEnhanced).size(), before);
}

TEST_F(PfxTest, ANonRsaKeyIsRefusedWithoutAContainer) {
  store_test::Key ec = store_test::shared_key("ec");
  CertSpec spec;
  spec.key = ec;
  Cert c = make_cert(spec);
  // The password given to the import is the right one, so the refusal below can only come from the
  // key's type. The zeros leave algorithms and iteration counts to the library's defaults.
  PKCS12* p12 = PKCS12_create("pw", nullptr, ec.get(), c.get(), nullptr, 0, 0, 0, 0, 0);
  ASSERT_NE(p12, nullptr);
  unsigned char* der = nullptr;
  int len = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(len), der};
  const std::size_t before = pfx_test::containers(csp_test::kEnhanced).size();
  EXPECT_EQ(PFXImportCertStore(&blob, u"pw", 0), nullptr);
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  EXPECT_EQ(pfx_test::containers(csp_test::kEnhanced).size(), before);
  // The blob points into this buffer, so it is freed only after the import.
  OPENSSL_free(der);
}

TEST_F(PfxTest, ExportOpensInOpensslWithTheCurrentDefaults) {
  PCCERT_CONTEXT cert = install_user(true);
  for (const char16_t* password : {u"pw", u"密码"}) {
    DWORD error = 0;
    Bytes file = export_single(cert, password, EXPORT_PRIVATE_KEYS | REPORT_NO_PRIVATE_KEY |
                                                    REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY, &error);
    ASSERT_FALSE(file.empty()) << std::hex << error;
    write(dir_.path() + "/out.pfx", std::string(file.begin(), file.end()));
    std::string utf8;
    // next_utf16 moves i forward, so the loop header has no step. For the second password two
    // UTF-16 units become six UTF-8 bytes, the form openssl gets on its command line.
    for (std::size_t i = 0; i < std::u16string_view(password).size();)
      zenq::utf::append_utf8(utf8, zenq::utf::next_utf16(std::u16string_view(password), i));
    pfx_test::OpensslView v = pfx_test::openssl_read(dir_.path() + "/out.pfx", utf8);
    EXPECT_NE(v.info.find("MAC: sha256, Iteration 2048"), std::string::npos) << v.info;
    EXPECT_NE(v.info.find("Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256"),
              std::string::npos) << v.info;
    EXPECT_NE(v.info.find("PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC"), std::string::npos) << v.info;
    ASSERT_TRUE(v.key && v.cert);
    EXPECT_EQ(X509_cmp(v.cert.get(), cert_.get()), 0);
    EXPECT_EQ(EVP_PKEY_eq(v.key.get(), key_.get()), 1);

    // And back through the import: a new container with the same key.
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(file.size()), file.data()};
    HCERTSTORE again = PFXImportCertStore(&blob, password, 0);
    ASSERT_NE(again, nullptr);
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(again, nullptr);
    ASSERT_NE(c, nullptr);
    std::optional<zenq::pfx::KeyProvInfo> info = zenq::pfx::key_prov_info(c);
    ASSERT_TRUE(info);
    EXPECT_NE(info->container, u"user");
    // Starts as true so that the check below proves a real answer: the import ran with flags 0,
    // and the new key must be locked although the exported one was not.
    bool exportable = true;
    store_test::Key k = key_of_container(*info, &exportable);
    ASSERT_TRUE(k);
    EXPECT_EQ(EVP_PKEY_eq(k.get(), key_.get()), 1);
    EXPECT_FALSE(exportable);
    // The enumeration stops after the first certificate, so this context has to be freed by hand.
    CertFreeCertificateContext(c);
    CertCloseStore(again, 0);
  }
  CertFreeCertificateContext(cert);
}

TEST_F(PfxTest, ExportRefusesKeysThatCannotLeave) {
  PCCERT_CONTEXT locked = install_user(false);
  DWORD error = 0;
  // With both report flags set, a key that is missing or locked fails the whole export instead of
  // being left out.
  const DWORD all = EXPORT_PRIVATE_KEYS | REPORT_NO_PRIVATE_KEY | REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY;
  EXPECT_TRUE(export_single(locked, u"pw", all, &error).empty());
  EXPECT_EQ(error, NTE_BAD_KEY_STATE);
  // Without the report flag the certificate goes alone.
  Bytes alone = export_single(locked, u"pw", EXPORT_PRIVATE_KEYS, &error);
  ASSERT_FALSE(alone.empty());
  write(dir_.path() + "/alone.pfx", std::string(alone.begin(), alone.end()));
  pfx_test::OpensslView v = pfx_test::openssl_read(dir_.path() + "/alone.pfx", "pw");
  EXPECT_TRUE(v.cert);
  EXPECT_FALSE(v.key);
  CertFreeCertificateContext(locked);

  // A certificate that names no container.
  Bytes der = store_test::der_of(ca_.get());
  PCCERT_CONTEXT bare = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  EXPECT_TRUE(export_single(bare, u"pw", all, &error).empty());
  EXPECT_EQ(error, NTE_NO_KEY);
  // With flags 0 no key is asked for, so the same certificate exports without an error.
  EXPECT_FALSE(export_single(bare, u"pw", 0, &error).empty());
  CertFreeCertificateContext(bare);
}

}  // namespace
