// libFuzzer target: certificate and CRL contexts from arbitrary bytes, and
// what the system reads from a certificate it is handed: the subject and
// issuer names as text in every form, the key-usage bits, the digest
// property, and the SM2-or-RSA decision with the SM2 public key.
//
// Checks: every byte a context's view points to is read (the sanitizers see
// a pointer that leaves its block); the context keeps exactly the
// certificate's DER element; the SHA-1 property is OpenSSL's digest of those
// bytes; the SM2 decision agrees with the one made on OpenSSL's parse; names
// follow the size protocol.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "fuzz/fuzz_common.h"
#include "platform/crypt/certs.h"
#include "sm/sm2.h"

namespace {

using zenq_fuzz::check;
using zenq_fuzz::touch;

unsigned touch(const CRYPT_ALGORITHM_IDENTIFIER& a) { return touch(a.pszObjId) + touch(a.Parameters); }

unsigned touch(const CRYPT_BIT_BLOB& b) {
  check(b.cUnusedBits < 8);
  return touch(CRYPT_DATA_BLOB{b.cbData, b.pbData}) + b.cUnusedBits;
}

unsigned touch(const CERT_EXTENSION* ext, DWORD n) {
  check(n == 0 || ext != nullptr);
  unsigned sum = 0;
  for (DWORD i = 0; i < n; ++i) sum += touch(ext[i].pszObjId) + touch(ext[i].Value) + ext[i].fCritical;
  return sum;
}

unsigned touch(const CERT_INFO& info) {
  return info.dwVersion + touch(info.SerialNumber) + touch(info.SignatureAlgorithm) + touch(info.Issuer) +
         touch(info.Subject) + touch(info.SubjectPublicKeyInfo.Algorithm) +
         touch(info.SubjectPublicKeyInfo.PublicKey) + touch(info.IssuerUniqueId) + touch(info.SubjectUniqueId) +
         touch(info.rgExtension, info.cExtension) + info.NotBefore.dwLowDateTime + info.NotAfter.dwHighDateTime;
}

unsigned touch(const CRL_INFO& info) {
  unsigned sum = info.dwVersion + touch(info.SignatureAlgorithm) + touch(info.Issuer) +
                 touch(info.rgExtension, info.cExtension) + info.ThisUpdate.dwLowDateTime;
  check(info.cCRLEntry == 0 || info.rgCRLEntry != nullptr);
  for (DWORD i = 0; i < info.cCRLEntry; ++i) {
    const CRL_ENTRY& e = info.rgCRLEntry[i];
    sum += touch(e.SerialNumber) + touch(e.rgExtension, e.cExtension) + e.RevocationDate.dwLowDateTime;
  }
  return sum;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct X509CrlFree {
  void operator()(X509_CRL* x) const { X509_CRL_free(x); }
};

void certificate(const std::uint8_t* data, std::size_t size) {
  PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, data,
                                                    static_cast<DWORD>(size));
  const unsigned char* p = data;
  std::unique_ptr<X509, X509Free> theirs(d2i_X509(nullptr, &p, static_cast<long>(size)));
  ERR_clear_error();
  if (!ctx) {
    check(GetLastError() != 0);
    return;
  }
  // OpenSSL refuses some certificates we take (a serial number with
  // redundant sign octets is read from a re-encoding); what it parses, we
  // compare with.
  check(ctx->pbCertEncoded && ctx->cbCertEncoded <= size && std::memcmp(ctx->pbCertEncoded, data, ctx->cbCertEncoded) == 0);
  check(ctx->pCertInfo != nullptr);
  volatile unsigned sink = touch(*ctx->pCertInfo);
  const CERT_INFO& info = *ctx->pCertInfo;

  for (const CERT_NAME_BLOB* name : {&info.Subject, &info.Issuer}) zenq_fuzz::render_name(*name);

  // The view is the certificate OpenSSL parsed: the same names (OpenSSL
  // keeps a name's encoding as received), serial number, key bits and
  // extensions.
  if (theirs) {
    auto same_name = [](const CERT_NAME_BLOB& blob, const X509_NAME* name) {
      const unsigned char* der = nullptr;
      std::size_t len = 0;
      return X509_NAME_get0_der(name, &der, &len) == 1 && len == blob.cbData &&
             std::memcmp(der, blob.pbData, len) == 0;
    };
    check(same_name(info.Subject, X509_get_subject_name(theirs.get())));
    check(same_name(info.Issuer, X509_get_issuer_name(theirs.get())));
    const ASN1_INTEGER* serial = X509_get0_serialNumber(theirs.get());
    std::vector<std::uint8_t> le(info.SerialNumber.pbData, info.SerialNumber.pbData + info.SerialNumber.cbData);
    std::vector<std::uint8_t> magnitude(le.rbegin(), le.rend());
    // OpenSSL keeps the magnitude; a negative number's content is its two's
    // complement, so only non-negative serials are compared byte for byte.
    if (!magnitude.empty() && !(magnitude[0] & 0x80)) {
      std::size_t skip = 0;
      while (skip + 1 < magnitude.size() && magnitude[skip] == 0) ++skip;
      check(serial && static_cast<std::size_t>(serial->length) == magnitude.size() - skip &&
            std::memcmp(serial->data, magnitude.data() + skip, magnitude.size() - skip) == 0);
    }
    // OpenSSL clears a bit string's unused bits; compare whole octets only.
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(theirs.get());
    if (info.SubjectPublicKeyInfo.PublicKey.cUnusedBits == 0)
      check(key && static_cast<DWORD>(key->length) == info.SubjectPublicKeyInfo.PublicKey.cbData &&
            (key->length == 0 || std::memcmp(key->data, info.SubjectPublicKeyInfo.PublicKey.pbData,
                                             static_cast<std::size_t>(key->length)) == 0));
    check(X509_get_ext_count(theirs.get()) == static_cast<int>(info.cExtension));
  }

  // Key usage with buffers of several sizes: each gets the leading octets.
  BYTE usage[4], shorter[1];
  std::memset(usage, 0xA5, sizeof usage);
  const BOOL has = CertGetIntendedKeyUsage(X509_ASN_ENCODING, &info, usage, sizeof usage);
  const BOOL has_short = CertGetIntendedKeyUsage(X509_ASN_ENCODING, &info, shorter, sizeof shorter);
  check(has == has_short && shorter[0] == usage[0]);
  if (!has) check(usage[0] == 0 && usage[1] == 0 && usage[2] == 0 && usage[3] == 0);
  CertGetIntendedKeyUsage(X509_ASN_ENCODING, &info, nullptr, 0);

  // The digest property is the digest of the kept encoding.
  BYTE hash[20];
  DWORD hash_len = sizeof hash;
  check(CertGetCertificateContextProperty(ctx, CERT_SHA1_HASH_PROP_ID, hash, &hash_len) && hash_len == 20);
  BYTE expected[20];
  SHA1(ctx->pbCertEncoded, ctx->cbCertEncoded, expected);
  check(std::memcmp(hash, expected, 20) == 0);

  // A certificate is the same certificate as itself, by issuer and serial.
  check(CertCompareCertificate(X509_ASN_ENCODING, &info, &info));
  PCCERT_CONTEXT dup = CertDuplicateCertificateContext(ctx);
  check(dup == ctx || dup != nullptr);
  CertFreeCertificateContext(dup);

  // The SM2 decision and key on the same bytes, parsed from the context's
  // encoding as the signing and encryption paths do.
  const bool sm2 = is_sm2_public_key_der(ctx->pbCertEncoded, ctx->cbCertEncoded);
  if (theirs) check(sm2 == is_sm2_public_key(theirs.get()));
  Sm2CurvePtr curve(sm2_curve_new());
  check(curve != nullptr);
  EcPointPtr point(sm2_public_key_from_cert_der(curve.get(), ctx->pbCertEncoded, ctx->cbCertEncoded));
  if (point) check(sm2);
  ERR_clear_error();
  (void)sink;
  CertFreeCertificateContext(ctx);
}

void crl(const std::uint8_t* data, std::size_t size) {
  PCCRL_CONTEXT ctx = CertCreateCRLContext(X509_ASN_ENCODING, data, static_cast<DWORD>(size));
  ERR_clear_error();
  if (!ctx) return;
  check(ctx->pbCrlEncoded && ctx->cbCrlEncoded <= size && std::memcmp(ctx->pbCrlEncoded, data, ctx->cbCrlEncoded) == 0);
  check(ctx->pCrlInfo != nullptr);
  volatile unsigned sink = touch(*ctx->pCrlInfo);
  (void)sink;
  zenq_fuzz::render_name(ctx->pCrlInfo->Issuer);
  // The issuer is the one OpenSSL reads from the same bytes.
  const unsigned char* p = ctx->pbCrlEncoded;
  std::unique_ptr<X509_CRL, X509CrlFree> theirs(d2i_X509_CRL(nullptr, &p, static_cast<long>(ctx->cbCrlEncoded)));
  ERR_clear_error();
  check(theirs != nullptr);
  const unsigned char* der = nullptr;
  std::size_t len = 0;
  check(X509_NAME_get0_der(X509_CRL_get_issuer(theirs.get()), &der, &len) == 1 &&
        len == ctx->pCrlInfo->Issuer.cbData && std::memcmp(der, ctx->pCrlInfo->Issuer.pbData, len) == 0);
  CertFreeCRLContext(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1u << 16)) return 0;
  certificate(data, size);
  crl(data, size);
  return 0;
}
