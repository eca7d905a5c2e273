// PKCS#7 enveloped data (RFC 2315): the builder that encrypts content to a
// list of recipients' certificates, and the decoder and decryptor of
// received envelopes.
//
// Built envelopes are DER:
//   ContentInfo { envelopedData,
//     [0] EnvelopedData { version 0,
//       SET OF RecipientInfo { version 0, issuerAndSerialNumber,
//                              rsaEncryption or SM2 (1.2.156.10197.1.301) with NULL,
//                              encryptedKey },
//       EncryptedContentInfo { data, cipher with its IV as OCTET STRING
//                              (empty for RC4 and SM4), [0] IMPLICIT encryptedContent } } }
// The records are in DER SET OF order. An RSA recipient's encryptedKey is the
// session key under PKCS#1 v1.5 (most significant byte first); an SM2
// recipient's is the SM2 ciphertext SEQUENCE { x1, y1, C3, C2 }.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "encoding/buffer.h"
#include "encoding/codec.h"
#include "pkcs7/enveloped_cipher.h"
#include "platform/cert_types.h"
#include "platform/types.h"

class CCertificates;

// Bytes that are wiped when they go (session keys and what held them).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  // Wipes what is cut off or moved.
  void resize(std::size_t n) {
    std::vector<std::uint8_t> fresh(n);
    std::copy_n(bytes_.begin(), std::min(n, bytes_.size()), fresh.begin());
    wipe();
    bytes_.swap(fresh);
  }
  void wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// ---------------------------------------------------------------------------
// Building

// One recipient: a certificate's DER encoding.
struct RecipientCert {
  const std::uint8_t* der;
  std::size_t len;
};

// Encrypts content once under a fresh session key and IV with the option's
// content cipher and writes one record per recipient, in the order given
// (DER then sorts the records). 0 on success with the envelope in out; 1 on
// any failure (a certificate that does not parse, a key that is neither
// usable RSA nor SM2, a failed random draw, key encryption or cipher step, a
// cipher the library cannot give, an envelope too large for a buffer), out
// then left as it was.
int build_envelope(const ByteBuffer& content, std::span<const RecipientCert> recipients, OPTION cipher,
                   ByteBuffer& out);
// The same with the members of a collection as recipients. A member that is
// no certificate object of this system, or one that holds no certificate,
// fails the build.
int build_envelope(const ByteBuffer& content, const CCertificates& recipients, OPTION cipher, ByteBuffer& out);
// The same envelope made in the content's own buffer, which grows into it
// (for large contents the caller no longer needs: no second copy). On
// failure (1) the buffer's content is lost.
int build_envelope_in_place(ByteBuffer& content, std::span<const RecipientCert> recipients, OPTION cipher);
int build_envelope_in_place(ByteBuffer& content, const CCertificates& recipients, OPTION cipher);

// ---------------------------------------------------------------------------
// Decoding and decryption

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

enum class EnvelopeDecode {
  ok,
  not_pkcs7,      // no PKCS#7 ContentInfo (or an envelopedData one without its content)
  not_enveloped,  // a ContentInfo of another type
};

// Reads a DER (or BER) ContentInfo holding enveloped data.
EnvelopeDecode decode_envelope(const std::uint8_t* bytes, std::size_t len, Pkcs7Ptr& out);

// The content cipher a decoded envelope names (CipherForNid of NidForObject
// of its content-encryption algorithm).
ContentCipher envelope_cipher(const PKCS7* envelope);

// The recipient records of a decoded envelope, in the order of the encoding.
std::vector<PKCS7_RECIP_INFO*> envelope_recipients(const PKCS7* envelope);

// Decrypts the encrypted content with the session key: the cipher chosen by
// the content-encryption algorithm (CipherForNid of NidForObject), the IV from
// its OCTET STRING parameter. False, with plain left as it was, when the key's
// length does not fit the cipher, the IV is not exactly the cipher's block
// size (for the ciphers that take one), the cipher cannot be had, or a cipher
// step fails (bad padding included).
bool decrypt_content(const PKCS7* envelope, const std::uint8_t* key, std::size_t key_len, ByteBuffer& plain);

// The session key of one record's encryptedKey, decrypted by the key
// provider that holds the certificate's private key (from the certificate's
// key-provider property): RSA blocks are handed over least significant byte
// first, SM2 ciphertexts in the layout of the certificate's provider
// (ConvertCipher). 0 with the key, or 1 for a missing certificate, the
// platform's last error code of a failed step otherwise.
DWORD recover_session_key(PCCERT_CONTEXT cert, const std::uint8_t* encrypted_key, std::size_t len,
                          SecretBytes& key);

enum class EnvelopeOpen {
  ok,
  not_pkcs7,
  not_enveloped,
  no_recipient,  // (store) no record's certificate is in the personal store
  failed,        // no record gave a key that decrypts the content
};

// Decryption with one certificate's key: its own records (same issuer and
// serial number) first, then every other record, in the order of the
// encoding; the first record whose key decrypts the content gives plain.
EnvelopeOpen open_with_certificate(PCCERT_CONTEXT cert, const ByteBuffer& bytes, ByteBuffer& plain);

// Decryption with the current user's personal store: for each record, in
// order, the first certificate of the store with the record's issuer and
// serial number; the first whose key decrypts the content gives plain.
// used (optional) receives a duplicate of the certificate whose key was
// tried last (the one that decrypted, on success), null when none was; the
// caller frees it.
EnvelopeOpen open_with_store(const ByteBuffer& bytes, ByteBuffer& plain, PCCERT_CONTEXT* used = nullptr);
