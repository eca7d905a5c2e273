// libFuzzer target: the run-time chosen code paths of the national
// algorithms against each other and against OpenSSL. The first input byte
// picks what the rest is fed to:
//   SM4     16 key bytes, then whole blocks: ECB both ways on every vector
//           variant the processor has against the portable one, and CBC
//           decryption in uneven pieces against ECB plus the chaining XOR
//   SM3     the rest cut into up to 20 messages: each message on every
//           variant the processor has, one-shot and through sm3_update in
//           pieces whose sizes come from the data, and the multi-message
//           entry point of every variant, against the portable one-shot
//           digest; the portable digest against OpenSSL's
//   field   two 32-byte values: multiplication, squaring, addition and
//           subtraction of this process's SM2 field code against OpenSSL's
//           modular arithmetic (values at or above p are refused by both)
//   scalar  a 32-byte scalar: [k]G by the fixed-base and the variable-base
//           multiplication and by the verification's double multiplication,
//           against OpenSSL's point multiplication
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "sm/sm2_field.h"
#include "sm/sm3.h"
#include "sm/sm3_variant.h"
#include "sm/sm4.h"
#include "sm/sm4_variant.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool ok, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at %s:%u\n", file, line);
  std::abort();
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// ---- SM4 -------------------------------------------------------------------------

void fuzz_sm4(const std::uint8_t* data, std::size_t size) {
  if (size < 16) return;
  const std::uint8_t* key = data;
  const Bytes plain(data + 16, data + 16 + (size - 16) / 16 * 16);
  std::size_t n = 0;
  const Sm4Variant* const* variants = sm4_variants(&n);
  Sm4Key reference;
  sm4_set_key_with(*variants[0], &reference, key);
  Bytes expected(plain.size()), back(plain.size());
  sm4_crypt_with(*variants[0], &reference, false, plain.data(), std::int64_t(plain.size()), expected.data());
  for (std::size_t i = 1; i < n; ++i) {
    if (!sm4_variant_usable(*variants[i])) continue;
    Sm4Key ks;
    sm4_set_key_with(*variants[i], &ks, key);
    check(std::memcmp(ks.rk, reference.rk, sizeof ks.rk) == 0);
    Bytes out(plain.size());
    sm4_crypt_with(*variants[i], &ks, false, plain.data(), std::int64_t(plain.size()), out.data());
    check(out == expected);
    sm4_crypt_with(*variants[i], &ks, true, out.data(), std::int64_t(out.size()), out.data());
    check(out == plain);
  }
  // CBC decryption of the plaintext taken as ciphertext, with the key bytes
  // as IV, in pieces whose sizes come from the data.
  sm4_crypt_with(*variants[0], &reference, true, plain.data(), std::int64_t(plain.size()), back.data());
  Bytes cbc(plain.size());
  std::uint8_t iv[16];
  std::memcpy(iv, key, 16);
  for (std::size_t done = 0; done < plain.size();) {
    std::size_t piece = 16 * (1 + plain[done] % 80);
    if (piece > plain.size() - done) piece = plain.size() - done;
    sm4_cbc_decrypt(&reference, iv, plain.data() + done, std::int64_t(piece), cbc.data() + done);
    done += piece;
  }
  for (std::size_t i = 0; i < plain.size(); ++i)
    check(cbc[i] == std::uint8_t(back[i] ^ (i < 16 ? key[i] : plain[i - 16])));
}

// ---- SM3 -------------------------------------------------------------------------

void fuzz_sm3(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  std::vector<const void*> ptrs;
  std::vector<std::size_t> lens;
  std::size_t at = 0;
  while (at < size && ptrs.size() < 20) {
    const std::size_t want = std::size_t(data[at]) * 3;
    ++at;
    const std::size_t len = want < size - at ? want : size - at;
    ptrs.push_back(len == 0 ? nullptr : data + at);
    lens.push_back(len);
    at += len;
  }
  std::size_t n = 0;
  const Sm3Variant* const* variants = sm3_variants(&n);
  std::vector<std::uint8_t> one(32 * ptrs.size());
  for (std::size_t i = 0; i < ptrs.size(); ++i)
    sm3_digest_with(*variants[0], ptrs[i], lens[i], one.data() + 32 * i);
  for (std::size_t v = 0; v < n; ++v) {
    if (!sm3_variant_usable(*variants[v])) continue;
    for (std::size_t i = 0; i < ptrs.size(); ++i) {
      std::uint8_t own[32];
      sm3_digest_with(*variants[v], ptrs[i], lens[i], own);
      check(std::memcmp(own, one.data() + 32 * i, 32) == 0);
    }
    std::vector<std::uint8_t> many(32 * ptrs.size() + 1, 0xA5);
    sm3_digest_many_with(*variants[v], ptrs.data(), lens.data(), ptrs.size(),
                         reinterpret_cast<std::uint8_t(*)[32]>(many.data()));
    check(std::memcmp(many.data(), one.data(), one.size()) == 0);
    check(many.back() == 0xA5);
  }
  // The streaming interface on this process's variant: all messages as one
  // stream, absorbed in their own pieces, against the one-shot digest of it.
  {
    Sm3Context ctx;
    sm3_init(&ctx);
    for (std::size_t i = 0; i < ptrs.size(); ++i)
      if (lens[i] != 0) sm3_update(&ctx, ptrs[i], std::uint32_t(lens[i]));
    std::uint8_t streamed[32], whole[32];
    sm3_final(streamed, &ctx);
    std::size_t total = 0;
    for (std::size_t l : lens) total += l;
    Bytes joined;
    for (std::size_t i = 0; i < ptrs.size(); ++i)
      if (lens[i] != 0) {
        const auto* p = static_cast<const std::uint8_t*>(ptrs[i]);
        joined.insert(joined.end(), p, p + lens[i]);
      }
    check(joined.size() == total);
    sm3_digest_with(*variants[0], joined.data(), joined.size(), whole);
    check(std::memcmp(streamed, whole, 32) == 0);
  }
  {
    std::uint8_t theirs[32];
    unsigned int len = 0;
    check(EVP_Digest(lens[0] ? ptrs[0] : "", lens[0], theirs, &len, EVP_sm3(), nullptr) == 1);
    check(std::memcmp(theirs, one.data(), 32) == 0);
  }
}

// ---- SM2 field and scalars -------------------------------------------------------

const BIGNUM* prime() {
  static BIGNUM* p = [] {
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF");
    return b;
  }();
  return p;
}

void fuzz_field(const std::uint8_t* data, std::size_t size) {
  if (size < 64) return;
  Sm2Fe a, b;
  const bool a_ok = sm2_fe_from_bytes(&a, data);
  const bool b_ok = sm2_fe_from_bytes(&b, data + 32);
  Bn x(BN_bin2bn(data, 32, nullptr)), y(BN_bin2bn(data + 32, 32, nullptr)), z(BN_new());
  check(x && y && z);
  check(a_ok == (BN_cmp(x.get(), prime()) < 0));
  check(b_ok == (BN_cmp(y.get(), prime()) < 0));
  if (!a_ok || !b_ok) return;
  BN_CTX* ctx = BN_CTX_new();
  check(ctx != nullptr);
  auto same = [&](const Sm2Fe& ours, const BIGNUM* theirs) {
    std::uint8_t o[32], t[32];
    sm2_fe_to_bytes(o, &ours);
    check(BN_bn2binpad(theirs, t, 32) == 32);
    check(std::memcmp(o, t, 32) == 0);
  };
  Sm2Fe r;
  sm2_fe_mul(&r, &a, &b);
  check(BN_mod_mul(z.get(), x.get(), y.get(), prime(), ctx) == 1);
  same(r, z.get());
  sm2_fe_sqr(&r, &a);
  check(BN_mod_sqr(z.get(), x.get(), prime(), ctx) == 1);
  same(r, z.get());
  sm2_fe_add(&r, &a, &b);
  check(BN_mod_add(z.get(), x.get(), y.get(), prime(), ctx) == 1);
  same(r, z.get());
  sm2_fe_sub(&r, &a, &b);
  check(BN_mod_sub(z.get(), x.get(), y.get(), prime(), ctx) == 1);
  same(r, z.get());
  BN_CTX_free(ctx);
}

void fuzz_scalar(const std::uint8_t* data, std::size_t size) {
  if (size < 32) return;
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT* point = EC_POINT_new(group);
  BN_CTX* ctx = BN_CTX_new();
  Bn k(BN_bin2bn(data, 32, nullptr)), x(BN_new()), y(BN_new());
  check(group && point && ctx && k && x && y);
  check(EC_POINT_mul(group, point, k.get(), nullptr, nullptr, ctx) == 1);
  std::uint8_t tx[32] = {}, ty[32] = {};
  const bool finite = EC_POINT_is_at_infinity(group, point) == 0;
  if (finite) {
    check(EC_POINT_get_affine_coordinates(group, point, x.get(), y.get(), ctx) == 1);
    check(BN_bn2binpad(x.get(), tx, 32) == 32 && BN_bn2binpad(y.get(), ty, 32) == 32);
  }
  Sm2Jacobian g, r;
  sm2_point_generator(&g);
  const std::uint8_t zero[32] = {};
  for (int how = 0; how < 3; ++how) {
    if (how == 0) sm2_scalar_mul_base(&r, data);
    if (how == 1) sm2_scalar_mul(&r, &g, data);
    if (how == 2) sm2_double_mul_vartime(&r, data, &g, zero);
    std::uint8_t ox[32], oy[32];
    check(sm2_point_to_affine_bytes(&r, ox, oy) == finite);
    if (finite) check(std::memcmp(ox, tx, 32) == 0 && std::memcmp(oy, ty, 32) == 0);
  }
  BN_CTX_free(ctx);
  EC_POINT_free(point);
  EC_GROUP_free(group);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 4) {
    case 0: fuzz_sm4(data + 1, size - 1); break;
    case 1: fuzz_sm3(data + 1, size - 1); break;
    case 2: fuzz_field(data + 1, size - 1); break;
    default: fuzz_scalar(data + 1, size - 1); break;
  }
  return 0;
}
