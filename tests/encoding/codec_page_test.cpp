// The rules' direct ways (base64 and hex texts written straight into page
// strings, 7-bit page strings decoded where they lie, file texts built in
// their buffer) against the narrow way they stand in for, under each ANSI
// code page the setting can name.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "encoding/codec.h"
#include "encoding/text.h"
#include "platform/codepage.h"
#include "tests/encoding/acp_setting.h"

namespace {

std::string str(const ByteBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.length()); }

// Takes the length from the BSTR itself, so U+0000 inside the text is compared too. A null BSTR
// reads as empty, so a test that cares about the difference has to check for null separately.
std::u16string units(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : std::u16string(); }

PageString page(const std::u16string& s) {
  return PageString(SysAllocStringLen(s.data(), static_cast<ULONG>(s.size())));
}

// nullptr removes the variable, so the default code page is covered as well.
const char* const kSettings[] = {nullptr, "936", "54936", "65001", "1252", "950", "932", "20127", "28591"};

std::vector<std::uint8_t> random_bytes(std::mt19937& gen, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(gen());
  return v;
}

TEST(PageRules, EncodedOutputIsTheNarrowTextReadByTheThreadCodePage) {
  std::mt19937 gen(11);
  for (const char* setting : kSettings) {
    AcpSetting acp(setting);
    // The lengths cover each remainder modulo 3, so base64 ends with no, one or two padding
    // characters: 12 gives none, 13 two and 14 one.
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 11u, 12u, 13u, 14u, 15u, 100u, 1000u}) {
      const auto bytes = random_bytes(gen, n);
      const std::uint32_t len = static_cast<std::uint32_t>(n);
      PageString base64(encode_output(bytes.data(), len, OUTPUT_BASE64));
      PageString narrow_base64(to_page_string(base64_encode(bytes.data(), len)));
      ASSERT_FALSE(base64.is_null());
      EXPECT_EQ(units(base64.get()), units(narrow_base64.get())) << n;
      PageString hex(encode_output(bytes.data(), len, OUTPUT_HEX));
      PageString narrow_hex(to_page_string(hex_encode(bytes.data(), len)));
      ASSERT_FALSE(hex.is_null());
      EXPECT_EQ(units(hex.get()), units(narrow_hex.get())) << n;
      // And they read back.
      EXPECT_EQ(str(decode_input(base64.get(), INPUT_BASE64)), std::string(bytes.begin(), bytes.end()));
      EXPECT_EQ(str(decode_input(hex.get(), INPUT_HEX)), std::string(bytes.begin(), bytes.end()));
    }
  }
}

TEST(PageRules, EncodedInputDecodesAsItsNarrowForm) {
  std::mt19937 gen(12);
  // Mixes encoded text with units whose narrow form depends on the code page. U+8BC1 is two bytes
  // in 936 and three in 65001, so 0a followed by it is four or five characters to the hex decoder,
  // which pairs characters without skipping; a shortcut that counted units instead would pair them
  // differently.
  const std::u16string pieces[] = {u"YWJj", u"QUJD", u"=", u" ", u"\r\n", u"\u8BC1", u"\u00E9", u"0a", u"FF",
                                   std::u16string(1, u'\0'), u"\uFFFD", std::u16string(1, char16_t(0xD800)), u"+/"};
  for (const char* setting : kSettings) {
    AcpSetting acp(setting);
    for (int round = 0; round < 200; ++round) {
      std::u16string text;
      const int parts = static_cast<int>(gen() % 12);
      for (int i = 0; i < parts; ++i) text += pieces[gen() % std::size(pieces)];
      PageString p = page(text);
      const NarrowString narrow = to_ansi_string(p.get());
      // data() is read as a terminated text, so a U+0000 piece ends the expected input, and the
      // direct decoder must stop there too.
      EXPECT_EQ(str(decode_input(p.get(), INPUT_BASE64)), str(base64_decode(narrow.data())));
      EXPECT_EQ(str(decode_input(p.get(), INPUT_HEX)), str(hex_decode(narrow.data())));
    }
  }
}

TEST(PageRules, FileTextsAreTheEncodedTextsWithoutTerminator) {
  std::mt19937 gen(13);
  for (std::size_t n : {0u, 1u, 2u, 3u, 14u, 1000u}) {
    const auto v = random_bytes(gen, n);
    ByteBuffer bytes;
    bytes.assign(v.data(), static_cast<std::uint32_t>(n));
    EXPECT_EQ(str(encode_file_output(bytes, OUTPUT_BASE64)), std::string(base64_encode(bytes).data())) << n;
    EXPECT_EQ(str(encode_file_output(bytes, OUTPUT_HEX)), std::string(hex_encode(bytes).data())) << n;
    // Decoding reads up to a zero byte, with or without a copy of the contents.
    ByteBuffer text = encode_file_output(bytes, OUTPUT_BASE64);
    // QUJD is valid base64 for ABC, so reading past the zero byte can be noticed. It shows for
    // lengths 0 and 3, where no padding has already ended the data.
    text.append("\0QUJD", 5);
    EXPECT_EQ(str(decode_file_input(text, INPUT_BASE64)), str(bytes));
    EXPECT_EQ(str(decode_file_input(std::move(text), INPUT_BASE64)), str(bytes));
    ByteBuffer raw = bytes;
    // The address has to be noted before the move; finding it again in the result proves that the
    // block changed hands.
    const std::uint8_t* block = raw.data();
    ByteBuffer taken = decode_file_input(std::move(raw), FUNCOPT_DEFAULT);
    EXPECT_EQ(str(taken), str(bytes));
    EXPECT_EQ(taken.data(), block);  // handed over, not copied
  }
}

// The code page is read at every call: one thread's texts follow the setting
// from one call to the next.
TEST(PageRules, SettingChangesBetweenCalls) {
  // The same bytes read differently: D6 A4 is one character in 936, two in 1252, and in UTF-8
  // (0x16 << 6) | 0x24 = U+05A4. Returning to 936 at the end catches a conversion kept from an
  // earlier call.
  const std::uint8_t gbk[] = {0xD6, 0xA4, 'a'};
  const struct {
    const char* setting;
    std::u16string raw;
  } steps[] = {{"936", u"\u8BC1a"}, {"1252", u"\u00D6\u00A4a"}, {"65001", u"\u05A4a"}, {"936", u"\u8BC1a"}};
  for (const auto& s : steps) {
    AcpSetting acp(s.setting);
    PageString raw(encode_output(gbk, 3, FUNCOPT_DEFAULT));
    EXPECT_EQ(units(raw.get()), s.raw) << s.setting;
    PageString b64(encode_output(gbk, 3, OUTPUT_BASE64));
    // Base64 output is ASCII, so it comes out the same under each of these settings.
    EXPECT_EQ(units(b64.get()), u"1qRh") << s.setting;
    ByteBuffer back;
    to_ansi_bytes(raw.get(), back);
    PageString again(to_page_string(back.data(), back.length()));
    EXPECT_EQ(units(again.get()), s.raw) << s.setting;
  }
}

}  // namespace
