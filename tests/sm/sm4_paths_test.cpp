// Every SM4 variant this build carries, on the processors that have it:
// the standard's vector, every block count across the batch sizes, large
// buffers, in place, key schedules, and CBC, against the portable variant
// and OpenSSL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>

#include "sm/sm4.h"
#include "sm/sm4_variant.h"
#include "sm_test_util.h"

using smtest::Bytes;
using smtest::from_hex;
using smtest::to_hex;

// Test names and messages show a variant by its name.
void PrintTo(const Sm4Variant* v, std::ostream* os) { *os << v->name; }

namespace {

std::vector<const Sm4Variant*> all_variants() {
  std::size_t n = 0;
  const Sm4Variant* const* v = sm4_variants(&n);
  return {v, v + n};
}

class Sm4Paths : public ::testing::TestWithParam<const Sm4Variant*> {
 protected:
  void SetUp() override {
    if (!sm4_variant_usable(*GetParam()))
      GTEST_SKIP() << GetParam()->name << " is not available on this processor";
  }
  const Sm4Variant& v() const { return *GetParam(); }
  const Sm4Variant& portable() const { return *all_variants().front(); }
};

Bytes openssl_ecb(const Bytes& key, const Bytes& in, bool encrypt) {
  smtest::CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(in.size() + 16);
  int n = 0;
  EVP_CipherInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), int(in.size()));
  out.resize(std::size_t(n));
  return out;
}

Bytes openssl_cbc(const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
  smtest::CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(in.size() + 16);
  int n = 0;
  EVP_CipherInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), int(in.size()));
  out.resize(std::size_t(n));
  return out;
}

}  // namespace

TEST_P(Sm4Paths, StandardVectorAndKeySchedule) {
  const Bytes k = from_hex("0123456789abcdeffedcba9876543210");
  Sm4Key ours, reference;
  sm4_set_key_with(v(), &ours, k.data());
  sm4_set_key_with(portable(), &reference, k.data());
  EXPECT_EQ(0, std::memcmp(ours.rk, reference.rk, sizeof ours.rk));
  Bytes out(16), back(16);
  sm4_crypt_with(v(), &ours, false, k.data(), 16, out.data());
  EXPECT_EQ(to_hex(out), "681edf34d206965e86b3e94f536e4246");
  sm4_crypt_with(v(), &ours, true, out.data(), 16, back.data());
  EXPECT_EQ(back, k);
  // The S-box on every byte value, in each byte of the word.
  for (std::uint32_t b = 0; b < 256; ++b) {
    const std::uint32_t word = b | ((b ^ 0x5A) << 8) | ((255 - b) << 16) | ((b * 7 & 255) << 24);
    ASSERT_EQ(v().sub_word(word), portable().sub_word(word)) << b;
  }
}

// 0..80 blocks and the counts around 128 and 256 cross every batch and tail
// size of the vector variants (sets of 8 or 16 blocks, batches of 1, 2, 4
// and 8 sets); then one large uneven buffer.
TEST_P(Sm4Paths, EveryBlockCountAgreesWithOpenSsl) {
  smtest::Random rnd(51);
  std::vector<std::size_t> counts;
  for (std::size_t b = 0; b <= 80; ++b) counts.push_back(b);
  for (std::size_t b : {127u, 128u, 129u, 255u, 256u, 257u, 383u, 4099u}) counts.push_back(b);
  for (std::size_t blocks : counts) {
    const Bytes key = rnd.bytes(16);
    Sm4Key ks;
    sm4_set_key_with(v(), &ks, key.data());
    const Bytes plain = rnd.bytes(16 * blocks);
    const Bytes expected = openssl_ecb(key, plain, true);
    // A sentinel after the output shows that nothing past the blocks is written.
    Bytes out(plain.size() + 16, 0xEE);
    sm4_crypt_with(v(), &ks, false, plain.data(), std::int64_t(plain.size()), out.data());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << blocks;
    EXPECT_EQ(Bytes(out.end() - 16, out.end()), Bytes(16, 0xEE)) << blocks;
    Bytes inplace = plain;
    sm4_crypt_with(v(), &ks, false, inplace.data(), std::int64_t(inplace.size()), inplace.data());
    EXPECT_TRUE(inplace == expected) << blocks << " in place";
    sm4_crypt_with(v(), &ks, true, inplace.data(), std::int64_t(inplace.size()), inplace.data());
    EXPECT_TRUE(inplace == plain) << blocks << " decrypted";
  }
}

// Whole-buffer CBC on the variant chosen for this process, in place and out
// of place, in one call and chained over pieces.
TEST(Sm4Cbc, AgreesWithOpenSslForEveryLengthAndSplit) {
  smtest::Random rnd(52);
  for (std::size_t blocks : {0u, 1u, 2u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u,
                             129u, 1000u}) {
    const Bytes key = rnd.bytes(16), iv = rnd.bytes(16), plain = rnd.bytes(16 * blocks);
    Sm4Key ks;
    sm4_set_key(&ks, key.data());
    const Bytes cipher = openssl_cbc(key, iv, plain, true);
    Bytes out(plain.size()), chain = iv;
    sm4_cbc_encrypt(&ks, chain.data(), plain.data(), std::int64_t(plain.size()), out.data());
    EXPECT_EQ(out, cipher) << blocks;
    if (blocks > 0) {
      EXPECT_EQ(chain, Bytes(cipher.end() - 16, cipher.end())) << blocks;
    }

    Bytes back = cipher;
    chain = iv;
    sm4_cbc_decrypt(&ks, chain.data(), back.data(), std::int64_t(back.size()), back.data());
    EXPECT_EQ(back, plain) << blocks << " in place";

    // Chained over uneven whole-block pieces, out of place.
    back.assign(cipher.size(), 0);
    chain = iv;
    for (std::size_t done = 0; done < cipher.size();) {
      const std::size_t piece = std::min<std::size_t>(16 * (1 + rnd.below(70)), cipher.size() - done);
      sm4_cbc_decrypt(&ks, chain.data(), cipher.data() + done, std::int64_t(piece), back.data() + done);
      done += piece;
    }
    EXPECT_EQ(back, plain) << blocks << " in pieces";
  }
}

// The path chosen for this process is the best one the processor allows, and
// the public block functions use it.
TEST(Sm4Dispatch, ChosenVariantIsTheBestUsableOne) {
  const Sm4Variant* best = nullptr;
  for (const Sm4Variant* v : all_variants())
    if (sm4_variant_usable(*v)) best = v;
  ASSERT_NE(best, nullptr);
  EXPECT_EQ(&sm4_variant(), best);
  EXPECT_STREQ(all_variants().front()->name, "portable");
  EXPECT_TRUE(sm4_variant_usable(*all_variants().front()));
}

INSTANTIATE_TEST_SUITE_P(Variants, Sm4Paths, ::testing::ValuesIn(all_variants()),
                         [](const auto& info) {
                           std::string n = info.param->name;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });
