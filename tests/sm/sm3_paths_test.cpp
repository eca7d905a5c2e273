// Every SM3 variant this build carries, on the processors that have it, and
// the multi-message entry point: the standard's vectors, every length around
// the block and padding boundaries, large inputs, against the portable
// variant and OpenSSL.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "sm/sm3.h"
#include "sm/sm3_variant.h"
#include "sm_test_util.h"

using smtest::Bytes;
using smtest::to_hex;

// Test names and messages show a variant by its name.
void PrintTo(const Sm3Variant* v, std::ostream* os) { *os << v->name; }

namespace {

std::vector<const Sm3Variant*> all_variants() {
  std::size_t n = 0;
  const Sm3Variant* const* v = sm3_variants(&n);
  return {v, v + n};
}

std::string openssl_sm3(const Bytes& data) {
  smtest::MdCtx ctx(EVP_MD_CTX_new());
  std::uint8_t out[32];
  unsigned int len = 0;
  EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr);
  EVP_DigestUpdate(ctx.get(), data.data(), data.size());
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  return to_hex(out, len);
}

class Sm3Paths : public ::testing::TestWithParam<const Sm3Variant*> {
 protected:
  void SetUp() override {
    if (!sm3_variant_usable(*GetParam()))
      GTEST_SKIP() << GetParam()->name << " is not available on this processor";
  }
  const Sm3Variant& v() const { return *GetParam(); }
  std::string digest(const Bytes& data) const {
    std::uint8_t out[32];
    sm3_digest_with(v(), data.data(), data.size(), out);
    return to_hex(out, 32);
  }
};

}  // namespace

TEST_P(Sm3Paths, StandardVectors) {
  std::string m;
  for (int i = 0; i < 16; ++i) m += "abcd";
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {m, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
      {"", "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(digest(Bytes(c.message.begin(), c.message.end())), c.digest) << c.message;
}

TEST_P(Sm3Paths, EveryShortLengthAndLargeInputsAgreeWithOpenSsl) {
  smtest::Random rnd(61);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (std::size_t n : {1023u, 1024u, 1025u, 16384u, 65536u + 55}) lengths.push_back(n);
  for (std::size_t n : lengths) {
    const Bytes data = rnd.bytes(n);
    ASSERT_EQ(digest(data), openssl_sm3(data)) << "length " << n;
  }
  // Blocks read from addresses of every alignment within a word and a vector.
  const Bytes buffer = rnd.bytes(4096 + 64);
  for (std::size_t offset : {1u, 2u, 3u, 5u, 17u, 33u}) {
    const Bytes data(buffer.begin() + offset, buffer.begin() + offset + 4096 + 7);
    std::uint8_t out[32];
    sm3_digest_with(v(), buffer.data() + offset, data.size(), out);
    ASSERT_EQ(to_hex(out, 32), openssl_sm3(data)) << "offset " << offset;
  }
}

// Messages of different lengths in one call: lanes finish at different
// blocks, a group may be partly filled, and more messages than lanes come in
// several groups.
TEST_P(Sm3Paths, ManyMessagesAtOnce) {
  smtest::Random rnd(62);
  for (std::size_t count : {0u, 1u, 2u, 7u, 8u, 9u, 16u, 17u, 40u}) {
    std::vector<Bytes> messages;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t n = i % 5 == 0 ? rnd.below(4) : i % 5 == 1 ? 55 + rnd.below(10) : rnd.below(700);
      messages.push_back(rnd.bytes(n));
    }
    std::vector<const void*> data;
    std::vector<std::size_t> len;
    for (const Bytes& m : messages) {
      data.push_back(m.empty() ? nullptr : m.data());
      len.push_back(m.size());
    }
    std::vector<std::uint8_t> out(32 * count + 32, 0xEE);
    auto* digests = reinterpret_cast<std::uint8_t(*)[32]>(out.data());
    sm3_digest_many_with(v(), data.data(), len.data(), count, digests);
    for (std::size_t i = 0; i < count; ++i)
      EXPECT_EQ(to_hex(digests[i], 32), openssl_sm3(messages[i])) << count << " messages, #" << i;
    EXPECT_EQ(Bytes(out.end() - 32, out.end()), Bytes(32, 0xEE)) << "written past the last digest";
  }
}

// The public functions on the variant of this process.
TEST(Sm3Dispatch, PublicEntryPointsUseTheChosenVariant) {
  const Sm3Variant* best = nullptr;
  for (const Sm3Variant* v : all_variants())
    if (sm3_variant_usable(*v)) best = v;
  EXPECT_EQ(&sm3_variant(), best);
  const Bytes a = {'a', 'b', 'c'};
  const void* data[2] = {a.data(), nullptr};
  const std::size_t len[2] = {a.size(), 99};
  std::uint8_t out[2][32];
  sm3_digest_many(data, len, 2, out);
  EXPECT_EQ(to_hex(out[0], 32), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  EXPECT_EQ(to_hex(out[1], 32), "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b");
  // A null pointer is the empty message whatever length comes with it.
  sm3_digest(nullptr, 5, out[0]);
  EXPECT_EQ(to_hex(out[0], 32), "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b");
  sm3_digest_many(nullptr, len, 2, out);  // nothing happens
}

INSTANTIATE_TEST_SUITE_P(Variants, Sm3Paths, ::testing::ValuesIn(all_variants()),
                         [](const auto& info) {
                           std::string n = info.param->name;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });
