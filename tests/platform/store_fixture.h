// Test fixtures for the certificate services: private profile folders, and
// real keys, certificates and CRLs made with OpenSSL at test time.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypt/certs.h"

namespace store_test {

using Bytes = std::vector<std::uint8_t>;

// Function objects that let smart pointers release OpenSSL objects. A Key is shared, because one
// key pair may serve several certificates and stays in the shared_key cache; a Cert has a single
// owner.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct CrlFree {
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::unique_ptr<X509, X509Free>;

// Returns a null Key after recording a test failure if the kind is unknown or generation fails, so
// the caller goes on running. The deleter copes with null, since EVP_PKEY_free ignores it.
inline Key make_key(const char* kind) {
  EVP_PKEY* k = nullptr;
  std::string s = kind;
  if (s == "rsa") {
    k = EVP_RSA_gen(2048);
  } else if (s == "ec") {
    k = EVP_EC_gen("P-256");
  } else if (s == "sm2") {
    // SM2 goes through a generation context. If the context cannot be made or initialised, k stays
    // null and the check below reports it.
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    if (c && EVP_PKEY_keygen_init(c) > 0) EVP_PKEY_generate(c, &k);
    EVP_PKEY_CTX_free(c);
  }
  if (!k) ADD_FAILURE() << "key generation failed: " << kind;
  return Key(k, PkeyFree());
}

// Keys are slow to make; each kind is made once per test program.
inline Key shared_key(const char* kind, int which = 0) {
  // The list lives until the program ends. The number separates keys of the same kind: "rsa" with
  // 0 and 1 are stored as "rsa#0" and "rsa#1". There is no locking, so calls belong on one thread.
  static std::vector<std::pair<std::string, Key>> keys;
  std::string id = std::string(kind) + "#" + std::to_string(which);
  for (auto& [name, key] : keys)
    if (name == id) return key;
  keys.emplace_back(id, make_key(kind));
  return keys.back().second;
}

// One attribute of a subject: its OID (text) and value (UTF-8); an attribute
// with multi = true joins the previous relative name.
struct Attr {
  // A short name such as "CN" works as well as a dotted OID, because build_name lets OpenSSL look
  // names up.
  std::string oid;
  std::string value;
  bool multi = false;
  int type = MBSTRING_UTF8;  // or a V_ASN1_* string type with the raw bytes in value
};

// What make_cert needs to build one certificate. The key has to be set, since there is no default.
// The issuer is a borrowed pointer that must outlive the call, and issuer_key must be set along
// with it because it does the signing.
struct CertSpec {
  std::vector<Attr> subject = {{"CN", "Test"}};
  // The octets are used as given, so a leading octet of 0x80 or more makes the number negative.
  // make_cert writes a one-byte length, which limits this to 127 octets.
  Bytes serial = {0x01};  // content octets of the INTEGER, most significant first
  // An hour in the past, so a certificate made with the defaults is already valid when the test
  // uses it.
  long not_before = -3600;  // seconds from now
  long not_after = 86400 * 30;
  std::string key_usage;    // e.g. "critical,digitalSignature,nonRepudiation"; empty: none
  std::string ext_key_usage;
  bool ca = false;
  Key key;                    // the subject's key
  X509* issuer = nullptr;     // null: self-signed
  Key issuer_key;
  const char* digest = "SHA256";
};

// The caller owns the returned name and must free it. A bad attribute is recorded as a test
// failure and left out.
inline X509_NAME* build_name(const std::vector<Attr>& attrs) {
  X509_NAME* n = X509_NAME_new();
  for (const auto& a : attrs) {
    ASN1_OBJECT* obj = OBJ_txt2obj(a.oid.c_str(), 0);
    if (!obj) {
      ADD_FAILURE() << "bad attribute " << a.oid;
      continue;
    }
    X509_NAME_ENTRY* e = X509_NAME_ENTRY_create_by_OBJ(nullptr, obj, a.type,
                                                      reinterpret_cast<const unsigned char*>(a.value.data()),
                                                      static_cast<int>(a.value.size()));
    ASN1_OBJECT_free(obj);
    // The last argument decides the grouping: 0 starts a new relative name at the end, -1 joins
    // the previous one. O followed by CN with multi set gives a single relative name holding both.
    // The entry is copied into the name, which is why it is freed afterwards.
    if (!e || !X509_NAME_add_entry(n, e, -1, a.multi ? -1 : 0)) ADD_FAILURE() << "bad attribute value " << a.value;
    X509_NAME_ENTRY_free(e);
  }
  return n;
}

inline void add_ext(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies what the value text refers to: "hash" is computed from the key of x, and
  // "keyid" is read from the issuer, which is x itself when self-signed.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!e) {
    ADD_FAILURE() << "bad extension " << value;
    return;
  }
  // The extension is copied into the certificate, so the local one is still ours to free.
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

// The order of steps matters. The public key must be set before the subject key identifier, which
// is a hash of it. That identifier must come before the authority key identifier, which a
// self-signed certificate reads from itself. Signing comes last because the signature covers
// everything set before.
inline Cert make_cert(const CertSpec& spec) {
  Cert x(X509_new());
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  // Writes the serial as a DER INTEGER by hand: tag 02, length, octets. The default serial becomes
  // 02 01 01. Decoding it lets a test choose the exact octets, including a negative number.
  Bytes der = {0x02, static_cast<std::uint8_t>(spec.serial.size())};
  der.insert(der.end(), spec.serial.begin(), spec.serial.end());
  const unsigned char* p = der.data();
  ASN1_INTEGER* serial = d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(der.size()));
  if (!serial) ADD_FAILURE() << "serial not a DER integer";
  X509_set_serialNumber(x.get(), serial);
  ASN1_INTEGER_free(serial);
  X509_NAME* name = build_name(spec.subject);
  X509_set_subject_name(x.get(), name);
  X509_set_issuer_name(x.get(), spec.issuer ? X509_get_subject_name(spec.issuer) : name);
  X509_NAME_free(name);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), spec.not_before);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), spec.not_after);
  X509_set_pubkey(x.get(), spec.key.get());
  if (spec.ca) add_ext(x.get(), spec.issuer, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(x.get(), spec.issuer, NID_subject_key_identifier, "hash");
  add_ext(x.get(), spec.issuer, NID_authority_key_identifier, "keyid:always");
  if (!spec.key_usage.empty()) add_ext(x.get(), spec.issuer, NID_key_usage, spec.key_usage);
  if (!spec.ext_key_usage.empty()) add_ext(x.get(), spec.issuer, NID_ext_key_usage, spec.ext_key_usage);
  EVP_PKEY* signer = spec.issuer ? spec.issuer_key.get() : spec.key.get();
  const char* digest = spec.digest;
  // An SM2 signer overrides the digest in the spec with SM3.
  if (EVP_PKEY_is_a(signer, "SM2")) digest = "SM3";
  EVP_MD* md = EVP_MD_fetch(nullptr, digest, nullptr);
  if (X509_sign(x.get(), signer, md) <= 0) ADD_FAILURE() << "signing failed";
  EVP_MD_free(md);
  return x;
}

// With a null output pointer, i2d_X509 allocates the buffer itself, so it must be freed here. A
// negative result gives an empty vector.
inline Bytes der_of(X509* x) {
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  Bytes b(out, out + (n > 0 ? n : 0));
  OPENSSL_free(out);
  return b;
}

inline std::string pem_of(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The data belongs to the BIO, so it is copied before the BIO is freed.
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

// Uses the shortest length form, as DER requires. A content of 5 bytes gets the length 05, 200
// bytes get 81 C8, and 300 bytes get 82 01 2C. The longest form here has two length bytes, so
// content may be at most 65,535 bytes.
inline Bytes der_tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out = {tag};
  std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The offset of an element's content and its length.
inline std::pair<std::size_t, std::size_t> der_header(const Bytes& d, std::size_t at) {
  // A length byte with the top bit set gives the number of length bytes that follow. For 30 82 01
  // 2C at offset 0, two bytes follow, the length is 1 * 256 + 44 = 300, and the result is {4,
  // 300}. The whole header must lie within d.
  std::size_t len = d[at + 1], head = 2;
  if (len & 0x80) {
    std::size_t k = len & 0x7F;
    len = 0;
    for (std::size_t i = 0; i < k; ++i) len = len << 8 | d[at + 2 + i];
    head += k;
  }
  return {at + head, len};
}

// The certificate again with the given serial-number octets (which may carry
// the redundant sign octets that OpenSSL never writes but some issuers do),
// signed anew by signer.
inline Bytes with_serial_octets(X509* x, const Bytes& serial, EVP_PKEY* signer) {
  // Works on the encoded to-be-signed part, since going through OpenSSL's integer type would drop
  // redundant sign octets.
  unsigned char* raw = nullptr;
  int n = i2d_re_X509_tbs(x, &raw);
  Bytes tbs(raw, raw + n);
  OPENSSL_free(raw);
  auto [body, body_len] = der_header(tbs, 0);
  std::size_t at = body;
  Bytes content;
  // The version is an optional element with tag A0 and is copied unchanged, header included. A v1
  // certificate leaves it out and starts with the serial.
  if (tbs[at] == 0xA0) {  // version
    auto [v, vlen] = der_header(tbs, at);
    content.insert(content.end(), tbs.begin() + static_cast<long>(at), tbs.begin() + static_cast<long>(v + vlen));
    at = v + vlen;
  }
  auto [s, slen] = der_header(tbs, at);
  Bytes serial_el = der_tlv(0x02, serial);
  content.insert(content.end(), serial_el.begin(), serial_el.end());
  // Everything after the old serial is copied as it stands, including the signature algorithm. The
  // signer must therefore be of the kind that signed x, with SM3 for SM2 and SHA-256 otherwise, or
  // the algorithm named will not match the new signature.
  content.insert(content.end(), tbs.begin() + static_cast<long>(s + slen), tbs.begin() + static_cast<long>(body + body_len));
  Bytes new_tbs = der_tlv(0x30, content);

  const char* digest = EVP_PKEY_is_a(signer, "SM2") ? "SM3" : "SHA256";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t sig_len = 0;
  Bytes sig;
  if (EVP_DigestSignInit_ex(ctx, nullptr, digest, nullptr, nullptr, signer, nullptr) != 1 ||
      EVP_DigestSign(ctx, nullptr, &sig_len, new_tbs.data(), new_tbs.size()) != 1)
    ADD_FAILURE() << "cannot sign";
  // The first EVP_DigestSign call gave an upper limit for the size. The second writes the
  // signature and sets its real length, which for EC keys can be shorter, so the buffer is cut to
  // fit afterwards.
  sig.resize(sig_len);
  if (EVP_DigestSign(ctx, sig.data(), &sig_len, new_tbs.data(), new_tbs.size()) != 1) ADD_FAILURE() << "cannot sign";
  sig.resize(sig_len);
  EVP_MD_CTX_free(ctx);
  raw = nullptr;
  n = i2d_X509_ALGOR(X509_get0_tbs_sigalg(x), &raw);
  Bytes alg(raw, raw + n);
  OPENSSL_free(raw);
  // The first octet of a BIT STRING counts the unused bits at its end; a signature is whole bytes,
  // so it is 0.
  Bytes bits = {0x00};
  bits.insert(bits.end(), sig.begin(), sig.end());
  Bytes cert = new_tbs;
  cert.insert(cert.end(), alg.begin(), alg.end());
  Bytes bit_el = der_tlv(0x03, bits);
  cert.insert(cert.end(), bit_el.begin(), bit_el.end());
  return der_tlv(0x30, cert);
}

// The certificate is borrowed, and its serial number is what goes into the CRL. The time is in
// seconds from now, by default ten minutes ago.
struct Revoked {
  X509* cert;
  long when = -600;
};

// A CRL of issuer listing the given certificates.
inline Bytes make_crl(X509* issuer, EVP_PKEY* key, const std::vector<Revoked>& revoked, long last_update = -600,
                      long next_update = 86400) {
  std::unique_ptr<X509_CRL, CrlFree> crl(X509_CRL_new());
  // Counted from zero, so 1 means a v2 CRL.
  X509_CRL_set_version(crl.get(), 1);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer));
  ASN1_TIME* t = X509_gmtime_adj(nullptr, last_update);
  // The set1 functions copy the time, so the local one is freed after each call.
  X509_CRL_set1_lastUpdate(crl.get(), t);
  ASN1_TIME_free(t);
  t = X509_gmtime_adj(nullptr, next_update);
  X509_CRL_set1_nextUpdate(crl.get(), t);
  ASN1_TIME_free(t);
  for (const auto& r : revoked) {
    X509_REVOKED* rv = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(rv, X509_get_serialNumber(r.cert));
    ASN1_TIME* when = X509_gmtime_adj(nullptr, r.when);
    X509_REVOKED_set_revocationDate(rv, when);
    ASN1_TIME_free(when);
    // The add0 call passes ownership of the entry to the CRL, so rv must not be freed here, unlike
    // the date copied into it above.
    X509_CRL_add0_revoked(crl.get(), rv);
  }
  // Sorting changes the order of the entries, so it has to happen before the signature is made
  // over them.
  X509_CRL_sort(crl.get());
  const char* digest = EVP_PKEY_is_a(key, "SM2") ? "SM3" : "SHA256";
  EVP_MD* md = EVP_MD_fetch(nullptr, digest, nullptr);
  if (X509_CRL_sign(crl.get(), key, md) <= 0) ADD_FAILURE() << "CRL signing failed";
  EVP_MD_free(md);
  unsigned char* out = nullptr;
  int n = i2d_X509_CRL(crl.get(), &out);
  Bytes b(out, out + (n > 0 ? n : 0));
  OPENSSL_free(out);
  return b;
}

// A fresh private folder for each test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zenq-store-XXXXXX").string();
    // mkdtemp writes the chosen name over the XXXXXX, so it needs a writable, null-terminated
    // buffer and not the string's constant data.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = buf.data();
  }
  // Not copyable, because the destructor deletes the folder and a second owner would delete it
  // while the first still used it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The error_code overloads keep the destructor from throwing over a file system error.
    // Permissions are added to an entry before the iterator moves on, so a folder is opened up
    // before the walk goes into it.
    std::error_code ec;
    // Folders a test made read-only must be writable again to be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Points both profile locations into a temporary folder for one test.
class ProfileTest : public ::testing::Test {
 protected:
  // The old values are saved before they are replaced. Only the paths are set: neither folder is
  // created, so a test can check whether the code under test makes one.
  void SetUp() override {
    save("ZENQ_HOME");
    save("ZENQ_MACHINE_HOME");
    user_home_ = dir_.path() + "/user";
    machine_home_ = dir_.path() + "/machine";
    setenv("ZENQ_HOME", user_home_.c_str(), 1);
    setenv("ZENQ_MACHINE_HOME", machine_home_.c_str(), 1);
  }
  void TearDown() override {
    // The optional separates a variable that was unset, which is unset again, from one that was
    // set to an empty value.
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

  // The caller must close the returned handle. The flags are combined with the store location, for
  // example CERT_STORE_READONLY_FLAG.
  HCERTSTORE open_user(const char16_t* name, DWORD flags = 0) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | flags, name);
  }
  HCERTSTORE open_machine(const char16_t* name, DWORD flags = 0) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE | flags, name);
  }

  TempDir dir_;
  std::string user_home_;
  std::string machine_home_;

 private:
  void save(const char* name) {
    // The value is copied at once, because the pointer from getenv may no longer hold after the
    // setenv calls that follow.
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Adds a certificate to a store; the store's context is freed.
inline void add_to(HCERTSTORE store, X509* x, DWORD disposition = CERT_STORE_ADD_NEW) {
  // CERT_STORE_ADD_NEW makes the call fail if the certificate is already there; pass another
  // disposition to add it again. The ASSERT ends this helper but not the calling test.
  Bytes der = der_of(x);
  ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                               disposition, nullptr))
      << std::hex << GetLastError();
}

inline std::vector<Bytes> store_contents(HCERTSTORE store) {
  std::vector<Bytes> out;
  PCCERT_CONTEXT c = nullptr;
  // Passing the previous context back frees it, and running to null leaves none open. The encoded
  // bytes are copied out, so the result stays usable after the store is closed.
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr)
    out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  return out;
}

// Cuts each UTF-16 unit down to one char, so it is right for ASCII text only.
inline std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// File permissions only bind an unprivileged user: a root test run checks
// them in a child that gives up its privileges.
template <class Body>
inline void as_unprivileged(const std::string& root, Body body) {
  // An unprivileged run needs no child: the body runs directly, and its failures are recorded in
  // the usual way.
  if (geteuid() != 0) {
    body();
    return;
  }
  // The child gets a copy of the test's state. Failures it records and variables it changes do not
  // reach the parent; the exit status is what carries the result back.
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // The test's whole folder becomes the unprivileged user's.
    if (chown(root.c_str(), 65534, 65534) != 0) _exit(3);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (chown(it->path().c_str(), 65534, 65534) != 0) _exit(3);
    // The group goes first, because once the user ID is given up the process may no longer change
    // its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(4);
    body();
    // _exit skips destructors, so the child's copy of a TempDir does not delete the folder that
    // the parent still uses. HasFailure also counts failures recorded before the fork, as the
    // child inherited them.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // False when a signal ended the child, in which case there is no exit status to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged check failed (3/4: could not drop privileges)";
}

}  // namespace store_test
