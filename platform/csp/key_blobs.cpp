// Conversions between the providers' key blobs and the library's keys.
#include "platform/csp/key_blobs.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>

#include "platform/csp/internal.h"

namespace zenq::csp {
namespace {

// Converts RSA and SM2 keys between OpenSSL's EVP_PKEY and the fixed byte layouts of the
// providers' blobs. Builders pull a key's numbers out, refuse those that do not fit the layout,
// and write them at fixed offsets into a zero-filled vector. Readers check the lengths and header
// fields first, then gather the numbers into an OSSL_PARAM array from which EVP_PKEY_fromdata
// makes the key. RSA numbers are stored least significant byte first, but SM2 coordinates and
// private numbers most significant byte first; the 32-bit fields are little-endian in both. No
// state is kept between calls.
constexpr DWORD kRsa1 = 0x31415352;  // "RSA1"
constexpr DWORD kRsa2 = 0x32415352;  // "RSA2"
// The 8-byte header plus magic, bit length and public exponent at 4 bytes each: 8 + 12 = 20. The
// modulus starts right after it.
constexpr std::size_t kRsaHeader = 20;
// Checked before any buffer size is computed from a bit length, so the largest private blob is 20
// + 2*2048 + 5*1024 = 9236 bytes.
constexpr unsigned kMaxRsaBits = 16384;

// BN_clear_free wipes the number before releasing it, since primes and private exponents pass
// through BnPtr as well as public values.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct EcGroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct EcPointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Overwrites four bytes that must already exist; it does not grow the vector. The value 256 is
// written as 00 01 00 00.
void put32(std::vector<BYTE>& out, std::size_t at, DWORD v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<BYTE>(v >> (8 * i));
}
// Each byte is widened to DWORD before its shift; a plain BYTE would be promoted to int, and a top
// byte of 0x80 or more would be shifted into the sign bit.
DWORD get32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}

// Starting from a null pointer makes OpenSSL allocate the number, which the caller then owns. The
// result is null when the key lacks that part, as a public key lacks its private number.
BnPtr get_bn(const EVP_PKEY* key, const char* name) {
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &b) != 1) return nullptr;
  return BnPtr(b);
}

// A number least significant byte first into exactly n bytes.
bool put_le(std::vector<BYTE>& out, std::size_t& at, const BIGNUM* b, std::size_t n) {
  // A number longer than its field is refused, never cut; a shorter one is padded with zeros at
  // its high end, which comes last in this byte order.
  if (!b || static_cast<std::size_t>(BN_num_bytes(b)) > n) return false;
  if (BN_bn2lebinpad(b, out.data() + at, static_cast<int>(n)) != static_cast<int>(n)) return false;
  // The offset moves only on success, so calls chained with && lay the fields back to back and
  // stop at the first that does not fit.
  at += n;
  return true;
}

// Leading zeros in a field, which come last here, simply vanish in the number, so a caller that
// needs an exact bit length has to check it afterwards.
BnPtr get_le(const BYTE* p, std::size_t n) { return BnPtr(BN_lebin2bn(p, static_cast<int>(n), nullptr)); }

// The type and version octets of a key blob's header; false with *error set
// when they are not those of the blob wanted.
bool header_fits(const BYTE* blob, bool want_private, DWORD* error) {
  // Reads the first two octets without a length check and writes through error unconditionally, so
  // callers must first check the length and supply a non-null error.
  BYTE type = want_private ? static_cast<BYTE>(PRIVATEKEYBLOB) : static_cast<BYTE>(PUBLICKEYBLOB);
  if (blob[0] != type) {
    *error = NTE_BAD_TYPE;
    return false;
  }
  if (blob[1] != CUR_BLOB_VERSION) {
    *error = NTE_BAD_VER;
    return false;
  }
  return true;
}

std::unique_ptr<EC_GROUP, EcGroupFree> sm2_group() {
  return std::unique_ptr<EC_GROUP, EcGroupFree>(EC_GROUP_new_by_curve_name(NID_sm2));
}

// x and y of an SM2 key's public point, 32 bytes each.
bool sm2_public_xy(const EVP_PKEY* key, BYTE xy[64]) {
  if (!is_sm2_key(key)) return false;
  // One form octet plus two 32-byte coordinates, the longest encoding of a point on this curve.
  BYTE pub[65];
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len) != 1) return false;
  if (len == 65 && pub[0] == 0x04) {
    std::memcpy(xy, pub + 1, 64);
    return true;
  }
  // A compressed point: decode it on the curve.
  auto group = sm2_group();
  // A failed group lookup leaves pt null, so the one test of pt below covers both failures.
  std::unique_ptr<EC_POINT, EcPointFree> pt(group ? EC_POINT_new(group.get()) : nullptr);
  if (!pt || EC_POINT_oct2point(group.get(), pt.get(), pub, len, nullptr) != 1) return false;
  // The decoded point is written back into pub in the long form, which replaces the compressed
  // input; from here both paths copy the same 64 bytes after the form octet.
  if (EC_POINT_point2oct(group.get(), pt.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, nullptr) != 65)
    return false;
  std::memcpy(xy, pub + 1, 64);
  return true;
}

// An SM2 key of the uncompressed point pub, with the private number d when
// given; null with *error NTE_NO_MEMORY, or refused when the library will
// not take the key.
EVP_PKEY* sm2_key_of(const BYTE pub[65], const BIGNUM* d, DWORD refused, DWORD* error) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, 65) != 1 ||
      (d && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != 1)) {
    *error = NTE_NO_MEMORY;
    return nullptr;
  }
  // The builder may keep only references to the values pushed, so pub and d must stay alive until
  // this call has copied them into the array.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    *error = refused;
    return nullptr;
  }
  // Ownership passes to the caller as a raw pointer.
  return key;
}

// A new SM2 key from d (and the point when given, else d*G). The point must
// be d*G.
EVP_PKEY* sm2_key_from_parts(const BYTE d_be[32], const BYTE* xy, DWORD* error) {
  auto group = sm2_group();
  BnPtr d(BN_bin2bn(d_be, 32, nullptr));
  std::unique_ptr<BN_CTX, BnCtxFree> bn(BN_CTX_new());
  if (!group || !d || !bn) {
    *error = NTE_NO_MEMORY;
    return nullptr;
  }
  // Borrowed from the group, so it must not be freed and is valid only while group lives.
  const BIGNUM* n = EC_GROUP_get0_order(group.get());
  // A private number must lie in 1 to n-1: zero would give the point at infinity, and n or more
  // would repeat the point of a smaller number.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), n) >= 0) {
    *error = NTE_BAD_DATA;
    return nullptr;
  }
  std::unique_ptr<EC_POINT, EcPointFree> pt(EC_POINT_new(group.get()));
  // With no second point and factor, this computes just d*G on the curve's generator.
  if (!pt || EC_POINT_mul(group.get(), pt.get(), d.get(), nullptr, nullptr, bn.get()) != 1) {
    *error = NTE_FAIL;
    return nullptr;
  }
  BYTE pub[65];
  if (EC_POINT_point2oct(group.get(), pt.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, bn.get()) != 65) {
    *error = NTE_FAIL;
    return nullptr;
  }
  // Skips the form octet and compares only the coordinates. A null xy means the blob carried no
  // public part, so there is nothing to compare.
  if (xy && std::memcmp(pub + 1, xy, 64) != 0) {
    *error = NTE_BAD_DATA;  // the public part belongs to another key
    return nullptr;
  }
  return sm2_key_of(pub, d.get(), NTE_BAD_DATA, error);
}

// Rebuilds the uncompressed encoding from bare coordinates. Decoding it serves only as a check
// that the point lies on the curve; the key itself is made from the bytes in pub.
EVP_PKEY* sm2_public_from_xy(const BYTE xy[64], DWORD* error) {
  BYTE pub[65];
  pub[0] = 0x04;
  std::memcpy(pub + 1, xy, 64);
  auto group = sm2_group();
  std::unique_ptr<EC_POINT, EcPointFree> pt(group ? EC_POINT_new(group.get()) : nullptr);
  if (!pt || EC_POINT_oct2point(group.get(), pt.get(), pub, sizeof pub, nullptr) != 1) {
    *error = NTE_BAD_PUBLIC_KEY;
    return nullptr;
  }
  return sm2_key_of(pub, nullptr, NTE_BAD_PUBLIC_KEY, error);
}

// Writes d most significant byte first, padded with zeros on the left to 32 bytes, as the SM2
// blobs store it. False when the key has no private number or it does not fit.
bool sm2_private_d(const EVP_PKEY* key, BYTE d[32]) {
  auto priv = get_bn(key, OSSL_PKEY_PARAM_PRIV_KEY);
  return priv && BN_bn2binpad(priv.get(), d, 32) == 32;
}

}  // namespace

std::vector<BYTE> rsa_public_blob(const EVP_PKEY* key, ALG_ID alg) {
  if (!is_rsa_key(key)) return {};
  auto n = get_bn(key, OSSL_PKEY_PARAM_RSA_N);
  auto e = get_bn(key, OSSL_PKEY_PARAM_RSA_E);
  // The exponent field has 4 bytes, so a wider exponent cannot be stored; this check also keeps
  // BN_get_word below from overflowing.
  if (!n || !e || BN_num_bits(e.get()) > 32) return {};
  unsigned bits = static_cast<unsigned>(BN_num_bits(n.get()));
  // The layout counts in bits/8 and bits/16 bytes, so both must divide evenly: 2048 gives 256 and
  // 128, while 2040 would need 127.5 and is refused.
  if (bits == 0 || bits % 16 != 0 || bits > kMaxRsaBits) return {};
  // The vector starts zeroed, which also fills the two reserved octets at 2 and 3. A 2048-bit key
  // gives 20 + 256 = 276 bytes.
  std::vector<BYTE> out(kRsaHeader + bits / 8);
  out[0] = static_cast<BYTE>(PUBLICKEYBLOB);
  out[1] = CUR_BLOB_VERSION;
  put32(out, 4, alg);
  put32(out, 8, kRsa1);
  put32(out, 12, bits);
  put32(out, 16, static_cast<DWORD>(BN_get_word(e.get())));
  std::size_t at = kRsaHeader;
  if (!put_le(out, at, n.get(), bits / 8)) return {};
  return out;
}

std::vector<BYTE> rsa_private_blob(const EVP_PKEY* key, ALG_ID alg) {
  if (!is_rsa_key(key)) return {};
  auto n = get_bn(key, OSSL_PKEY_PARAM_RSA_N);
  auto e = get_bn(key, OSSL_PKEY_PARAM_RSA_E);
  auto d = get_bn(key, OSSL_PKEY_PARAM_RSA_D);
  auto p = get_bn(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
  auto q = get_bn(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
  auto dp = get_bn(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  auto dq = get_bn(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  auto qinv = get_bn(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  // All eight numbers are required; a public key, or a private key without its CRT values, gives
  // an empty vector.
  if (!n || !e || !d || !p || !q || !dp || !dq || !qinv || BN_num_bits(e.get()) > 32) return {};
  unsigned bits = static_cast<unsigned>(BN_num_bits(n.get()));
  if (bits == 0 || bits % 16 != 0 || bits > kMaxRsaBits) return {};
  std::size_t whole = bits / 8, half = bits / 16;
  // Modulus and private exponent take whole bytes each, the two primes, two exponents and
  // coefficient half each: for 2048 bits 20 + 512 + 640 = 1172.
  std::vector<BYTE> out(kRsaHeader + 2 * whole + 5 * half);
  out[0] = static_cast<BYTE>(PRIVATEKEYBLOB);
  out[1] = CUR_BLOB_VERSION;
  put32(out, 4, alg);
  put32(out, 8, kRsa2);
  put32(out, 12, bits);
  put32(out, 16, static_cast<DWORD>(BN_get_word(e.get())));
  std::size_t at = kRsaHeader;
  // Primes of unequal size do not fit the blob's fields.
  if (!put_le(out, at, n.get(), whole) || !put_le(out, at, p.get(), half) || !put_le(out, at, q.get(), half) ||
      !put_le(out, at, dp.get(), half) || !put_le(out, at, dq.get(), half) || !put_le(out, at, qinv.get(), half) ||
      !put_le(out, at, d.get(), whole)) {
    // Some private fields may already be written when a later one does not fit, so the buffer is
    // wiped before it is dropped.
    OPENSSL_cleanse(out.data(), out.size());
    return {};
  }
  return out;
}

EVP_PKEY* rsa_key_from_blob(const BYTE* blob, std::size_t len, bool want_private, ALG_ID* alg, DWORD* error) {
  DWORD dummy = 0;
  // Lets every failure path below write *error without testing it.
  if (!error) error = &dummy;
  if (!blob || len < kRsaHeader) {
    *error = NTE_BAD_LEN;
    return nullptr;
  }
  if (!header_fits(blob, want_private, error)) return nullptr;
  ALG_ID a = get32(blob + 4);
  if (a != CALG_RSA_KEYX && a != CALG_RSA_SIGN) {
    *error = NTE_BAD_ALGID;
    return nullptr;
  }
  DWORD magic = get32(blob + 8), bits = get32(blob + 12), pubexp = get32(blob + 16);
  if (magic != (want_private ? kRsa2 : kRsa1) || bits == 0 || bits % 16 != 0 || bits > kMaxRsaBits ||
      pubexp == 0) {
    *error = NTE_BAD_DATA;
    return nullptr;
  }
  std::size_t whole = bits / 8, half = bits / 16;
  // Computed from the blob's own bit length, already bounded above. The blob must match it
  // exactly, so trailing bytes are refused too, and the field reads below stay inside the buffer.
  std::size_t need = kRsaHeader + whole + (want_private ? whole + 5 * half : 0);
  if (len != need) {
    *error = NTE_BAD_LEN;
    return nullptr;
  }
  const BYTE* at = blob + kRsaHeader;
  BnPtr n = get_le(at, whole);
  at += whole;
  BnPtr e(BN_new());
  if (!n || !e || BN_set_word(e.get(), pubexp) != 1) {
    *error = NTE_NO_MEMORY;
    return nullptr;
  }
  // The modulus must use its top bit. A field for 2048 bits whose highest byte is zero holds at
  // most 2040 bits and is refused, so an accepted key has the size its header declares.
  if (static_cast<DWORD>(BN_num_bits(n.get())) != bits) {
    *error = NTE_BAD_DATA;  // the modulus is shorter than the blob says
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    *error = NTE_NO_MEMORY;
    return nullptr;
  }
  // Declared outside the branch because the builder may refer to these numbers until
  // OSSL_PARAM_BLD_to_param runs below; inside it they would already be freed.
  BnPtr p, q, dp, dq, qinv, d;
  if (want_private) {
    // The reads must follow the blob's field order, since each one advances the cursor; the
    // private exponent comes last although it is pushed first.
    p = get_le(at, half), at += half;
    q = get_le(at, half), at += half;
    dp = get_le(at, half), at += half;
    dq = get_le(at, half), at += half;
    qinv = get_le(at, half), at += half;
    d = get_le(at, whole);
    if (!p || !q || !dp || !dq || !qinv || !d ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()) != 1) {
      *error = NTE_NO_MEMORY;
      return nullptr;
    }
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, want_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    *error = NTE_BAD_DATA;
    return nullptr;
  }
  // Takes ownership before the consistency check, so a key that fails it is freed on return.
  PkeyPtr owned(key);
  if (want_private) {
    // The parts must make one consistent key.
    PkeyCtxPtr check(EVP_PKEY_CTX_new(key, nullptr));
    if (!check || EVP_PKEY_check(check.get()) != 1) {
      *error = NTE_BAD_DATA;
      return nullptr;
    }
  }
  // Set only once the key is accepted; on failure the caller's value is left alone.
  if (alg) *alg = a;
  return owned.release();
}

std::vector<BYTE> sm2_public_blob(const EVP_PKEY* key, ALG_ID key_alg) {
  BYTE xy[64];
  if (!sm2_public_xy(key, xy)) return {};
  std::vector<BYTE> out(SM2_PUBLIC_BLOB_SIZE);
  out[0] = static_cast<BYTE>(PUBLICKEYBLOB);
  out[1] = CUR_BLOB_VERSION;
  put32(out, 4, key_alg);
  // A public blob has the algorithm twice, in the header and in the public part; both get the same
  // value here, and the reader uses this second one.
  put32(out, 8, key_alg);
  put32(out, 12, 256);
  std::memcpy(out.data() + 16, xy, 64);
  return out;
}

// Offsets run on without gaps: x and y at 16 to 79, the private part's algorithm at 80, its bit
// length at 84 and d at 88 to 119.
std::vector<BYTE> sm2_private_blob(const EVP_PKEY* key, ALG_ID header_alg, ALG_ID key_alg) {
  BYTE xy[64], d[32];
  if (!sm2_public_xy(key, xy) || !sm2_private_d(key, d)) return {};
  std::vector<BYTE> out(SM2_PRIVATE_BLOB_SIZE);
  out[0] = static_cast<BYTE>(PRIVATEKEYBLOB);
  out[1] = CUR_BLOB_VERSION;
  put32(out, 4, header_alg);
  put32(out, 8, key_alg);
  put32(out, 12, 256);
  std::memcpy(out.data() + 16, xy, 64);
  put32(out, 80, key_alg);
  put32(out, 84, 256);
  std::memcpy(out.data() + 88, d, 32);
  OPENSSL_cleanse(d, sizeof d);
  return out;
}

EVP_PKEY* sm2_key_from_blob(const BYTE* blob, std::size_t len, bool want_private, ALG_ID* alg, DWORD* error) {
  DWORD dummy = 0;
  if (!error) error = &dummy;
  // Eight bytes are enough to judge the header, so a short blob of the wrong kind is reported as a
  // wrong type or version, not a wrong length.
  if (!blob || len < 8) {
    *error = NTE_BAD_LEN;
    return nullptr;
  }
  if (!header_fits(blob, want_private, error)) return nullptr;
  if (len != (want_private ? SM2_PRIVATE_BLOB_SIZE : SM2_PUBLIC_BLOB_SIZE)) {
    *error = NTE_BAD_LEN;
    return nullptr;
  }
  // The key's own algorithm is the private part's (the public part's for a
  // public blob); the header's and the public bit length vary between
  // writers and are not relied on.
  ALG_ID a = get32(blob + (want_private ? 80 : 8));
  if (a != CALG_SM2_SIGN && a != CALG_SM2_KEYX) {
    *error = NTE_BAD_ALGID;
    return nullptr;
  }
  EVP_PKEY* key;
  if (want_private) {
    if (get32(blob + 84) != 256) {
      *error = NTE_BAD_DATA;
      return nullptr;
    }
    // Passing x and y makes the helper recompute the point from d and refuse a blob whose two
    // halves do not belong together.
    key = sm2_key_from_parts(blob + 88, blob + 16, error);
  } else {
    key = sm2_public_from_xy(blob + 16, error);
  }
  if (key && alg) *alg = a;
  return key;
}

// This layout has no type or version octets: algorithm at 0, bit length at 4, then the coordinates
// from 8 to 71.
std::vector<BYTE> cidc_public_blob(const EVP_PKEY* key, ALG_ID key_alg) {
  BYTE xy[64];
  if (!sm2_public_xy(key, xy)) return {};
  std::vector<BYTE> out(CIDC_PUBLIC_BLOB_SIZE);
  put32(out, 0, key_alg);
  put32(out, 4, 256);
  std::memcpy(out.data() + 8, xy, 64);
  return out;
}

std::vector<BYTE> cidc_private_blob(const EVP_PKEY* key, ALG_ID key_alg) {
  BYTE d[32];
  // The key type is tested here because, unlike the other SM2 builders, this one never calls
  // sm2_public_xy.
  if (!is_sm2_key(key) || !sm2_private_d(key, d)) return {};
  std::vector<BYTE> out(CIDC_PRIVATE_BLOB_SIZE);
  put32(out, 0, key_alg);
  put32(out, 4, 256);
  std::memcpy(out.data() + 8, d, 32);
  OPENSSL_cleanse(d, sizeof d);
  return out;
}

EVP_PKEY* cidc_key_from_private_blob(const BYTE* blob, std::size_t len, ALG_ID* alg, DWORD* error) {
  DWORD dummy = 0;
  if (!error) error = &dummy;
  if (!blob || len != CIDC_PRIVATE_BLOB_SIZE) {
    *error = NTE_BAD_LEN;
    return nullptr;
  }
  ALG_ID a = get32(blob);
  // Both the token's own algorithm numbers and the platform's SM2 ones are accepted, and the
  // number found is handed back unchanged.
  if (a != CIDC_CALG_SM2_SIGN && a != CIDC_CALG_SM2_KEYX && a != CALG_SM2_SIGN && a != CALG_SM2_KEYX) {
    *error = NTE_BAD_ALGID;
    return nullptr;
  }
  if (get32(blob + 4) != 256) {
    *error = NTE_BAD_DATA;
    return nullptr;
  }
  // The blob has no public part, so null is passed and the point is derived from d alone.
  EVP_PKEY* key = sm2_key_from_parts(blob + 8, nullptr, error);
  if (key && alg) *alg = a;
  return key;
}

}  // namespace zenq::csp
