// The single-byte code pages: every byte stands for a character and comes
// back as the same byte, so binary data carried as ANSI text survives.
#include <gtest/gtest.h>

#include <string>

#include "platform/codepage.h"

namespace {

// Byte b sits at index b, zero included, so conversions of this string must pass the length 256; a
// length of -1 would stop at the zero in front.
std::string all_bytes() {
  std::string bytes(256, '\0');
  for (int b = 0; b < 256; ++b) bytes[static_cast<std::size_t>(b)] = static_cast<char>(b);
  return bytes;
}

TEST(CodePageSingleByte, EveryOfferedPageRoundTripsAllBytes) {
  const std::string bytes = all_bytes();
  int pages = 0;
  for (UINT cp = 1; cp < 65536; ++cp) {
    CPINFO info{};
    // CP_THREAD_ACP stands for whichever page the setting names, so it is not a page of its own to
    // count.
    if (cp == CP_THREAD_ACP || !GetCPInfo(cp, &info) || info.MaxCharSize != 1) continue;
    ++pages;
    WCHAR wide[256];
    ASSERT_EQ(MultiByteToWideChar(cp, 0, bytes.data(), 256, wide, 256), 256) << cp;
    for (int b = 0; b < 256; ++b) EXPECT_NE(wide[b], u'\uFFFD') << "code page " << cp << " byte " << b;
    char back[256];
    // Starts as TRUE so that the check below shows the call itself cleared it.
    BOOL used_default = TRUE;
    ASSERT_EQ(WideCharToMultiByte(cp, 0, wide, 256, back, 256, nullptr, &used_default), 256) << cp;
    EXPECT_FALSE(used_default) << cp;
    EXPECT_EQ(std::string(back, 256), bytes) << "code page " << cp;
  }
  // Without this floor the test would pass with nothing checked if GetCPInfo refused every page.
  EXPECT_GE(pages, 10);  // 1250-1258, Latin-1 and the rest are offered
}

// 0x80 is the contrast: it is defined in 1252 as the euro sign, so it must not become U+0080.
TEST(CodePageSingleByte, UndefinedBytesOf1252AreTheirC1Controls) {
  const struct {
    char byte;
    char16_t wide;
  } cases[] = {{'\x81', u'\u0081'}, {'\x8D', u'\u008D'}, {'\x8F', u'\u008F'},
               {'\x90', u'\u0090'}, {'\x9D', u'\u009D'}, {'\x80', u'\u20AC'}};
  for (const auto& c : cases) {
    WCHAR w = 0;
    ASSERT_EQ(MultiByteToWideChar(1252, 0, &c.byte, 1, &w, 1), 1);
    EXPECT_EQ(w, c.wide) << static_cast<int>(static_cast<unsigned char>(c.byte));
    char b = 0;
    ASSERT_EQ(WideCharToMultiByte(1252, 0, &c.wide, 1, &b, 1, nullptr, nullptr), 1);
    EXPECT_EQ(b, c.byte);
  }
}

TEST(CodePageSingleByte, CharactersOutsideThePageStillBecomeTheDefault) {
  // One default per character: a surrogate pair is one character.
  const std::u16string text = u"a\u4E66\U0001F600b";
  char out[8];
  BOOL used_default = FALSE;
  // Five UTF-16 units go in (a, U+4E66, two surrogates, b) and four bytes come out, because the
  // pair yields a single '?'.
  ASSERT_EQ(WideCharToMultiByte(1252, 0, text.data(), static_cast<int>(text.size()), out, 8, nullptr, &used_default),
            4);
  EXPECT_EQ(std::string(out, 4), "a??b");
  EXPECT_TRUE(used_default);
}

TEST(CodePageSingleByte, CodePageInformation) {
  CPINFO info{};
  ASSERT_TRUE(GetCPInfo(1252, &info));
  EXPECT_EQ(info.MaxCharSize, 1u);
  ASSERT_TRUE(GetCPInfo(936, &info));
  EXPECT_EQ(info.MaxCharSize, 2u);
  ASSERT_TRUE(GetCPInfo(CP_UTF8, &info));
  EXPECT_EQ(info.MaxCharSize, 4u);
  // Cleared first so that the error read below can only come from the refused page.
  SetLastError(0);
  EXPECT_FALSE(GetCPInfo(4242, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
