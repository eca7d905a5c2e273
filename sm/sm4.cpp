// OpenSSL 3 still carries the method-record cipher interface (its engine
// interface rests on it); SM4 is plugged in through it because that path
// keeps the library's own block buffering and PKCS#7 padding, and lets the
// record carry its own numeric identifier.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "sm/sm4.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/objects.h>

#include "sm/sm4_variant.h"
#include "sm/words.h"

namespace {

constexpr std::uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48};

constexpr std::uint32_t kFk[4] = {0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC};

using sm_words::rotl;

constexpr std::uint32_t linear(std::uint32_t b) {
  return b ^ rotl(b, 2) ^ rotl(b, 10) ^ rotl(b, 18) ^ rotl(b, 24);
}

constexpr std::uint32_t linear_key(std::uint32_t b) { return b ^ rotl(b, 13) ^ rotl(b, 23); }

constexpr std::uint32_t sub_bytes(std::uint32_t x) {
  return (std::uint32_t(kSbox[x >> 24]) << 24) | (std::uint32_t(kSbox[(x >> 16) & 0xFF]) << 16) |
         (std::uint32_t(kSbox[(x >> 8) & 0xFF]) << 8) | std::uint32_t(kSbox[x & 0xFF]);
}

// The round transform T = L(S(.)) as four tables, one per input byte: L is
// linear, so T(x) is the XOR of L applied to each substituted byte in place.
struct RoundTables {
  std::uint32_t t[4][256];
  constexpr RoundTables() : t() {
    for (unsigned i = 0; i < 256; ++i) {
      const std::uint32_t s = kSbox[i];
      t[0][i] = linear(s << 24);
      t[1][i] = linear(s << 16);
      t[2][i] = linear(s << 8);
      t[3][i] = linear(s);
    }
  }
};
constexpr RoundTables kT;

using sm_words::load_be32;
using sm_words::store_be32;

inline std::uint32_t round_t(std::uint32_t x) {
  return kT.t[0][x >> 24] ^ kT.t[1][(x >> 16) & 0xFF] ^ kT.t[2][(x >> 8) & 0xFF] ^
         kT.t[3][x & 0xFF];
}

// One round over N independent blocks: a ^= T(b ^ c ^ d ^ k) for each.
template <int N>
inline void round_n(std::uint32_t* a, const std::uint32_t* b, const std::uint32_t* c,
                    const std::uint32_t* d, std::uint32_t k) {
#pragma GCC unroll 16
  for (int i = 0; i < N; ++i) a[i] ^= round_t(b[i] ^ c[i] ^ d[i] ^ k);
}

// N independent blocks in lock step: their rounds have no data dependence on
// each other, so the table loads of one block overlap those of the others.
// Everything is unrolled so that the blocks' words can live in registers.
// rk is in the order the rounds apply it.
template <int N>
inline void crypt_group(const std::uint32_t* rk, const std::uint8_t* in, std::uint8_t* out) {
  std::uint32_t x0[N], x1[N], x2[N], x3[N];
#pragma GCC unroll 16
  for (int i = 0; i < N; ++i) {
    x0[i] = load_be32(in + 16 * i);
    x1[i] = load_be32(in + 16 * i + 4);
    x2[i] = load_be32(in + 16 * i + 8);
    x3[i] = load_be32(in + 16 * i + 12);
  }
#pragma GCC unroll 8
  for (int r = 0; r < 32; r += 4) {
    round_n<N>(x0, x1, x2, x3, rk[r]);
    round_n<N>(x1, x2, x3, x0, rk[r + 1]);
    round_n<N>(x2, x3, x0, x1, rk[r + 2]);
    round_n<N>(x3, x0, x1, x2, rk[r + 3]);
  }
#pragma GCC unroll 16
  for (int i = 0; i < N; ++i) {
    store_be32(out + 16 * i, x3[i]);
    store_be32(out + 16 * i + 4, x2[i]);
    store_be32(out + 16 * i + 8, x1[i]);
    store_be32(out + 16 * i + 12, x0[i]);
  }
}

// The portable bulk ECB: groups of independent blocks first, then the rest
// one by one. Its table lookups are indexed by key and data bytes, so it is
// not constant time; the vector variants are used wherever the processor has
// one.
void portable_crypt(const std::uint32_t rk[32], const std::uint8_t* in, std::size_t blocks,
                    std::uint8_t* out) {
  constexpr std::size_t kGroup = 4;
  for (; blocks >= kGroup; blocks -= kGroup) {
    crypt_group<kGroup>(rk, in, out);
    in += kGroup * SM4_BLOCK_SIZE;
    out += kGroup * SM4_BLOCK_SIZE;
  }
  for (; blocks > 0; --blocks) {
    crypt_group<1>(rk, in, out);
    in += SM4_BLOCK_SIZE;
    out += SM4_BLOCK_SIZE;
  }
}

const Sm4Variant kPortable = {"portable", SmLevel::portable, 0, portable_crypt, sub_bytes};

const Sm4Variant* const kVariants[] = {
    &kPortable,
#if defined(__x86_64__)
    &kSm4AesniAvx2, &kSm4VaesAvx2, &kSm4GfniAvx2, &kSm4GfniAvx512,
#endif
};

}  // namespace

const Sm4Variant* const* sm4_variants(std::size_t* count) {
  *count = sizeof kVariants / sizeof kVariants[0];
  return kVariants;
}

bool sm4_variant_usable(const Sm4Variant& v) { return sm_cpu_allows(v.level, v.features); }

const Sm4Variant& sm4_variant() {
  static const Sm4Variant& chosen = [&]() -> const Sm4Variant& {
    const Sm4Variant* best = &kPortable;
    for (const Sm4Variant* v : kVariants)
      if (sm4_variant_usable(*v)) best = v;
    return *best;
  }();
  return chosen;
}

void sm4_set_key_with(const Sm4Variant& v, Sm4Key* key_schedule, const std::uint8_t* key) {
  std::uint32_t k[4];
  for (int i = 0; i < 4; ++i) k[i] = load_be32(key + 4 * i) ^ kFk[i];
  for (unsigned i = 0; i < 32; ++i) {
    std::uint32_t ck = 0;
    for (unsigned j = 0; j < 4; ++j) ck = (ck << 8) | (((4 * i + j) * 7) & 0xFF);
    const std::uint32_t next =
        k[i % 4] ^ linear_key(v.sub_word(k[(i + 1) % 4] ^ k[(i + 2) % 4] ^ k[(i + 3) % 4] ^ ck));
    k[i % 4] = next;
    key_schedule->rk[i] = next;
  }
  OPENSSL_cleanse(k, sizeof k);
}

void sm4_crypt_with(const Sm4Variant& v, const Sm4Key* key_schedule, bool decrypt,
                    const std::uint8_t* in, std::int64_t len, std::uint8_t* out) {
  if (key_schedule == nullptr || in == nullptr || out == nullptr || len < SM4_BLOCK_SIZE) return;
  const std::size_t blocks = std::size_t(len) / SM4_BLOCK_SIZE;
  if (!decrypt) {
    v.crypt(key_schedule->rk, in, blocks, out);
    return;
  }
  std::uint32_t reversed[32];
  for (int i = 0; i < 32; ++i) reversed[i] = key_schedule->rk[31 - i];
  v.crypt(reversed, in, blocks, out);
  OPENSSL_cleanse(reversed, sizeof reversed);
}

void sm4_set_key(Sm4Key* key_schedule, const std::uint8_t* key) {
  sm4_set_key_with(sm4_variant(), key_schedule, key);
}

void sm4_encrypt_blocks(const Sm4Key* key_schedule, const std::uint8_t* in, std::int64_t len,
                        std::uint8_t* out) {
  sm4_crypt_with(sm4_variant(), key_schedule, false, in, len, out);
}

void sm4_decrypt_blocks(const Sm4Key* key_schedule, const std::uint8_t* in, std::int64_t len,
                        std::uint8_t* out) {
  sm4_crypt_with(sm4_variant(), key_schedule, true, in, len, out);
}

namespace {

void xor_block(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b) {
  for (int i = 0; i < SM4_BLOCK_SIZE; ++i) out[i] = std::uint8_t(a[i] ^ b[i]);
}

}  // namespace

void sm4_cbc_encrypt(const Sm4Key* key_schedule, std::uint8_t iv[16], const std::uint8_t* in,
                     std::int64_t len, std::uint8_t* out) {
  if (key_schedule == nullptr || iv == nullptr || in == nullptr || out == nullptr) return;
  const Sm4Variant& v = sm4_variant();
  for (; len >= SM4_BLOCK_SIZE; len -= SM4_BLOCK_SIZE, in += SM4_BLOCK_SIZE, out += SM4_BLOCK_SIZE) {
    xor_block(iv, iv, in);
    v.crypt(key_schedule->rk, iv, 1, iv);
    std::memcpy(out, iv, SM4_BLOCK_SIZE);
  }
}

void sm4_cbc_decrypt(const Sm4Key* key_schedule, std::uint8_t iv[16], const std::uint8_t* in,
                     std::int64_t len, std::uint8_t* out) {
  if (key_schedule == nullptr || iv == nullptr || in == nullptr || out == nullptr) return;
  // The blocks are deciphered independently a chunk at a time (the vector
  // variants' whole batches), then each is XORed with the ciphertext block
  // before it; the ciphertext is read before its place in out is written,
  // so in may equal out.
  constexpr std::size_t kChunk = 64;
  std::uint8_t plain[kChunk * SM4_BLOCK_SIZE];
  std::uint8_t next_iv[SM4_BLOCK_SIZE];
  while (len >= SM4_BLOCK_SIZE) {
    std::size_t blocks = std::size_t(len) / SM4_BLOCK_SIZE;
    if (blocks > kChunk) blocks = kChunk;
    sm4_decrypt_blocks(key_schedule, in, std::int64_t(blocks * SM4_BLOCK_SIZE), plain);
    for (std::size_t i = 0; i < blocks; ++i) {
      std::memcpy(next_iv, in + SM4_BLOCK_SIZE * i, SM4_BLOCK_SIZE);
      xor_block(out + SM4_BLOCK_SIZE * i, plain + SM4_BLOCK_SIZE * i, iv);
      std::memcpy(iv, next_iv, SM4_BLOCK_SIZE);
    }
    in += blocks * SM4_BLOCK_SIZE;
    out += blocks * SM4_BLOCK_SIZE;
    len -= std::int64_t(blocks * SM4_BLOCK_SIZE);
  }
  OPENSSL_cleanse(plain, sizeof plain);
}

int sm4_cipher_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv,
                    int enc) {
  (void)iv;
  (void)enc;
  auto* schedule = static_cast<Sm4Key*>(EVP_CIPHER_CTX_get_cipher_data(ctx));
  if (schedule == nullptr) return 0;
  // The record declares a variable key length, so a caller may have set
  // another length on the context (the library's PKCS#7 decryption does so
  // to fit a session key of the size it decrypted). SM4 keys are 16 bytes
  // and the schedule reads 16: any other length is refused rather than read
  // past the key the caller holds.
  if (EVP_CIPHER_CTX_get_key_length(ctx) != SM4_KEY_SIZE) return 0;
  // A re-initialisation that changes only the direction keeps the schedule.
  if (key != nullptr) sm4_set_key(schedule, key);
  return 1;
}

int sm4_cipher_do(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in,
                  std::size_t len) {
  const auto* schedule = static_cast<const Sm4Key*>(EVP_CIPHER_CTX_get_cipher_data(ctx));
  if (schedule == nullptr) return 0;
  if (EVP_CIPHER_CTX_is_encrypting(ctx) == 1)
    sm4_encrypt_blocks(schedule, in, std::int64_t(len), out);
  else
    sm4_decrypt_blocks(schedule, in, std::int64_t(len), out);
  return 1;
}

int sm4_cipher_cleanup(EVP_CIPHER_CTX* ctx) {
  void* schedule = EVP_CIPHER_CTX_get_cipher_data(ctx);
  if (schedule != nullptr) OPENSSL_cleanse(schedule, sizeof(Sm4Key));
  return 1;
}

const EVP_CIPHER* GetSm4Cipher() {
  // Built once; the record is constant from then on and lives as long as the
  // process.
  static const EVP_CIPHER* const cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_meth_new(SM4_NID, SM4_BLOCK_SIZE, SM4_KEY_SIZE);
    if (c == nullptr) return static_cast<EVP_CIPHER*>(nullptr);
    if (EVP_CIPHER_meth_set_iv_length(c, 0) != 1 ||
        EVP_CIPHER_meth_set_flags(c, EVP_CIPH_VARIABLE_LENGTH) != 1 ||
        EVP_CIPHER_meth_set_init(c, sm4_cipher_init) != 1 ||
        EVP_CIPHER_meth_set_do_cipher(c, sm4_cipher_do) != 1 ||
        EVP_CIPHER_meth_set_cleanup(c, sm4_cipher_cleanup) != 1 ||
        EVP_CIPHER_meth_set_impl_ctx_size(c, int(sizeof(Sm4Key))) != 1) {
      EVP_CIPHER_meth_free(c);
      return static_cast<EVP_CIPHER*>(nullptr);
    }
    return c;
  }();
  return cipher;
}

namespace {

const ASN1_OBJECT* sm4_object() {
  static const ASN1_OBJECT* const object =
      ASN1_OBJECT_create(SM4_NID, const_cast<unsigned char*>(SM4_OBJECT_CONTENT),
                         int(sizeof SM4_OBJECT_CONTENT), "SMS4", "sms4");
  return object;
}

bool is_sm4_object(const ASN1_OBJECT* object) {
  return OBJ_length(object) == sizeof SM4_OBJECT_CONTENT &&
         std::memcmp(OBJ_get0_data(object), SM4_OBJECT_CONTENT, sizeof SM4_OBJECT_CONTENT) == 0;
}

}  // namespace

ASN1_OBJECT* ObjectForNid(int nid) {
  if (nid == SM4_NID) {
    const ASN1_OBJECT* o = sm4_object();
    return o == nullptr ? nullptr : OBJ_dup(o);
  }
  return OBJ_nid2obj(nid);
}

int NidForObject(const ASN1_OBJECT* object) {
  if (object == nullptr) return NID_undef;
  if (is_sm4_object(object)) return SM4_NID;
  return OBJ_obj2nid(object);
}
