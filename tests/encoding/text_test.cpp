/*
 * Checks the conversions between page strings, which are UTF-16 BSTRs, and narrow bytes, in both
 * directions. Expected results are written out as literal bytes or UTF-16 units. An AcpSetting
 * made before a conversion chooses the code page for it and has to stay in scope while the
 * conversion runs; null stands for the default, which the cases show to be GBK. The last test
 * sends text through both directions.
 */
#include "encoding/text.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/encoding/acp_setting.h"

namespace {

// The length goes along with the text, so a U+0000 inside it becomes part of the string instead of
// ending it.
PageString page(const std::u16string& s) {
  return PageString(SysAllocStringLen(s.data(), static_cast<ULONG>(s.size())));
}

std::string bytes_of(const ByteBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.length()); }

std::u16string units_of(BSTR s) { return std::u16string(s, SysStringLen(s)); }

const std::u16string kTitle = u"\u8BC1\u4E66\u52A9\u624B";  // 证书助手
const std::string kGbkTitle = "\xD6\xA4\xCA\xE9\xD6\xFA\xCA\xD6";
const std::string kUtf8Title = "\xE8\xAF\x81\xE4\xB9\xA6\xE5\x8A\xA9\xE6\x89\x8B";

TEST(PageToBytes, AnsiAndUtf8ByCodePage) {
  struct Case {
    const char* acp;
    std::u16string text;
    std::string ansi;
    std::string utf8;
  };
  const Case cases[] = {
      {nullptr, kTitle, kGbkTitle, kUtf8Title},
      {"936", std::u16string(u"a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
      {"65001", kTitle, kUtf8Title, kUtf8Title},
      {"1252", kTitle, "????", kUtf8Title},
      {"1252", u"caf\u00E9", "caf\xE9", "caf\xC3\xA9"},
      {nullptr, u"x\u0E01", "x?", "x\xE0\xB8\x81"},  // Thai is not in GBK
  };
  for (const auto& c : cases) {
    AcpSetting acp(c.acp);
    PageString p = page(c.text);
    ByteBuffer ansi, utf8;
    to_ansi_bytes(p.get(), ansi);
    to_utf8_bytes(p.get(), utf8);
    EXPECT_EQ(bytes_of(ansi), c.ansi) << (c.acp ? c.acp : "default");
    EXPECT_EQ(bytes_of(utf8), c.utf8) << (c.acp ? c.acp : "default");
  }
}

TEST(PageToBytes, NullAndEmptyGiveEmptyBuffers) {
  ByteBuffer out;
  // The buffer starts out filled, so a conversion that returned without touching it would be
  // noticed.
  out.assign("junk", 4);
  to_ansi_bytes(nullptr, out);
  EXPECT_EQ(out.length(), 0u);
  EXPECT_EQ(out.data(), nullptr);
  PageString empty(SysAllocStringLen(u"", 0));
  out.assign("junk", 4);
  to_utf8_bytes(empty.get(), out);
  EXPECT_EQ(out.length(), 0u);
}

TEST(PageToBytes, AnsiStringEndsAtFirstZero) {
  PageString p = page(std::u16string(u"ab\0cd", 5));
  NarrowString s = to_ansi_string(p.get());
  EXPECT_STREQ(s.data(), "ab");
  // Null still gives a string that can be read.
  EXPECT_STREQ(to_ansi_string(nullptr).data(), "");
}

TEST(BytesToPage, NoStringForNullOrZeroLength) {
  EXPECT_EQ(to_page_string(static_cast<const char*>(nullptr), 5), nullptr);
  EXPECT_EQ(to_page_string("abc", 0), nullptr);
  ByteBuffer b;
  b.assign("abc", 3);
  b.resize(0);
  EXPECT_EQ(to_page_string(b.data(), b.length()), nullptr);
}

TEST(BytesToPage, TerminatedAndCounted) {
  // With npos the text runs to its terminating zero, and an empty text gives a real string of
  // length 0. An explicit count of 0 gives null instead.
  PageString empty(to_page_string("", NarrowString::npos));
  ASSERT_FALSE(empty.is_null());
  EXPECT_EQ(empty.length(), 0u);

  PageString abc(to_page_string("abc", NarrowString::npos));
  EXPECT_EQ(units_of(abc.get()), u"abc");
  EXPECT_EQ(abc.get()[3], u'\0');

  // A counted conversion keeps zero bytes as U+0000.
  PageString counted(to_page_string("a\0b", 3));
  EXPECT_EQ(units_of(counted.get()), std::u16string(u"a\0b", 3));
}

TEST(BytesToPage, GbkTextThroughThreadCodePage) {
  {
    AcpSetting acp(nullptr);
    PageString s(to_page_string(kGbkTitle.c_str(), NarrowString::npos));
    EXPECT_EQ(units_of(s.get()), kTitle);
  }
  {
    AcpSetting acp("1252");
    PageString s(to_page_string(kGbkTitle.data(), static_cast<std::uint32_t>(kGbkTitle.size())));
    // Under 1252 each byte is a character of its own, so the eight bytes that were four GBK
    // characters become eight units.
    EXPECT_EQ(units_of(s.get()), u"\u00D6\u00A4\u00CA\u00E9\u00D6\u00FA\u00CA\u00D6");
  }
  {
    AcpSetting acp("65001");
    PageString s(to_page_string(kUtf8Title.c_str(), NarrowString::npos));
    EXPECT_EQ(units_of(s.get()), kTitle);
  }
}

TEST(BytesToPage, RoundTripOfEveryGbkCharacterOfAText) {
  // One setting covers both directions. GBK has all these characters, so none is lost to '?' on
  // the way.
  AcpSetting acp(nullptr);
  // "读取文件失败" and "写入文件失败", the file layer's callers' messages.
  for (const std::u16string text : {u"\u8BFB\u53D6\u6587\u4EF6\u5931\u8D25", u"\u5199\u5165\u6587\u4EF6\u5931\u8D25"}) {
    PageString p = page(text);
    NarrowString ansi = to_ansi_string(p.get());
    PageString back(to_page_string(ansi));
    EXPECT_EQ(units_of(back.get()), text);
  }
}

}  // namespace
