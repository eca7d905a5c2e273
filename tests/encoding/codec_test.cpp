#include "encoding/codec.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "tests/encoding/acp_setting.h"

namespace {

std::string str(const ByteBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.length()); }

PageString page(const std::u16string& s) {
  return PageString(SysAllocStringLen(s.data(), static_cast<ULONG>(s.size())));
}

std::u16string units(const PageString& p) { return std::u16string(p.get(), p.length()); }

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(gen());
  return v;
}

std::string openssl_encode(const std::vector<std::uint8_t>& v) {
  std::string out(4 * ((v.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), v.data(), static_cast<int>(v.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(Hex, Encode) {
  EXPECT_STREQ(hex_encode("\x00\xAB\xFF", 3).data(), "00abff");
  EXPECT_STREQ(hex_encode("", 0).data(), "");
  EXPECT_STREQ(hex_encode(nullptr, 5).data(), "");
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  NarrowString t = hex_encode(all.data(), 256);
  EXPECT_EQ(t.length(), 512u);
  EXPECT_EQ(std::string(t.data()).substr(0, 8), "00010203");
  EXPECT_EQ(std::string(t.data()).substr(504), "fcfdfeff");
  EXPECT_EQ(str(hex_decode(t.data())), std::string(all.begin(), all.end()));
}

TEST(Hex, DecodeIsLenientByItsFormula) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  const Case cases[] = {
      {"0aFF", "\x0A\xFF"},
      {"0Aff", "\x0A\xFF"},
      {"0aF", "\x0A"},  // odd length: the last character is ignored
      {"", ""},
      {"7", ""},
      {"zz", "\xAA"},                // 'z' has 0x30 set: 0x7A & 0x0F
      {"g0", std::string("\0", 1)},  // 'g' gives 16: 16 * 16 wraps to 0
      {"a b ", "\xA9\xB9"},          // a space gives 9
      {"0a:ff", "\x0A\xAF"},         // separators are characters like any other
  };
  for (const auto& c : cases) EXPECT_EQ(str(hex_decode(c.text)), c.bytes) << c.text;
  EXPECT_EQ(hex_decode(nullptr).length(), 0u);
}

TEST(Base64, EncodeSmall) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="},
      {std::string("\0\0\0", 3), "AAAA"}, {"\xFF\xFF\xFF", "////"}, {"\xFB\xEF\xBE", "++++"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(base64_encode(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size())).data(), c.text);
}

TEST(Base64, EncodeIsOneLineAndAgreesWithOpenSsl) {
  auto hundred = random_bytes(100, 1);
  NarrowString t = base64_encode(hundred.data(), 100);
  EXPECT_EQ(t.length(), 136u);
  EXPECT_EQ(std::string(t.data()).find_first_of("\r\n"), std::string::npos);
  // Every length up to a few rounds of the wide loop, and a large block.
  for (std::size_t n = 0; n <= 64; ++n) {
    auto v = random_bytes(n, static_cast<unsigned>(n));
    EXPECT_EQ(base64_encode(v.data(), static_cast<std::uint32_t>(n)).data(), openssl_encode(v)) << n;
  }
  auto big = random_bytes(1 << 20, 7);
  EXPECT_EQ(base64_encode(big.data(), static_cast<std::uint32_t>(big.size())).data(), openssl_encode(big));
}

TEST(Base64, DecodeRules) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  const Case cases[] = {
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"YQ==YWJj", "a"},  // padding ends the data
      {"YWI=YWJj", "ab"},
      {"YW Jj", "abc"},
      {"YW\r\nJj", "abc"},
      {"\tY\xE4W*J-j.", "abc"},  // anything outside the alphabet is skipped
      {"", ""},
      {"YQ", ""},  // shorter than four characters: nothing
      {"YWJ", ""},
      {"YW=j", "a"},                  // '=' third: one byte
      {"=WJj", "\x01\x62\x63"},       // '=' first is simply 0
      {"Y=Jj", "\x60\x02\x63"},       // and second too
      {"YWJjYQ", "abca"},             // trailing group of two: one byte
      {"YWJjYWI", "abcab"},           // of three: two bytes
      {"YWJjYQ=", "abca"},            // of three ending in '=': one byte
      {"YWJjY", "abc"},               // a single character determines nothing
      {"YWJj\r\nYQ", "abca"},
      {"    ", ""},
      {"====", std::string("\0", 1)},  // '=' third: one zero byte
  };
  for (const auto& c : cases) EXPECT_EQ(str(base64_decode(c.text)), c.bytes) << c.text;
  EXPECT_EQ(base64_decode(nullptr).length(), 0u);
}

TEST(Base64, DecodeSkipsCharactersAnywhereInLongText) {
  // Long runs go through the wide loop; skipped characters at every offset
  // break it up and must not shift or lose a byte.
  auto v = random_bytes(3000, 3);
  std::string text = base64_encode(v.data(), static_cast<std::uint32_t>(v.size())).data();
  const std::string expected(v.begin(), v.end());
  EXPECT_EQ(str(base64_decode(text.c_str())), expected);
  for (std::size_t step : {1u, 3u, 7u, 64u, 76u}) {
    std::string spaced;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i % step == 0) spaced += (i / step) % 2 ? "\r\n" : " ";
      spaced += text[i];
    }
    EXPECT_EQ(str(base64_decode(spaced.c_str())), expected) << step;
  }
  // Padding in the middle of a long text ends the data there.
  std::string cut = text.substr(0, 400) + "YQ==" + text.substr(400);
  EXPECT_EQ(str(base64_decode(cut.c_str())), expected.substr(0, 300) + "a");
}

TEST(Base64, DecodeAgreesWithOpenSsl) {
  for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 47u, 48u, 49u, 1000u, 65537u}) {
    auto v = random_bytes(n, static_cast<unsigned>(n) + 100);
    std::string text = openssl_encode(v);
    std::vector<unsigned char> theirs(text.size());
    int m = EVP_DecodeBlock(theirs.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    ASSERT_GE(m, static_cast<int>(n));
    // OpenSSL counts the padding as zero bytes; the data itself must agree.
    EXPECT_EQ(str(base64_decode(text.c_str())), std::string(theirs.begin(), theirs.begin() + n)) << n;
  }
}

TEST(InputRule, EncodingBitsChooseTheDecoder) {
  AcpSetting acp(nullptr);
  const std::u16string title = u"\u8BC1\u4E66";  // 证书
  struct Case {
    std::u16string text;
    OPTION flags;
    bool honours_utf8;
    std::string bytes;
  };
  const Case cases[] = {
      {u"YWJj", INPUT_BASE64, false, "abc"},
      {u"616263", INPUT_HEX, false, "abc"},
      {u"YWJj", INPUT_BASE64 | INPUT_HEX, false, "abc"},  // base64 wins
      {title, FUNCOPT_DEFAULT, false, "\xD6\xA4\xCA\xE9"},
      {title, PLAINTEXT_UTF8, true, "\xE8\xAF\x81\xE4\xB9\xA6"},
      {title, PLAINTEXT_UTF8, false, "\xD6\xA4\xCA\xE9"},  // argument does not honour it
      {u"YWJj", INPUT_BASE64 | PLAINTEXT_UTF8, true, "abc"},
      {std::u16string(u"YWJj\0YWJj", 9), INPUT_BASE64, false, "abc"},  // U+0000 ends the text
      {u"YW\u8BC1Jj", INPUT_BASE64, false, "abc"},                   // GBK bytes are skipped
      {std::u16string(u"a\0b", 3), FUNCOPT_DEFAULT, false, std::string("a\0b", 3)},
      {u"", INPUT_HEX, false, ""},
  };
  for (const auto& c : cases) {
    PageString p = page(c.text);
    EXPECT_EQ(str(decode_input(p.get(), c.flags, INPUT_BASE64, INPUT_HEX, c.honours_utf8)), c.bytes) << c.flags;
  }
  EXPECT_EQ(str(decode_input(nullptr, INPUT_BASE64)), "");

  // The message of a verification reads bits 4 and 8; 1 and 2 belong to the signature.
  PageString hex = page(u"616263");
  EXPECT_EQ(str(decode_input(hex.get(), MSG_HEX | INPUT_BASE64, MSG_BASE64, MSG_HEX)), "abc");
  EXPECT_EQ(str(decode_input(hex.get(), INPUT_HEX, MSG_BASE64, MSG_HEX)), "616263");
}

TEST(OutputRule, EncodingBitsChooseTheText) {
  AcpSetting acp(nullptr);
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  struct Case {
    OPTION flags;
    std::u16string text;
  };
  const Case cases[] = {
      {OUTPUT_BASE64, u"YWJj"},
      {OUTPUT_HEX, u"616263"},
      {OUTPUT_BASE64 | OUTPUT_HEX, u"YWJj"},
      {FUNCOPT_DEFAULT, u"abc"},
      {INPUT_BASE64 | INPUT_HEX, u"abc"},  // input bits do not touch the output
  };
  for (const auto& c : cases) {
    PageString s(encode_output(abc, 3, c.flags));
    EXPECT_EQ(units(s), c.text) << c.flags;
  }
  // Raw bytes: exactly their length, zero bytes and GBK text included.
  const std::uint8_t raw[] = {0xD6, 0xA4, 0x00, 'x'};
  PageString r(encode_output(raw, 4, FUNCOPT_DEFAULT));
  EXPECT_EQ(units(r), std::u16string(u"\u8BC1\0x", 3));
  // An empty result: no string raw, an empty string encoded.
  ByteBuffer empty;
  EXPECT_EQ(encode_output(empty, FUNCOPT_DEFAULT), nullptr);
  for (OPTION f : {OUTPUT_BASE64, OUTPUT_HEX}) {
    PageString e(encode_output(empty, f));
    ASSERT_FALSE(e.is_null()) << f;
    EXPECT_EQ(e.length(), 0u);
  }
}

TEST(FileRules, ContentsDecodedOrTakenAsTheyAre) {
  ByteBuffer contents;
  contents.append_text("YWJj\r\n");
  EXPECT_EQ(str(decode_file_input(contents, INPUT_BASE64)), "abc");
  EXPECT_EQ(str(decode_file_input(contents, FUNCOPT_DEFAULT)), "YWJj\r\n");
  ByteBuffer hex;
  hex.append_text("6162");
  EXPECT_EQ(str(decode_file_input(hex, MSG_HEX, MSG_BASE64, MSG_HEX)), "ab");
  // A zero byte in the file ends the encoded text.
  ByteBuffer zero;
  zero.assign("YWJj\0YWJj", 9);
  EXPECT_EQ(str(decode_file_input(zero, INPUT_BASE64)), "abc");

  ByteBuffer data;
  data.assign("\x00\xFF", 2);
  EXPECT_EQ(str(encode_file_output(data, OUTPUT_BASE64)), "AP8=");
  EXPECT_EQ(str(encode_file_output(data, OUTPUT_HEX)), "00ff");
  EXPECT_EQ(str(encode_file_output(data, FUNCOPT_DEFAULT)), std::string("\x00\xFF", 2));
}

}  // namespace
