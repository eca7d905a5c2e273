// Helpers of the PKCS#12 tests (the platform's PFX services and the
// operations above them): keys as PEM for the openssl command, the key
// containers of a provider, and what openssl reads from a PKCS#12 file.
#pragma once

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/csp/csp.h"
#include "run_command.h"
#include "store_fixture.h"

namespace pfx_test {

inline std::string pem_key(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

// The narrow names of a provider's containers.
inline std::vector<std::string> containers(const char16_t* provider) {
  std::vector<std::string> out;
  HCRYPTPROV p = 0;
  if (!CryptAcquireContextW(&p, nullptr, provider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return out;
  char name[512];
  DWORD len = sizeof name;
  for (DWORD flag = CRYPT_FIRST; CryptGetProvParam(p, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, flag);
       flag = 0, len = sizeof name)
    out.emplace_back(name);
  CryptReleaseContext(p, 0);
  return out;
}

// What `openssl pkcs12 -info -nodes` reads from a file: the structure
// (standard error), the bags' attributes and PEM (standard output), and the
// key and certificate taken from that PEM (the certificate as `-nokeys`
// gives it).
struct OpensslView {
  std::string info;
  std::string text;
  store_test::Key key;
  store_test::Cert cert;
};

inline OpensslView openssl_read(const std::string& file, const std::string& password) {
  run_command::Outcome r =
      run_command::run({"openssl", "pkcs12", "-in", file, "-info", "-nodes", "-passin", "pass:" + password});
  EXPECT_EQ(r.status, 0) << r.err;
  OpensslView v;
  v.info = r.err;
  v.text = r.out;
  BIO* b = BIO_new_mem_buf(r.out.data(), static_cast<int>(r.out.size()));
  v.key = store_test::Key(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr), store_test::PkeyFree());
  BIO_free(b);
  r = run_command::run({"openssl", "pkcs12", "-in", file, "-nokeys", "-passin", "pass:" + password});
  EXPECT_EQ(r.status, 0) << r.err;
  b = BIO_new_mem_buf(r.out.data(), static_cast<int>(r.out.size()));
  v.cert.reset(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  return v;
}

}  // namespace pfx_test
