// Test fixtures for the service providers: private profile and token
// folders, handles that release themselves, and the independent OpenSSL
// checks (SM2 Z and verification with the default identity, SM2 and RSA
// encryption).
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/csp/csp.h"
#include "platform/csp/handles.h"
#include "platform/csp/key_blobs.h"
#include "store_fixture.h"

namespace csp_test {

using Bytes = std::vector<std::uint8_t>;
using store_test::Key;

inline const char16_t kBase[] = u"Microsoft Base Cryptographic Provider v1.0";
inline const char16_t kStrong[] = u"Microsoft Strong Cryptographic Provider";
inline const char16_t kEnhanced[] = u"Microsoft Enhanced Cryptographic Provider v1.0";
inline const char16_t kAes[] = u"Microsoft Enhanced RSA and AES Cryptographic Provider";
inline const char16_t kVelmo[] = u"Velmocorp Cryptographic Service Provider v1.0.0";
inline const char16_t kCidc[] = u"CIDC Cryptographic Service Provider v3.0.0";

// The providers' handles, released when they go.
using Prov = zenq::csp::ContextHandle;
using KeyH = zenq::csp::KeyHandle;
using HashH = zenq::csp::HashHandle;

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Runs SQL on a profile database, a real SQLite file, behind the providers'
// back (as another program or an older version would have left it).
inline void run_sql(const std::string& db_path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

inline Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline bool contains(const Bytes& hay, const Bytes& needle) {
  return !needle.empty() && std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Every file of a folder, concatenated (a database with its log files).
inline Bytes folder_bytes(const std::string& dir) {
  Bytes all;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    Bytes b = read_file(it->path().string());
    all.insert(all.end(), b.begin(), b.end());
  }
  return all;
}

inline Bytes bn_bytes(const EVP_PKEY* key, const char* name, std::size_t pad = 0) {
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &b) != 1) return {};
  std::size_t n = std::max(pad, static_cast<std::size_t>(BN_num_bytes(b)));
  Bytes out(n);
  BN_bn2binpad(b, out.data(), static_cast<int>(n));
  BN_free(b);
  return out;
}

inline Bytes sm3(const Bytes& data) {
  Bytes out(32);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sm3(), nullptr);
  return out;
}

// Z of the default identity, computed here from the curve's parameters.
inline Bytes sm2_z(const EVP_PKEY* key) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
  EC_GROUP_get_curve(g, p, a, b, nullptr);
  EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, nullptr);
  Bytes in = {0x00, 0x80};
  const std::string id = "1234567812345678";
  in.insert(in.end(), id.begin(), id.end());
  auto put = [&](const BIGNUM* v) {
    std::uint8_t buf[32];
    BN_bn2binpad(v, buf, 32);
    in.insert(in.end(), buf, buf + 32);
  };
  put(a);
  put(b);
  put(x);
  put(y);
  std::uint8_t pub[65];
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len);
  in.insert(in.end(), pub + 1, pub + 65);
  BN_free(p), BN_free(a), BN_free(b), BN_free(x), BN_free(y);
  EC_GROUP_free(g);
  return sm3(in);
}

// OpenSSL's own SM2 verification of a DER signature over the message with
// the default identity (OpenSSL computes Z itself).
inline bool openssl_sm2_verify(EVP_PKEY* key, const Bytes& msg, const Bytes& der_sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
  EVP_MD_CTX_set_pkey_ctx(md, pctx);
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, der_sig.data(), der_sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
  return ok;
}

// r || s (32 bytes each) as a DER ECDSA-Sig-Value.
inline Bytes der_of_raw_sig(const Bytes& raw) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  Bytes out(der, der + std::max(n, 0));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

inline Bytes openssl_encrypt(EVP_PKEY* key, const Bytes& plain, int rsa_padding = RSA_PKCS1_PADDING) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(c);
  if (EVP_PKEY_is_a(key, "RSA")) EVP_PKEY_CTX_set_rsa_padding(c, rsa_padding);
  std::size_t n = 0;
  EVP_PKEY_encrypt(c, nullptr, &n, plain.data(), plain.size());
  Bytes out(n);
  EVP_PKEY_encrypt(c, out.data(), &n, plain.data(), plain.size());
  out.resize(n);
  EVP_PKEY_CTX_free(c);
  return out;
}

// x, y, C3, C2 of OpenSSL's DER SM2 ciphertext, x and y as 32 bytes.
struct Sm2Parts {
  Bytes x, y, c3, c2;
};
inline Sm2Parts split_sm2_ciphertext(const Bytes& der) {
  Sm2Parts out;
  const unsigned char* p = der.data();
  long len = 0;
  int tag = 0, cls = 0;
  ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size()));
  const unsigned char* end = p + len;
  Bytes* fields[] = {&out.x, &out.y, &out.c3, &out.c2};
  for (Bytes* f : fields) {
    ASN1_get_object(&p, &len, &tag, &cls, end - p);
    f->assign(p, p + len);
    p += len;
  }
  for (Bytes* f : {&out.x, &out.y}) {
    while (f->size() > 32 && f->front() == 0) f->erase(f->begin());
    while (f->size() < 32) f->insert(f->begin(), 0);
  }
  return out;
}

inline Bytes concat(std::initializer_list<const Bytes*> parts) {
  Bytes out;
  for (const Bytes* b : parts) out.insert(out.end(), b->begin(), b->end());
  return out;
}

// Both profile locations and the token folder in a temporary folder; the
// token is plugged in (its folder exists) unless a test removes it.
class CspTest : public store_test::ProfileTest {
 protected:
  void SetUp() override {
    store_test::ProfileTest::SetUp();
    const char* v = std::getenv("ZENQ_TOKEN_DIR");
    saved_token_ = v ? std::optional<std::string>(v) : std::nullopt;
    token_dir_ = dir_.path() + "/token";
    ::mkdir(token_dir_.c_str(), 0700);
    setenv("ZENQ_TOKEN_DIR", token_dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_token_) setenv("ZENQ_TOKEN_DIR", saved_token_->c_str(), 1);
    else unsetenv("ZENQ_TOKEN_DIR");
    store_test::ProfileTest::TearDown();
  }

  std::string token_dir_;

 private:
  std::optional<std::string> saved_token_;
};

}  // namespace csp_test
