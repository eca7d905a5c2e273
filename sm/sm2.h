// SM2 (GB/T 32918) on the 256-bit recommended curve: what the system computes
// itself for SM2 keys. Recognising an SM2 certificate and taking its public
// key out, the user-identity digest Z, signature verification, SM2
// encryption, the byte layouts that cross the system's borders (signature
// value, ciphertext, the service providers' layouts) and the private-key blob
// of the maker's service provider. Signing and decryption stay inside the
// providers.
//
// Big numbers, points and keys are OpenSSL's. Every Sm2Curve is built the
// same way, so a point made on one curve object may be used with another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "encoding/buffer.h"
#include "sm/sm3.h"

// Object identifiers as dotted text.
inline constexpr char SM2_OID[] = "1.2.156.10197.1.301";            // SM2 key and signature
inline constexpr char SM2_OID_MISSPELT[] = "1.2.156.197.1.301";     // found in issued certificates
inline constexpr char EC_PUBLIC_KEY_OID[] = "1.2.840.10045.2.1";    // SM2 only with the SM2 curve
inline constexpr char SM3_OID[] = "1.2.156.10197.1.401";
inline constexpr char SM3_OID_MISSPELT[] = "1.2.156.197.1.401";

// The SM2 curve as an elliptic-curve key parameter: DER of OID 1.2.156.10197.1.301.
inline constexpr std::uint8_t SM2_CURVE_PARAMETER[10] = {0x06, 0x08, 0x2A, 0x81, 0x1C,
                                                         0xCF, 0x55, 0x01, 0x82, 0x2D};

// The identity every caller passes to sm2_compute_z.
inline constexpr char SM2_DEFAULT_ID[] = "1234567812345678";
inline constexpr std::size_t SM2_DEFAULT_ID_LEN = 16;

inline constexpr std::size_t SM2_SIGNATURE_RAW_SIZE = 64;   // r || s from a provider
inline constexpr std::size_t SM2_SIGNATURE_SIZE = 70;       // the system's signature value

// ---------------------------------------------------------------------------
// Curve

// The recommended curve. Made per operation by its user and freed by it; the
// numbers are plain (not Montgomery) values. bn_ctx is scratch for the
// operations on this curve, so a curve serves one thread at a time.
struct Sm2Curve {
  BIGNUM* p;
  BIGNUM* a;
  BIGNUM* b;
  BIGNUM* n;
  BIGNUM* xG;
  BIGNUM* yG;
  BIGNUM* h;
  EC_POINT* G;
  EC_GROUP* group;
  BN_CTX* bn_ctx;
};

Sm2Curve* sm2_curve_new();          // nullptr when the library runs out of memory
void sm2_curve_free(Sm2Curve* curve);

struct Sm2CurveDeleter {
  void operator()(Sm2Curve* c) const { sm2_curve_free(c); }
};
using Sm2CurvePtr = std::unique_ptr<Sm2Curve, Sm2CurveDeleter>;

struct EcPointDeleter {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using EcPointPtr = std::unique_ptr<EC_POINT, EcPointDeleter>;

struct BignumDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BignumPtr = std::unique_ptr<BIGNUM, BignumDeleter>;

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// Decodes an encoded point (04 || x || y, or a compressed form) on the curve;
// nullptr unless it is a valid point other than infinity.
EC_POINT* sm2_point_from_octets(const Sm2Curve* curve, const std::uint8_t* octets,
                                std::size_t len);
// The 65-byte uncompressed form 04 || x || y. False for infinity.
bool sm2_point_to_octets(const Sm2Curve* curve, const EC_POINT* point, std::uint8_t out[65]);

// ---------------------------------------------------------------------------
// Certificates

// The SM2-or-RSA decision on a subject public-key information: the algorithm
// as dotted text and the complete DER of its parameters (empty when absent).
// True for SM2_OID and SM2_OID_MISSPELT, and for EC_PUBLIC_KEY_OID whose
// parameters are exactly SM2_CURVE_PARAMETER.
bool is_sm2_public_key(const char* algorithm_oid, const std::uint8_t* parameters,
                       std::size_t parameters_len);
// The same decision on a parsed certificate, or on a certificate's DER as
// the platform's certificate context reads it (false when the platform takes
// no certificate from it).
bool is_sm2_public_key(const X509* cert);
bool is_sm2_public_key_der(const std::uint8_t* cert_der, std::size_t cert_len);

// The certificate's public key as a point of the curve, or nullptr when the
// certificate is not SM2 or its key is no valid point. The caller frees it.
EC_POINT* sm2_public_key_from_cert(const Sm2Curve* curve, const X509* cert);
EC_POINT* sm2_public_key_from_cert_der(const Sm2Curve* curve, const std::uint8_t* cert_der,
                                       std::size_t cert_len);

// ---------------------------------------------------------------------------
// Signatures

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA). Returns 1, or 0 for
// a missing argument, an identity longer than 8191 bytes or infinity.
int sm2_compute_z(const Sm2Curve* curve, const char* id, std::size_t id_len,
                  const EC_POINT* public_point, std::uint8_t out[32]);

// 1 when (r, s) is a valid signature of the 32-byte digest e, else 0.
int sm2_verify(const Sm2Curve* curve, const EC_POINT* public_point, const std::uint8_t e[32],
               const BIGNUM* r, const BIGNUM* s);

// Reads r and s from a signature value: a two-byte SEQUENCE header (30 and a
// one-byte length) followed by two INTEGERs within the input, each read as an
// unsigned big-endian number. Takes the system's 70-byte form and strict DER
// alike. 0 on success, -1 otherwise (r or s missing included).
int sm2_decode_signature(const std::uint8_t* bytes, std::size_t len, BIGNUM* r, BIGNUM* s);

// The system's signature value from a provider's raw r || s: always 70 bytes,
// 30 44 02 20 r 02 20 s, the halves copied as they are (no sign byte, leading
// zeros kept). Refuses (1) unless raw_len is 64. Stores 70 in *out_len; writes
// when out is not null and *out_len was at least 70, else refuses when out is
// not null. 0 on success.
std::uint32_t sm2_encode_signature(const std::uint8_t* raw, std::uint32_t raw_len,
                                   std::uint8_t* out, std::uint32_t* out_len);

// Convenience for verifiers: e = SM3(Z || message) with the default identity,
// the signature decoded with sm2_decode_signature, then sm2_verify.
int sm2_verify_message(const Sm2Curve* curve, const EC_POINT* public_point,
                       const std::uint8_t* message, std::size_t message_len,
                       const std::uint8_t* signature, std::size_t signature_len);

// ---------------------------------------------------------------------------
// Encryption

// One SM2 encryption: new -> start -> update... -> finish -> free.
struct Sm2Encryptor {
  const Sm2Curve* curve;        // borrowed
  std::uint32_t ct;             // next key-derivation block number
  std::uint8_t x2[32];          // shared point [k]P_B
  std::uint8_t y2[32];
  Sm3Context kdf_base;          // has absorbed x2 || y2
  Sm3Context check;             // has absorbed x2 and the plaintext so far
  std::uint8_t block[32];       // current key-stream block
  std::uint32_t pos;            // position in block; 32 = used up
  bool started;
};

Sm2Encryptor* sm2_encryptor_new(const Sm2Curve* curve);
// Draws k, computes C1 = [k]G and the shared point [k]P_B, and prepares the
// key stream. Returns C1 (the caller frees it), or nullptr on failure (the
// recipient point at infinity or not on the curve included).
EC_POINT* sm2_encryptor_start(Sm2Encryptor* enc, const EC_POINT* recipient_point);
// Encrypts buf in place; returns len, or 0 for a null or unstarted state, a
// null buffer or a negative length.
int sm2_encryptor_update(Sm2Encryptor* enc, std::uint8_t* buf, int len);
// Writes C3 = SM3(x2 || M || y2) and returns 32 (0 for a null or unstarted
// state). The encryptor is used up afterwards.
int sm2_encryptor_finish(Sm2Encryptor* enc, std::uint8_t c3[32]);
void sm2_encryptor_free(Sm2Encryptor* enc);  // wipes the state

struct Sm2EncryptorDeleter {
  void operator()(Sm2Encryptor* e) const { sm2_encryptor_free(e); }
};
using Sm2EncryptorPtr = std::unique_ptr<Sm2Encryptor, Sm2EncryptorDeleter>;

// SEQUENCE { INTEGER x1, INTEGER y1, OCTET STRING C3, OCTET STRING C2 } in
// DER, each coordinate a minimal positive INTEGER. *out_len receives the
// encoding's length; the encoding is written when out is not null. Returns 0;
// 1 when c1 is unusable, or out is not null and *out_len is too small (the
// needed size is stored all the same).
int sm2_encode_ciphertext(const Sm2Curve* curve, const EC_POINT* c1, const std::uint8_t* c2,
                          std::size_t c2_len, const std::uint8_t* c3, std::size_t c3_len,
                          std::uint8_t* out, std::size_t* out_len);

// Convenience: a whole SM2 encryption of plaintext to the recipient, the DER
// encoding above into *out (left as it was on failure).
bool sm2_encrypt(const Sm2Curve* curve, const EC_POINT* recipient_point,
                 const std::uint8_t* plaintext, std::size_t len, ByteBuffer* out);

// Byte layouts of SM2 ciphertext that service providers decrypt.
enum class Sm2CipherLayout {
  C1C3C2,  // x || y || C3 || C2
  C1C2C3,  // x || y || C2 || C3
};

// Turns the DER ciphertext (either INTEGER form: with or without a sign byte)
// into a provider's layout, x and y as 32 bytes each. Refuses (1) unless the
// input is one SEQUENCE of INTEGER, INTEGER, OCTET STRING C3 of 32 bytes and
// OCTET STRING C2 ending exactly with its content, with coordinates of at
// most 32 significant bytes. Stores len(C2) + 96 in *out_len; writes when out
// is not null and *out_len was large enough, refuses when it was too small.
// A malformed element is also recorded in the library's error queue under
// the SM2 module. 0 on success.
std::uint32_t sm2_convert_ciphertext(const std::uint8_t* der, std::uint32_t der_len,
                                     Sm2CipherLayout layout, std::uint8_t* out,
                                     std::uint32_t* out_len);

// ---------------------------------------------------------------------------
// Private-key blob of the maker's service provider. Integers little-endian,
// coordinates and key big-endian.

inline constexpr std::uint32_t SM2_ALG_SIGNATURE = 0x3401;
inline constexpr std::uint32_t SM2_ALG_EXCHANGE = 0xB401;

struct Sm2PrivateKeyBlob {
  std::uint8_t type;              // 7, private-key blob
  std::uint8_t version;           // 2
  std::uint16_t reserved;         // 0
  std::uint32_t header_alg_id;
  std::uint32_t public_alg_id;
  std::uint32_t public_bits;
  std::uint8_t x[32];
  std::uint8_t y[32];
  std::uint32_t private_alg_id;
  std::uint32_t private_bits;     // 256
  std::uint8_t d[32];
};
static_assert(sizeof(Sm2PrivateKeyBlob) == 120, "the blob is exactly 120 bytes");

// A new SM2 key (group SM2, public point and private key) from a blob; nullptr
// when the point is not on the curve, d is not in [1, n-1] or does not belong
// to the point.
EVP_PKEY* sm2_key_from_blob(const Sm2PrivateKeyBlob* blob);
// Fills offsets 8..119 from an SM2 key (the caller fills 0..7 and 12):
// algorithm identifiers SM2_ALG_SIGNATURE for key_spec 2, else
// SM2_ALG_EXCHANGE; d as 32 bytes. False when the key has no private or
// public part, is not on the SM2 curve, or d does not fit 32 bytes.
bool sm2_blob_from_key(const EVP_PKEY* key, int key_spec, Sm2PrivateKeyBlob* blob);
// Overwrites a blob that held a private key.
void sm2_blob_wipe(Sm2PrivateKeyBlob* blob);

// ---------------------------------------------------------------------------
// Helpers for other parts of the system

// Fills buf from the library's generator, which is reseeded from the system
// (with a fixed 8-character string as additional input) before each draw.
bool random_bytes(std::uint8_t* buf, std::size_t len);
// Reverses a byte string in place.
void reverse_bytes(std::uint8_t* buf, std::size_t len);
