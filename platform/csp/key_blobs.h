// Key blobs of the service providers and their conversion to and from the
// cryptographic library's keys, for callers that move keys between files and
// containers (PKCS#12, the key commands).
//
// RSA (the RSA providers): every blob starts with an 8-byte header: type
// (PUBLICKEYBLOB 6 / PRIVATEKEYBLOB 7), version 2, two reserved bytes, the
// key algorithm (CALG_RSA_KEYX / CALG_RSA_SIGN) as 4 bytes little-endian.
// Then magic "RSA1" (public) or "RSA2" (private), the modulus length in bits
// and the public exponent, each 4 bytes little-endian; then, every number
// least significant byte first: modulus (bits/8 bytes), and for a private
// blob prime1, prime2, exponent1, exponent2, coefficient (bits/16 bytes
// each) and the private exponent (bits/8 bytes).
//
// SM2 (the maker's provider): the 120-byte private-key blob (type 7,
// version 2, reserved 0, header algorithm, public-part algorithm, public bit
// length, x, y, private-part algorithm, private bit length 256, d; integers
// little-endian, x, y and d 32 bytes big-endian) and the 80-byte public-key
// blob (its first 80 bytes with type 6). The private-part algorithm
// (CALG_SM2_SIGN / CALG_SM2_KEYX) gives the key spec.
//
// SM2 (the token): the 72-byte public-key blob (key algorithm and bit length
// 256, 4 bytes little-endian each, then x and y) and the 40-byte private-key
// import blob (key algorithm, bit length 256, d).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <vector>

#include "platform/csp/csp.h"

namespace zenq::csp {

constexpr std::size_t SM2_PRIVATE_BLOB_SIZE = 120;
constexpr std::size_t SM2_PUBLIC_BLOB_SIZE = 80;
constexpr std::size_t CIDC_PUBLIC_BLOB_SIZE = 72;
constexpr std::size_t CIDC_PRIVATE_BLOB_SIZE = 40;

// Each builder returns an empty vector when the key does not fit the blob.
std::vector<BYTE> rsa_private_blob(const EVP_PKEY* key, ALG_ID alg);
std::vector<BYTE> rsa_public_blob(const EVP_PKEY* key, ALG_ID alg);
std::vector<BYTE> sm2_private_blob(const EVP_PKEY* key, ALG_ID header_alg, ALG_ID key_alg);
std::vector<BYTE> sm2_public_blob(const EVP_PKEY* key, ALG_ID key_alg);
std::vector<BYTE> cidc_public_blob(const EVP_PKEY* key, ALG_ID key_alg);
std::vector<BYTE> cidc_private_blob(const EVP_PKEY* key, ALG_ID key_alg);

// Each reader returns a new key (the caller frees it) and the blob's key
// algorithm in *alg, or null with the reason in *error (NTE_BAD_TYPE,
// NTE_BAD_VER, NTE_BAD_DATA, NTE_BAD_LEN, NTE_BAD_KEY). Private keys are
// checked against their public parts.
EVP_PKEY* rsa_key_from_blob(const BYTE* blob, std::size_t len, bool want_private, ALG_ID* alg, DWORD* error);
EVP_PKEY* sm2_key_from_blob(const BYTE* blob, std::size_t len, bool want_private, ALG_ID* alg, DWORD* error);
EVP_PKEY* cidc_key_from_private_blob(const BYTE* blob, std::size_t len, ALG_ID* alg, DWORD* error);

}  // namespace zenq::csp
