#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/ansi_text.h"

namespace {

// The ANSI code page is read from ZENQ_ACP on every call, so a test can set the
// setting and the very next conversion uses it. The fixture puts the previous
// value back.
class AcpSetting {
 public:
  explicit AcpSetting(const char* value) {
    if (const char* old = std::getenv("ZENQ_ACP")) saved_ = old;
    if (value) setenv("ZENQ_ACP", value, 1);
    else unsetenv("ZENQ_ACP");
  }
  ~AcpSetting() {
    if (saved_) setenv("ZENQ_ACP", saved_->c_str(), 1);
    else unsetenv("ZENQ_ACP");
  }

 private:
  std::optional<std::string> saved_;
};

std::u16string to_wide(UINT cp, const std::string& bytes) {
  int n = MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::u16string out(static_cast<std::size_t>(n), u'\0');
  if (n > 0) {
    EXPECT_EQ(n, MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n));
  }
  return out;
}

std::string to_narrow(UINT cp, const std::u16string& text, BOOL* used_default = nullptr) {
  int n = WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, used_default);
  std::string out(static_cast<std::size_t>(n), '\0');
  if (n > 0) {
    EXPECT_EQ(n, WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                                     used_default));
  }
  return out;
}

// "证书助手" in GBK and as UTF-16.
const std::string kGbkTitle = "\xD6\xA4\xCA\xE9\xD6\xFA\xCA\xD6";
const std::u16string kTitle = u"\u8BC1\u4E66\u52A9\u624B";

TEST(CodePage, AnsiCodePageComesFromTheSetting) {
  struct Case {
    const char* setting;
    UINT expected;
  };
  const Case cases[] = {
      {nullptr, 936}, {"", 936}, {"936", 936}, {"65001", 65001}, {"1252", 1252},
      {"12x", 936},   {"99999", 936}, {"4242", 936},  // malformed or unknown: the default
  };
  for (const auto& c : cases) {
    AcpSetting acp(c.setting);
    EXPECT_EQ(GetACP(), c.expected) << (c.setting ? c.setting : "(unset)");
    EXPECT_EQ(GetThreadACP(), c.expected) << (c.setting ? c.setting : "(unset)");
  }
}

// The narrow services' names, captions and paths: the text up to its
// terminator, from the code page the setting names.
TEST(CodePage, AnsiTextToUtf16) {
  struct Case {
    const char* setting;
    const char* text;
    std::optional<std::u16string> wide;
  };
  const Case cases[] = {
      {nullptr, nullptr, std::nullopt},
      {nullptr, "", u""},
      {nullptr, kGbkTitle.c_str(), kTitle},
      {nullptr, "MY\xD6", u"MY\uFFFD"},  // a lead byte cut off by the terminator
      {"65001", "\xE8\xAF\x81\xE4\xB9\xA6", u"\u8BC1\u4E66"},
      {"1252", "caf\xE9", u"caf\u00E9"},
  };
  for (const auto& c : cases) {
    AcpSetting acp(c.setting);
    EXPECT_EQ(zenq::ansi::to_utf16(c.text), c.wide) << (c.text ? c.text : "(null)");
  }
}

TEST(CodePage, GbkChineseTextBothWays) {
  AcpSetting acp(nullptr);
  EXPECT_EQ(to_wide(CP_ACP, kGbkTitle), kTitle);
  EXPECT_EQ(to_wide(CP_THREAD_ACP, kGbkTitle), kTitle);
  EXPECT_EQ(to_wide(936, kGbkTitle), kTitle);
  EXPECT_EQ(to_narrow(CP_ACP, kTitle), kGbkTitle);
  // 0x80 is the euro sign in code page 936.
  EXPECT_EQ(to_wide(936, "a\x80"
                         "b"),
            u"a\u20ACb");
}

TEST(CodePage, SameGbkBytesReadThroughOtherCodePages) {
  {
    AcpSetting acp("1252");
    EXPECT_EQ(to_wide(CP_ACP, kGbkTitle), u"\u00D6\u00A4\u00CA\u00E9\u00D6\u00FA\u00CA\u00D6");
  }
  {
    // Read as UTF-8, D6 A4 happens to be U+05A4; every later byte is
    // rejected and shows as U+FFFD, none is dropped.
    AcpSetting acp("65001");
    EXPECT_EQ(to_wide(CP_THREAD_ACP, kGbkTitle), u"\u05A4" + std::u16string(6, u'\uFFFD'));
  }
}

TEST(CodePage, MeasureThenConvert) {
  const char* text = "abc";
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, 3, nullptr, 0), 3);
  // -1 includes the terminator.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0), 4);
  WCHAR buf[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, buf, 4), 4);
  EXPECT_EQ(std::u16string(buf, 4), std::u16string(u"abc\0", 4));

  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, buf, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  const WCHAR* wide = u"\u8BC1\u4E66";
  EXPECT_EQ(WideCharToMultiByte(936, 0, wide, -1, nullptr, 0, nullptr, nullptr), 5);
  char out[5];
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(936, 0, wide, -1, out, 4, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(WideCharToMultiByte(936, 0, wide, -1, out, 5, nullptr, nullptr), 5);
  EXPECT_EQ(std::string(out, 5), std::string("\xD6\xA4\xCA\xE9\0", 5));
}

TEST(CodePage, BadArguments) {
  WCHAR w[4];
  char n[4];
  struct Case {
    const char* what;
    int result;
  };
  const Case cases[] = {
      {"empty source", MultiByteToWideChar(CP_ACP, 0, "a", 0, w, 4)},
      {"null source", MultiByteToWideChar(CP_ACP, 0, nullptr, 1, w, 4)},
      {"negative length", MultiByteToWideChar(CP_ACP, 0, "a", -2, w, 4)},
      {"null output with a size", MultiByteToWideChar(CP_ACP, 0, "a", 1, nullptr, 4)},
      {"unknown code page", MultiByteToWideChar(4242, 0, "a", 1, w, 4)},
      {"wide empty source", WideCharToMultiByte(CP_ACP, 0, u"a", 0, n, 4, nullptr, nullptr)},
      {"wide unknown code page", WideCharToMultiByte(4242, 0, u"a", 1, n, 4, nullptr, nullptr)},
      {"utf-8 with a default char", WideCharToMultiByte(CP_UTF8, 0, u"a", 1, n, 4, "?", nullptr)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, 0) << c.what;
}

TEST(CodePage, ZeroUnitsInsideConvertLikeAnyOther) {
  EXPECT_EQ(to_wide(936, std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
  EXPECT_EQ(to_narrow(936, std::u16string(u"a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(to_narrow(CP_UTF8, std::u16string(u"\0", 1)), std::string("\0", 1));
}

TEST(CodePage, UnrepresentableCharactersBecomeTheDefaultCharacter) {
  struct Case {
    UINT cp;
    std::u16string text;
    std::string expected;
    bool used_default;
  };
  const std::vector<Case> cases = {
      {936, u"a\u00E9b", "a\xA8\xA6"
                         "b",
       false},                                            // é exists in GBK
      {936, u"x\u0E01y", "x?y", true},                    // Thai is not in GBK
      {936, u"\U0001D11E", "?", true},                    // a pair is one character: one '?'
      {1252, u"caf\u00E9", "caf\xE9", false},
      {1252, kTitle, "????", true},
      {1252, u"\u20AC", "\x80", false},
      {936, std::u16string(1, char16_t(0xD800)) + u"z", "?z", true},  // lone high surrogate
      {936, u"z" + std::u16string(1, char16_t(0xDC00)), "z?", true},  // lone low surrogate
  };
  for (const auto& c : cases) {
    BOOL used = -1;
    EXPECT_EQ(to_narrow(c.cp, c.text, &used), c.expected) << c.cp;
    EXPECT_EQ(used != 0, c.used_default) << c.cp;
  }
  // A caller's default character stands in instead of '?'.
  char out[8];
  int n = WideCharToMultiByte(1252, 0, u"a\u4E66", 2, out, 8, "#", nullptr);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "a#");
}

TEST(CodePage, Utf8AndSurrogatePairs) {
  const std::u16string clef = u"\U0001D11E";
  ASSERT_EQ(clef.size(), 2u);
  EXPECT_EQ(to_narrow(CP_UTF8, clef), "\xF0\x9D\x84\x9E");
  EXPECT_EQ(to_wide(CP_UTF8, "\xF0\x9D\x84\x9E"), clef);
  EXPECT_EQ(to_narrow(CP_UTF8, kTitle), "\xE8\xAF\x81\xE4\xB9\xA6\xE5\x8A\xA9\xE6\x89\x8B");
  // Unpaired surrogates become U+FFFD in UTF-8.
  EXPECT_EQ(to_narrow(CP_UTF8, std::u16string(1, char16_t(0xDBFF)) + u"a"), "\xEF\xBF\xBD"
                                                                             "a");
  EXPECT_EQ(to_narrow(CP_UTF8, u"a" + std::u16string(1, char16_t(0xD800))), "a\xEF\xBF\xBD");
  // GB18030 reaches beyond the BMP too.
  EXPECT_EQ(to_wide(54936, to_narrow(54936, clef)), clef);
}

TEST(CodePage, InvalidInputBytesAreReplacedNotDropped) {
  struct Case {
    UINT cp;
    std::string bytes;
    std::u16string expected;
  };
  const std::vector<Case> cases = {
      {CP_UTF8, "a\xFF"
                "b",
       u"a\uFFFDb"},
      {CP_UTF8, "a\xE8\xAF", u"a\uFFFD"},             // truncated at the end
      {CP_UTF8, "\xC0\xAF", u"\uFFFD\uFFFD"},         // overlong form
      {CP_UTF8, "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {936, "\xD6", u"\uFFFD"},                       // lead byte without its trail
      {936, "\xFF"
            "a",
       u"\uFFFDa"},
      // The start of a four-byte GB18030 character near the end, followed by
      // bytes that cannot continue it: those bytes are characters of their
      // own, not part of one incomplete character.
      {54936, "\x94\x32"
              "A",
       u"\uFFFD2A"},
      {54936, std::string("\x94\x32\0", 3), std::u16string(u"\uFFFD2\0", 3)},
      // At the end, a tail whose later bytes are all rejected is one
      // incomplete character; a GB18030 form's second byte is a digit of its
      // own, so there the tail is taken byte by byte.
      {CP_UTF8, "x\xF0\x9F\x98", u"x\uFFFD"},
      {54936, "x\x94\x32\x81", u"x\uFFFD2\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_wide(c.cp, c.bytes), c.expected) << c.cp;
}

TEST(CodePage, ZeroTerminatedSourceKeepsItsTerminator) {
  // Whatever precedes it, the terminator of a zero-terminated source is the
  // last unit of the output, so that the output reads as a string.
  for (const char* text : {"\x94\x32", "ab\x81\x30", "\xF0\x9F", "\xD6"}) {
    for (UINT cp : {54936u, 936u, static_cast<UINT>(CP_UTF8)}) {
      const int n = MultiByteToWideChar(cp, 0, text, -1, nullptr, 0);
      ASSERT_GT(n, 0);
      std::u16string out(static_cast<std::size_t>(n), u'x');
      ASSERT_EQ(MultiByteToWideChar(cp, 0, text, -1, out.data(), n), n);
      EXPECT_EQ(out.back(), u'\0') << cp << " " << text;
    }
  }
}

TEST(CodePage, LargeInputCrossesConversionChunks) {
  std::string gbk;
  std::u16string wide;
  for (int i = 0; i < 5000; ++i) {
    gbk += kGbkTitle;
    wide += kTitle;
  }
  EXPECT_EQ(to_wide(936, gbk), wide);
  EXPECT_EQ(to_narrow(936, wide), gbk);
}

}  // namespace
