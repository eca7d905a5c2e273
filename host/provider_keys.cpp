#include "host/provider_keys.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstdint>
#include <vector>

#include "platform/csp/key_blobs.h"

namespace zenq_cli {

namespace {

// An SM2 public key of its uncompressed point.
Pkey sm2_public_key(std::uint8_t (&point)[65]) {
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
                         OSSL_PARAM_END};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> c(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr),
                                                                EVP_PKEY_CTX_free);
  EVP_PKEY* made = nullptr;
  if (c && EVP_PKEY_fromdata_init(c.get()) == 1) EVP_PKEY_fromdata(c.get(), &made, EVP_PKEY_PUBLIC_KEY, params);
  return Pkey(made);
}

}  // namespace

Pkey public_key_of(HCRYPTKEY key, CProvider* sm2_object, DWORD* export_error) {
  *export_error = 0;
  DWORD len = 0;
  if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &len)) {
    *export_error = GetLastError();
    return nullptr;
  }
  std::vector<BYTE> blob(len);
  if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &len)) {
    *export_error = GetLastError();
    return nullptr;
  }
  blob.resize(len);
  if (!sm2_object) return Pkey(zenq::csp::rsa_key_from_blob(blob.data(), blob.size(), false, nullptr, nullptr));
  std::uint32_t n = 0;
  std::uint8_t point[65];
  if (sm2_object->DecodePublicKeyBlob(blob.data(), len, nullptr, &n) != 0 || n != sizeof point ||
      sm2_object->DecodePublicKeyBlob(blob.data(), len, point, &n) != 0 || n != sizeof point)
    return nullptr;
  return sm2_public_key(point);
}

}  // namespace zenq_cli
