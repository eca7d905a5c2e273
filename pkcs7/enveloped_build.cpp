// The enveloped-data builder. The recipient records and the content
// algorithm are encoded by OpenSSL; the few headers around them are written
// here, so that the content is encrypted straight into the envelope's
// buffer (one copy of the content, one of the envelope).
#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "certs/certificate.h"
#include "certs/certificates.h"
#include "pkcs7/enveloped_data.h"
#include "sm/sm2.h"
#include "sm/sm4.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct RecipInfoFree {
  void operator()(PKCS7_RECIP_INFO* r) const { PKCS7_RECIP_INFO_free(r); }
};
struct AlgorFree {
  void operator()(X509_ALGOR* a) const { X509_ALGOR_free(a); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// The DER of an OpenSSL object through its i2d function; empty on failure.
template <class T>
Bytes der_of(const T* object, int (*i2d)(const T*, unsigned char**)) {
  const int n = i2d(object, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  if (i2d(object, &p) != n) return {};
  return out;
}

// DER headers: the identifier and the definite length.
std::size_t header_size(std::size_t content_len) {
  std::size_t n = 2;
  if (content_len >= 0x80)
    for (std::size_t v = content_len; v; v >>= 8) ++n;
  return n;
}

std::uint8_t* put_header(std::uint8_t* p, std::uint8_t tag, std::size_t content_len) {
  *p++ = tag;
  if (content_len < 0x80) {
    *p++ = static_cast<std::uint8_t>(content_len);
    return p;
  }
  std::size_t octets = header_size(content_len) - 2;
  *p++ = static_cast<std::uint8_t>(0x80 | octets);
  for (std::size_t i = octets; i-- > 0;) *p++ = static_cast<std::uint8_t>(content_len >> (8 * i));
  return p;
}

std::uint8_t* put_bytes(std::uint8_t* p, const Bytes& bytes) {
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

// OBJECT IDENTIFIERs envelopedData and data, and INTEGER 0.
constexpr std::uint8_t kEnvelopedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};
constexpr std::uint8_t kDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
constexpr std::uint8_t kVersion0[] = {0x02, 0x01, 0x00};

// RSA: PKCS#1 v1.5 under the RSAPublicKey of the certificate's public-key
// bit string; exactly the modulus length, most significant byte first.
bool rsa_encrypted_key(const X509* cert, const SecretBytes& key, Bytes& out) {
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
  if (!bits || bits->length <= 0) return false;
  const unsigned char* p = bits->data;
  EvpPkeyPtr rsa(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, bits->length));
  if (!rsa) return false;
  const int size = EVP_PKEY_get_size(rsa.get());
  if (size <= 0) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(rsa.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return false;
  std::size_t n = static_cast<std::size_t>(size);
  Bytes block(n);
  if (EVP_PKEY_encrypt(ctx.get(), block.data(), &n, key.data(), key.size()) != 1) return false;
  if (n != static_cast<std::size_t>(size)) return false;
  out.swap(block);
  return true;
}

// SM2: the SM2 encryption of the session key to the certificate's point.
bool sm2_encrypted_key(const X509* cert, const SecretBytes& key, Bytes& out) {
  Sm2CurvePtr curve(sm2_curve_new());
  if (!curve) return false;
  EcPointPtr point(sm2_public_key_from_cert(curve.get(), cert));
  if (!point) return false;
  ByteBuffer cipher;
  if (!sm2_encrypt(curve.get(), point.get(), key.data(), key.size(), &cipher) || cipher.empty()) return false;
  out.assign(cipher.data(), cipher.data() + cipher.length());
  return true;
}

// One RecipientInfo in DER.
bool recipient_record(const RecipientCert& recipient, const SecretBytes& key, Bytes& out) {
  if (!recipient.der || recipient.len == 0 || recipient.len > static_cast<std::size_t>(LONG_MAX)) return false;
  const unsigned char* p = recipient.der;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(recipient.len)));
  if (!cert) return false;

  const bool sm2 = is_sm2_public_key(cert.get());
  Bytes encrypted;
  if (!(sm2 ? sm2_encrypted_key(cert.get(), key, encrypted) : rsa_encrypted_key(cert.get(), key, encrypted)))
    return false;

  std::unique_ptr<PKCS7_RECIP_INFO, RecipInfoFree> ri(PKCS7_RECIP_INFO_new());
  if (!ri || ASN1_INTEGER_set(ri->version, 0) != 1 ||
      X509_NAME_set(&ri->issuer_and_serial->issuer, X509_get_issuer_name(cert.get())) != 1)
    return false;
  ASN1_INTEGER* serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert.get()));
  if (!serial) return false;
  ASN1_INTEGER_free(ri->issuer_and_serial->serial);
  ri->issuer_and_serial->serial = serial;
  if (X509_ALGOR_set0(ri->key_enc_algor, OBJ_nid2obj(sm2 ? NID_sm2 : NID_rsaEncryption), V_ASN1_NULL, nullptr) != 1 ||
      ASN1_STRING_set(ri->enc_key, encrypted.data(), static_cast<int>(encrypted.size())) != 1)
    return false;
  out = der_of<PKCS7_RECIP_INFO>(ri.get(), i2d_PKCS7_RECIP_INFO);
  return !out.empty();
}

// The content-encryption AlgorithmIdentifier: the cipher's object and the
// IV as an OCTET STRING (empty when the cipher takes none).
Bytes content_algorithm(int nid, const std::uint8_t* iv, std::size_t iv_len) {
  std::unique_ptr<X509_ALGOR, AlgorFree> alg(X509_ALGOR_new());
  ASN1_OBJECT* object = ObjectForNid(nid);
  ASN1_OCTET_STRING* param = ASN1_OCTET_STRING_new();
  if (!alg || !object || !param || ASN1_OCTET_STRING_set(param, iv, static_cast<int>(iv_len)) != 1 ||
      X509_ALGOR_set0(alg.get(), object, V_ASN1_OCTET_STRING, param) != 1) {
    ASN1_OBJECT_free(object);
    ASN1_OCTET_STRING_free(param);
    return {};
  }
  return der_of<X509_ALGOR>(alg.get(), i2d_X509_ALGOR);
}

// DER SET OF order: the encodings compared as octet strings, a shorter one
// that is a prefix of a longer first.
bool der_less(const Bytes& a, const Bytes& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// The whole encryption of n bytes of in into out (which has room for exactly
// expected bytes; in and out are the same or do not overlap) in one pass of
// the cipher. Update calls are split only because the library counts in
// int (the chunks are whole blocks, so nothing is held back between them).
bool encrypt_into(const ContentCipher& cipher, const SecretBytes& key, const std::uint8_t* iv,
                  const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t expected) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !init_cipher(ctx.get(), cipher, key.data(), key.size(), cipher.iv_len ? iv : nullptr, 1)) return false;
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  std::size_t done = 0, written = 0;
  while (done < n) {
    const std::size_t step = std::min(kChunk, n - done);
    int w = 0;
    if (EVP_EncryptUpdate(ctx.get(), out + written, &w, in + done, static_cast<int>(step)) != 1) return false;
    done += step;
    written += static_cast<std::size_t>(w);
  }
  int w = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out + written, &w) != 1) return false;
  written += static_cast<std::size_t>(w);
  return written == expected;
}

// Everything of an envelope but its encrypted content: the cipher with its
// fresh key and IV, and the DER before the content (which is the last thing
// in the envelope).
struct Layout {
  ContentCipher cipher;
  SecretBytes key;
  std::uint8_t iv[EVP_MAX_IV_LENGTH] = {};
  Bytes prefix;
  std::size_t encrypted_len = 0;
  std::uint32_t total = 0;
};

bool prepare(std::size_t content_len, std::span<const RecipientCert> recipients, OPTION option, Layout& l) {
  l.cipher = CipherForOption(option);
  if (!l.cipher.evp) return false;

  // 1. The session key, then the IV.
  l.key.resize(l.cipher.key_len);
  if (!random_bytes(l.key.data(), l.key.size())) return false;
  if (l.cipher.iv_len && !random_bytes(l.iv, l.cipher.iv_len)) return false;

  // 2. The records, sorted as DER sorts a SET OF.
  std::vector<Bytes> records;
  records.reserve(recipients.size());
  std::size_t records_len = 0;
  for (const RecipientCert& r : recipients) {
    Bytes record;
    if (!recipient_record(r, l.key, record)) return false;
    records_len += record.size();
    records.push_back(std::move(record));
  }
  std::sort(records.begin(), records.end(), der_less);

  // 3. The sizes of every element around the encrypted content.
  const Bytes algorithm = content_algorithm(l.cipher.nid, l.iv, l.cipher.iv_len);
  if (algorithm.empty()) return false;
  const std::size_t block = static_cast<std::size_t>(EVP_CIPHER_get_block_size(l.cipher.evp));
  l.encrypted_len = block > 1 ? (content_len / block + 1) * block : content_len;
  const std::size_t eci_len = sizeof kDataOid + algorithm.size() + header_size(l.encrypted_len) + l.encrypted_len;
  const std::size_t ed_len = sizeof kVersion0 + header_size(records_len) + records_len + header_size(eci_len) + eci_len;
  const std::size_t explicit_len = header_size(ed_len) + ed_len;
  const std::size_t ci_len = sizeof kEnvelopedDataOid + header_size(explicit_len) + explicit_len;
  const std::size_t total = header_size(ci_len) + ci_len;
  if (total > std::numeric_limits<std::uint32_t>::max() || l.encrypted_len < content_len) return false;
  l.total = static_cast<std::uint32_t>(total);

  // 4. The DER up to the encrypted content's bytes.
  l.prefix.resize(total - l.encrypted_len);
  std::uint8_t* p = l.prefix.data();
  p = put_header(p, 0x30, ci_len);
  p = std::copy(std::begin(kEnvelopedDataOid), std::end(kEnvelopedDataOid), p);
  p = put_header(p, 0xA0, explicit_len);
  p = put_header(p, 0x30, ed_len);
  p = std::copy(std::begin(kVersion0), std::end(kVersion0), p);
  p = put_header(p, 0x31, records_len);
  for (const Bytes& r : records) p = put_bytes(p, r);
  p = put_header(p, 0x30, eci_len);
  p = std::copy(std::begin(kDataOid), std::end(kDataOid), p);
  p = put_bytes(p, algorithm);
  p = put_header(p, 0x80, l.encrypted_len);
  return p == l.prefix.data() + l.prefix.size();
}

}  // namespace

int build_envelope(const ByteBuffer& content, std::span<const RecipientCert> recipients, OPTION option,
                   ByteBuffer& out) {
  try {
    Layout l;
    if (!prepare(content.length(), recipients, option, l)) return 1;
    ByteBuffer envelope;
    envelope.allocate(l.total);
    std::uint8_t* p = put_bytes(envelope.data(), l.prefix);
    if (!encrypt_into(l.cipher, l.key, l.iv, content.data(), content.length(), p, l.encrypted_len)) return 1;
    out = std::move(envelope);
    return 0;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

int build_envelope_in_place(ByteBuffer& content, std::span<const RecipientCert> recipients, OPTION option) {
  try {
    Layout l;
    const std::uint32_t n = content.length();
    if (!prepare(n, recipients, option, l)) return 1;
    // Grown where it lies when the allocator can; the content moves up behind
    // the DER before it and is encrypted where it then is.
    content.resize(l.total);
    std::uint8_t* at = content.data() + l.prefix.size();
    std::memmove(at, content.data(), n);
    put_bytes(content.data(), l.prefix);
    return encrypt_into(l.cipher, l.key, l.iv, at, n, at, l.encrypted_len) ? 0 : 1;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

namespace {

// The members of a collection as recipients: only this system's certificate
// objects that hold a certificate (Add takes any dispatch object).
bool recipients_of(const CCertificates& collection, std::vector<RecipientCert>& certs) {
  certs.reserve(collection.size());
  for (std::size_t i = 0; i < collection.size(); ++i) {
    const auto* member = dynamic_cast<const CCertificate*>(collection.member(i));
    PCCERT_CONTEXT context = member ? member->GetContext() : nullptr;
    if (!context || !context->pbCertEncoded || context->cbCertEncoded == 0) return false;
    certs.push_back({context->pbCertEncoded, context->cbCertEncoded});
  }
  return true;
}

}  // namespace

int build_envelope(const ByteBuffer& content, const CCertificates& recipients, OPTION option, ByteBuffer& out) {
  try {
    std::vector<RecipientCert> certs;
    return recipients_of(recipients, certs) ? build_envelope(content, certs, option, out) : 1;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

int build_envelope_in_place(ByteBuffer& content, const CCertificates& recipients, OPTION option) {
  try {
    std::vector<RecipientCert> certs;
    return recipients_of(recipients, certs) ? build_envelope_in_place(content, certs, option) : 1;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}
