// SM4, the 128-bit block cipher of GB/T 32907, and its place in the
// cryptographic library's cipher machinery: a cipher record with identifier
// 9004 (ECB, PKCS#7 padding done by the library, no IV) and the algorithm
// object "SMS4" whose encoded identifier is the five bytes 53 4D 53 34 00.
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/asn1.h>
#include <openssl/evp.h>

// Numeric identifier of the SM4 cipher record and algorithm object.
inline constexpr int SM4_NID = 9004;
inline constexpr int SM4_BLOCK_SIZE = 16;
inline constexpr int SM4_KEY_SIZE = 16;

// Content of the OBJECT IDENTIFIER that names SM4 in enveloped data: the
// letters SMS4 and a zero byte (not a registered identifier).
inline constexpr std::uint8_t SM4_OBJECT_CONTENT[5] = {0x53, 0x4D, 0x53, 0x34, 0x00};

// Key schedule: encryption uses rk[0..31] in order, decryption in reverse.
struct Sm4Key {
  std::uint32_t rk[32];
};

void sm4_set_key(Sm4Key* key_schedule, const std::uint8_t* key /* 16 bytes */);

// ECB over the whole 16-byte blocks of in[0..len): len / 16 blocks are
// processed (a trailing partial block is left alone); nothing happens for
// len <= 0. in and out are either the same buffer or do not overlap.
void sm4_encrypt_blocks(const Sm4Key* key_schedule, const std::uint8_t* in, std::int64_t len,
                        std::uint8_t* out);
void sm4_decrypt_blocks(const Sm4Key* key_schedule, const std::uint8_t* in, std::int64_t len,
                        std::uint8_t* out);

// CBC over the whole 16-byte blocks of in[0..len) with a 16-byte IV, which
// is left holding the last ciphertext block so that calls chain over a long
// message. Decryption deciphers many blocks at once; encryption is one block
// after another by nature. in and out are either the same buffer or do not
// overlap.
void sm4_cbc_encrypt(const Sm4Key* key_schedule, std::uint8_t iv[16], const std::uint8_t* in,
                     std::int64_t len, std::uint8_t* out);
void sm4_cbc_decrypt(const Sm4Key* key_schedule, std::uint8_t iv[16], const std::uint8_t* in,
                     std::int64_t len, std::uint8_t* out);

// The cipher record's operations. The key schedule lives in the record's
// cipher-data area, which the library allocates, copies with the context,
// wipes and frees.
int sm4_cipher_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv,
                    int enc);
int sm4_cipher_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in,
                  std::size_t len);
int sm4_cipher_cleanup(EVP_CIPHER_CTX* ctx);

// The SM4 cipher record (one process-wide constant instance, never freed).
// Use it with EVP_EncryptInit_ex/EVP_DecryptInit_ex and friends; the library
// pads with PKCS#7 padding on encryption and checks and strips it on
// decryption.
const EVP_CIPHER* GetSm4Cipher();

// SM4_NID gives a new SM4 algorithm object; any other identifier the
// library's own object (nullptr when it has none). The caller owns the result
// and frees it with ASN1_OBJECT_free (a no-op for the library's built-in
// objects), so it can be handed to any set0 function.
ASN1_OBJECT* ObjectForNid(int nid);

// SM4_NID for an object whose encoded identifier is SM4_OBJECT_CONTENT,
// otherwise the library's identifier for the object (NID_undef for nullptr).
int NidForObject(const ASN1_OBJECT* object);
