// OpenSSL-made SM2 material for the SM2 tests: keys, signatures, decryption
// and certificates, all through OpenSSL's own SM2 so that they check ours.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "sm/sm2.h"
#include "sm_test_util.h"

namespace smtest {

// Returns a fresh random key on each call, so tests check relations between values and never fixed
// outputs. OpenSSL hands back null when generation fails; callers that depend on the key check for
// that themselves.
inline Pkey sm2_key() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }

// The uncompressed encoding: one form byte, then x and y at 32 bytes each, 65 in all, so x starts
// at index 1 and y at 33. A failed read is reported but does not stop the test.
inline Bytes public_octets(const EVP_PKEY* key) {
  Bytes pub(65);
  std::size_t len = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(),
                                            &len),
            1);
  pub.resize(len);
  return pub;
}

inline Bn private_bn(const EVP_PKEY* key) {
  // Starts null so that OpenSSL allocates the number; the caller then has to free it.
  BIGNUM* d = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  return Bn(d);
}

// Carries the key over as octets, so the point is built by our own decoder and shares nothing with
// the OpenSSL key.
inline EcPointPtr point_of(const Sm2Curve* curve, const EVP_PKEY* key) {
  const Bytes pub = public_octets(key);
  return EcPointPtr(sm2_point_from_octets(curve, pub.data(), pub.size()));
}

// OpenSSL's SM2 signature (DER) of message with the default identity.
inline Bytes openssl_sign(EVP_PKEY* key, const Bytes& message) {
  PkeyCtx pctx(EVP_PKEY_CTX_new(key, nullptr));
  MdCtx md(EVP_MD_CTX_new());
  // The identity has to be in place before the sign init, because SM2 hashes Z, which covers the
  // identity, ahead of the message.
  EXPECT_EQ(EVP_PKEY_CTX_set1_id(pctx.get(), SM2_DEFAULT_ID, SM2_DEFAULT_ID_LEN), 1);
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
  EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key), 1);
  std::size_t len = 0;
  // With no buffer this only reports the largest size, 72 bytes for two 33-byte INTEGERs. The real
  // signature may be shorter, hence the resize after the second call.
  EXPECT_EQ(EVP_DigestSign(md.get(), nullptr, &len, message.data(), message.size()), 1);
  Bytes sig(len);
  EXPECT_EQ(EVP_DigestSign(md.get(), sig.data(), &len, message.data(), message.size()), 1);
  sig.resize(len);
  md.reset();  // before the key context it borrows
  return sig;
}

// OpenSSL's SM2 decryption of a DER ciphertext; false when it refuses.
inline bool openssl_decrypt(EVP_PKEY* key, const std::uint8_t* ct, std::size_t ct_len, Bytes* out) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, ct, ct_len) != 1) {
    // A refusal is an expected result here, so its errors are taken off the thread's queue before
    // later checks look at it.
    ERR_clear_error();
    return false;
  }
  out->assign(len, 0);
  // SM2's integrity hash can only be checked once the plaintext is recovered, so an altered
  // ciphertext may pass the sizing call and be refused here. By then out has already been resized.
  if (EVP_PKEY_decrypt(ctx.get(), out->data(), &len, ct, ct_len) != 1) {
    ERR_clear_error();
    return false;
  }
  out->resize(len);
  return true;
}

// Gives OpenSSL's DER ciphertext. SM2 encryption is randomised, so equal plaintexts give different
// results; the first call reports an upper bound and the second the true length.
inline Bytes openssl_encrypt(EVP_PKEY* key, const Bytes& plain) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  std::size_t len = 0;
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.data(), plain.size()), 1);
  Bytes out(len);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plain.data(), plain.size()), 1);
  out.resize(len);
  return out;
}

// A certificate for subject_key, signed by a throw-away P-256 key (the
// signature plays no part here). algorithm_oid, when given, replaces the
// subject key's algorithm (no parameters); key_bits, when given, its bits.
inline Cert make_certificate(EVP_PKEY* subject_key, const char* algorithm_oid = nullptr,
                             const Bytes* key_bits = nullptr) {
  Pkey issuer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Cert cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("sm test"), -1, -1, 0);
  // Issuer and subject share one name although another key signs, so the certificate looks
  // self-issued but does not verify under its own key.
  X509_set_issuer_name(cert.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  EXPECT_EQ(X509_set_pubkey(cert.get(), subject_key), 1);
  // Comes after X509_set_pubkey, which would overwrite the change, and before X509_sign, so that
  // the signature covers the altered key.
  if (algorithm_oid != nullptr || key_bits != nullptr) {
    X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert.get());
    const unsigned char* bits = nullptr;
    int bits_len = 0;
    X509_PUBKEY_get0_param(nullptr, &bits, &bits_len, nullptr, spki);
    // Copied because the borrowed bits belong to the structure, which frees them when new ones are
    // set.
    Bytes new_bits = key_bits != nullptr ? *key_bits : Bytes(bits, bits + bits_len);
    // X509_PUBKEY_set0_param takes ownership, so this must come from OpenSSL's allocator. The
    // extra byte keeps the request above zero for empty key bits.
    auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(new_bits.size() + 1));
    std::memcpy(copy, new_bits.data(), new_bits.size());
    ASN1_OBJECT* alg = algorithm_oid != nullptr ? OBJ_txt2obj(algorithm_oid, 1)
                                                : OBJ_nid2obj(NID_X9_62_id_ecPublicKey);
    int ptype = V_ASN1_UNDEF;
    void* pval = nullptr;
    // Without an algorithm of its own, the key stays an ecPublicKey naming the SM2 curve;
    // otherwise V_ASN1_UNDEF leaves the parameters out altogether.
    if (algorithm_oid == nullptr) {
      ptype = V_ASN1_OBJECT;
      pval = OBJ_nid2obj(NID_sm2);
    }
    EXPECT_EQ(X509_PUBKEY_set0_param(spki, alg, ptype, pval, copy, int(new_bits.size())), 1);
  }
  EXPECT_GT(X509_sign(cert.get(), issuer.get(), EVP_sha256()), 0);
  // Through DER and back, as certificates reach the system.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  // d2i_X509 advances the pointer it is given, so a second one is used and der stays valid for the
  // free.
  const unsigned char* p = der;
  Cert parsed(d2i_X509(nullptr, &p, len));
  OPENSSL_free(der);
  EXPECT_NE(parsed, nullptr);
  return parsed;
}

inline Bytes certificate_der(const X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  // A failed encoding leaves der null and len negative, which gives an empty result.
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

}  // namespace smtest
