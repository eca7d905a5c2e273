/*
 * Checks that bytes become lower or upper case hexadecimal, and that decoding succeeds only when
 * the text fills the output exactly.
 */
#include "platform/hex.h"

#include <gtest/gtest.h>

namespace {

TEST(Hex, EncodeBothCases) {
  const unsigned char b[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(zenq::hex::encode(b, sizeof b), "000fa5ff");
  EXPECT_EQ(zenq::hex::encode(b, sizeof b, true), "000FA5FF");
  EXPECT_EQ(zenq::hex::encode(b, 0), "");
}

TEST(Hex, DecodeExactTakesOnlyTheWholeLength) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Three output bytes need six digits of either case; spaces, a 0x prefix and the empty text are
  // refused.
  const Case cases[] = {
      {"00fFa5", true}, {"00ffa", false}, {"00ffa55", false}, {"00ffg5", false},
      {"00 ff5", false}, {"", false},      {"0x00ff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned char out[3] = {};
    EXPECT_EQ(zenq::hex::decode_exact(c.text, out, sizeof out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out[0], 0x00);
      EXPECT_EQ(out[1], 0xff);
      EXPECT_EQ(out[2], 0xa5);
    }
  }
}

}  // namespace
