// UTF-8 <-> UTF-16 of the platform layer, checked against iconv for every
// code point and against a table of ill-formed input.
#include "platform/utf.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <optional>
#include <string>

namespace {

using zenq::utf::kIllFormed;

// iconv's UTF-8 of UTF-16 text (nothing when it refuses).
std::optional<std::string> iconv_utf8(const std::u16string& s) {
  // The byte order is named, so iconv neither expects nor strips a byte-order mark. The loop below
  // writes each unit low byte first to match, whatever the host's own order.
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string in;
  for (char16_t u : s) {
    in += static_cast<char>(u & 0xFF);
    in += static_cast<char>(u >> 8);
  }
  // One unit is two input bytes and at most three of UTF-8, and a pair is four and four, so twice
  // the input is always enough room.
  std::string out(in.size() * 2 + 8, '\0');
  char* ip = in.data();
  char* op = out.data();
  std::size_t il = in.size(), ol = out.size();
  std::size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1)) return std::nullopt;
  // iconv counts ol down as it writes, so what is left of it is the unused tail.
  out.resize(out.size() - ol);
  return out;
}

TEST(Utf, EveryCodePointAgreesWithIconv) {
  std::u16string all;
  // The basic plane is walked value by value; above it every seventh is taken. Seven is coprime to
  // 1024, so each low surrogate and each final UTF-8 byte still turns up.
  for (char32_t c = 1; c <= 0x10FFFF; c += (c < 0x10000 ? 1 : 7)) {
    // A single lone surrogate would make iconv refuse the whole string.
    if (zenq::utf::is_surrogate(c)) continue;
    zenq::utf::append_utf16(all, c);
  }
  auto expected = iconv_utf8(all);
  ASSERT_TRUE(expected);
  EXPECT_EQ(zenq::utf::utf16_to_utf8(all), *expected);
  EXPECT_EQ(zenq::utf::utf16_to_utf8_strict(all), *expected);
  EXPECT_TRUE(zenq::utf::valid_utf8(*expected));
  EXPECT_EQ(zenq::utf::utf8_to_utf16(*expected), all);
  EXPECT_EQ(zenq::utf::utf8_to_utf16_strict(*expected), all);
}

TEST(Utf, IllFormedUtf8BecomesOneReplacementPerByte) {
  struct Case {
    const char* what;
    std::string in;
    std::u16string lenient;
  };
  // Literals are split after an escape where a or b follows, since a hex escape would swallow them
  // as digits.
  const Case cases[] = {
      {"stray continuation", "a\x80" "b", u"a\uFFFDb"},
      {"overlong two bytes", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"overlong four bytes", "\xF0\x80\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lead F5", "\xF5\x80", u"\uFFFD\uFFFD"},
      {"lead FF", "\xFF" "a", u"\uFFFDa"},
      {"cut off at the end", "a\xE4\xB8", u"a\uFFFD\uFFFD"},
      {"cut off by ASCII", "\xE4" "a", u"\uFFFDa"},
      {"four bytes cut off", "\xF0\x9F\x98", u"\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(zenq::utf::valid_utf8(c.in));
    EXPECT_EQ(zenq::utf::utf8_to_utf16(c.in), c.lenient);
    EXPECT_FALSE(zenq::utf::utf8_to_utf16_strict(c.in));
  }
  EXPECT_TRUE(zenq::utf::valid_utf8(""));
  // Empty input succeeds with an empty string, which must stay distinct from the strict form's
  // failure.
  EXPECT_EQ(zenq::utf::utf8_to_utf16_strict(""), u"");
}

TEST(Utf, UnpairedSurrogates) {
  struct Case {
    std::u16string in;
    std::string lenient;
  };
  // In the last case only DBFF is replaced: D800 after it still pairs with DC00 and gives U+10000,
  // F0 90 80 80.
  const Case cases[] = {
      {{u'a', char16_t(0xD800)}, "a\xEF\xBF\xBD"},
      {{char16_t(0xDC00), u'a'}, "\xEF\xBF\xBD" "a"},
      {{char16_t(0xD800), u'a', char16_t(0xDC00)}, "\xEF\xBF\xBD" "a\xEF\xBF\xBD"},
      {{char16_t(0xDBFF), char16_t(0xD800), char16_t(0xDC00)}, "\xEF\xBF\xBD\xF0\x90\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zenq::utf::utf16_to_utf8(c.in), c.lenient);
    EXPECT_FALSE(zenq::utf::utf16_to_utf8_strict(c.in));
  }
  std::size_t i = 0;
  const std::u16string lone{char16_t(0xDC01)};
  // A lone unit comes back as itself, not as kIllFormed, and the index still advances, so a
  // caller's loop ends.
  EXPECT_EQ(zenq::utf::next_utf16(lone, i), 0xDC01u);
  EXPECT_EQ(i, 1u);
}

TEST(Utf, SurrogatesOnTheirOwnOnlyWhenAllowed) {
  const std::string s = "\xED\xA0\x80\xED\xB0\x80";  // D800 DC00, each on its own
  std::size_t i = 0;
  EXPECT_EQ(zenq::utf::next_utf8(s, i), kIllFormed);
  EXPECT_EQ(i, 1u);
  i = 0;
  // Each call takes three bytes, moving i from 0 to 3 to 6; the two halves are not joined into
  // U+10000.
  EXPECT_EQ(zenq::utf::next_utf8(s, i, true), 0xD800u);
  EXPECT_EQ(zenq::utf::next_utf8(s, i, true), 0xDC00u);
  EXPECT_EQ(i, s.size());
  // Overlong forms stay ill-formed either way.
  i = 0;
  // These bytes carry 0x340, which fits in two bytes.
  EXPECT_EQ(zenq::utf::next_utf8("\xE0\x8D\x80", i, true), kIllFormed);
  std::string back;
  zenq::utf::append_utf8(back, 0xD800);
  EXPECT_EQ(back, "\xED\xA0\x80");
}

}  // namespace
