/*
 * Hashes messages with the one-call function and with init, update and final, and compares the
 * digests with fixed values or with OpenSSL's SM3. Two helpers hash the same bytes on each side;
 * the comparison is mostly done on hex strings, so a failure shows both digests. The streaming
 * tests own an Sm3Context, which must pass through sm3_init once and is then fed by updates until
 * final. Other tests look at the context itself: its length counters, and that refused or empty
 * calls leave its bytes alone.
 */
#include "sm/sm3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "sm_test_util.h"

using smtest::Bytes;

namespace {

std::string sm3_hex(const void* data, std::size_t len) {
  std::uint8_t out[32];
  sm3_digest(data, len, out);
  return smtest::to_hex(out, 32);
}

// The checks here are EXPECT, not ASSERT, because a fatal assertion returns without a value and so
// only compiles in a void function.
Bytes openssl_sm3(const Bytes& data) {
  smtest::MdCtx ctx(EVP_MD_CTX_new());
  std::uint8_t out[32];
  unsigned int len = 0;
  EXPECT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx.get(), data.data(), data.size()), 1);
  EXPECT_EQ(EVP_DigestFinal_ex(ctx.get(), out, &len), 1);
  return Bytes(out, out + len);
}

Bytes ours(const Bytes& data) {
  Bytes out(32);
  // An empty vector may hand over a null pointer. The one-call function takes that as the empty
  // message, whereas sm3_update refuses it.
  sm3_digest(data.data(), data.size(), out.data());
  return out;
}

// The published examples of the standard and the digest of the empty string.
struct Vector {
  std::string message;
  const char* digest;
};
// Later tests pick entries by index: 0 must stay "abc" and 2 the empty message. Entry 1 is exactly
// one 64-byte block, so its padding fills a second one.
const Vector kVectors[] = {
    {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
    {std::string(16 * 4, ' ').replace(0, 64,
                                      "abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd"),
     "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
    {"", "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
};

}  // namespace

TEST(Sm3, StandardVectorsInOneCallAndByteByByte) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(sm3_hex(v.message.data(), v.message.size()), v.digest) << '"' << v.message << '"';

    Sm3Context ctx;
    ASSERT_EQ(sm3_init(&ctx), 1);
    // One byte per call means a block is complete only after 64 updates. For the empty message the
    // loop does not run and final directly follows init.
    for (char c : v.message) ASSERT_EQ(sm3_update(&ctx, &c, 1), 1);
    std::uint8_t out[32];
    ASSERT_EQ(sm3_final(out, &ctx), 1);
    EXPECT_EQ(smtest::to_hex(out, 32), v.digest) << "byte by byte: " << v.message;
  }
}

TEST(Sm3, AgreesWithOpenSslOnEveryShortLength) {
  smtest::Random rnd(3);
  for (std::size_t len = 0; len <= 300; ++len) {
    const Bytes data = rnd.bytes(len);
    ASSERT_EQ(smtest::to_hex(ours(data)), smtest::to_hex(openssl_sm3(data))) << "length " << len;
  }
}

TEST(Sm3, AgreesWithOpenSslOnLargeInputsFedInRandomPieces) {
  smtest::Random rnd(4);
  for (std::size_t len : {4096u, 65536u + 17, 1000003u}) {
    const Bytes data = rnd.bytes(len);
    const Bytes expected = openssl_sm3(data);
    EXPECT_EQ(smtest::to_hex(ours(data)), smtest::to_hex(expected)) << len;

    Sm3Context ctx;
    sm3_init(&ctx);
    for (std::size_t done = 0; done < len;) {
      // The cap keeps the last piece inside the buffer. A piece of 0 would be harmless: done stays
      // put and the loop draws again.
      const std::size_t piece = std::min(len - done, rnd.below(200));
      ASSERT_EQ(sm3_update(&ctx, data.data() + done, std::uint32_t(piece)), 1);
      done += piece;
    }
    Bytes out(32);
    sm3_final(out.data(), &ctx);
    EXPECT_EQ(smtest::to_hex(out), smtest::to_hex(expected)) << "pieces, " << len;
  }
}

// 55 bytes leave room for the length in the last block; 56..64 need another.
TEST(Sm3, PaddingBoundariesAndEverySplitPoint) {
  smtest::Random rnd(5);
  // 119 and 120 repeat the 55/56 boundary one block later: 64 + 55 still ends in the second block,
  // 64 + 56 needs a third.
  for (std::size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u}) {
    const Bytes data = rnd.bytes(len);
    const std::string expected = smtest::to_hex(openssl_sm3(data));
    for (std::size_t split = 0; split <= len; ++split) {
      Sm3Context ctx;
      sm3_init(&ctx);
      sm3_update(&ctx, data.data(), std::uint32_t(split));
      sm3_update(&ctx, data.data() + split, std::uint32_t(len - split));
      std::uint8_t out[32];
      sm3_final(out, &ctx);
      ASSERT_EQ(smtest::to_hex(out, 32), expected) << len << " split at " << split;
    }
  }
}

TEST(Sm3, ContextIsReadyForTheNextMessageAfterFinal) {
  Sm3Context ctx;
  sm3_init(&ctx);
  std::uint8_t out[32];
  sm3_update(&ctx, "some earlier message", 20);
  sm3_final(out, &ctx);
  // There is no sm3_init in between, so final itself has to restore the start state.
  sm3_update(&ctx, "abc", 3);
  sm3_final(out, &ctx);
  EXPECT_EQ(smtest::to_hex(out, 32), kVectors[0].digest);
  // Nothing at all after a final: the empty digest.
  sm3_final(out, &ctx);
  EXPECT_EQ(smtest::to_hex(out, 32), kVectors[2].digest);
}

TEST(Sm3, TotalLengthCarriesIntoTheHighWord) {
  Sm3Context ctx;
  sm3_init(&ctx);
  // Setting the counter by hand avoids hashing 4 GB. It counts bytes: 0xFFFFFFF0 + 32 =
  // 0x100000010, which leaves 0x10 in the low word and carries 1 into the high one.
  ctx.total_low = 0xFFFFFFF0u;
  std::uint8_t block[32] = {};
  sm3_update(&ctx, block, 32);
  EXPECT_EQ(ctx.total_low, 0x10u);
  EXPECT_EQ(ctx.total_high, 1u);
}

TEST(Sm3, MissingArgumentsAndEmptyUpdates) {
  Sm3Context ctx;
  std::uint8_t out[32] = {};
  EXPECT_EQ(sm3_init(nullptr), 0);
  EXPECT_EQ(sm3_final(out, nullptr), 0);
  ASSERT_EQ(sm3_init(&ctx), 1);
  EXPECT_EQ(sm3_update(nullptr, "a", 1), 0);
  // A null data pointer fails even for length 0.
  EXPECT_EQ(sm3_update(&ctx, nullptr, 0), 0);
  EXPECT_EQ(sm3_update(&ctx, nullptr, 5), 0);
  sm3_update(&ctx, "ab", 2);
  Sm3Context before;
  // A byte copy also takes over any padding in the struct, so the memcmp calls below cannot differ
  // there.
  std::memcpy(&before, &ctx, sizeof ctx);
  EXPECT_EQ(sm3_update(&ctx, "c", 0), 1);
  EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0) << "a zero-length update touched the context";
  EXPECT_EQ(sm3_final(nullptr, &ctx), 0);
  EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0) << "a failed final touched the context";
  // The refused final must have kept "ab", so this one byte completes "abc".
  sm3_update(&ctx, "c", 1);
  sm3_final(out, &ctx);
  EXPECT_EQ(smtest::to_hex(out, 32), kVectors[0].digest);
}
