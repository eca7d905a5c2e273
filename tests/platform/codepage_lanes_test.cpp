// The fast lanes of the code-page conversions (the thread's cached
// converters, 7-bit runs copied unit for byte) against the general lane (a
// converter of its own over the whole text), for every code page offered:
// counts, output, the default-character flag and the failures must agree.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/codepage.h"
#include "tests/encoding/acp_setting.h"

namespace {

using zenq::codepage::Lane;

// What a conversion gave: the measured count, the converted units (when the
// measure succeeded), the default-character flag and the last error.
template <class Text>
struct Outcome {
  int measured = 0;
  DWORD error = 0;
  Text text;
  bool used_default = false;
  bool operator==(const Outcome&) const = default;
};

template <class Text>
void PrintTo(const Outcome<Text>& o, std::ostream* os) {
  *os << "count " << o.measured << " error " << o.error << " used " << o.used_default << " units";
  for (auto c : o.text) *os << ' ' << std::hex << static_cast<unsigned>(static_cast<std::make_unsigned_t<decltype(c)>>(c));
}

Outcome<std::u16string> wide(Lane lane, UINT cp, const std::string& bytes, bool terminated = false) {
  Outcome<std::u16string> o;
  const char* src = bytes.empty() && !terminated ? "" : bytes.c_str();
  const int srclen = terminated ? -1 : static_cast<int>(bytes.size());
  SetLastError(0);
  o.measured = zenq::codepage::to_wide(lane, cp, src, srclen, nullptr, 0);
  o.error = GetLastError();
  if (o.measured <= 0) return o;
  o.text.assign(static_cast<std::size_t>(o.measured), u'\x5A5A');
  EXPECT_EQ(zenq::codepage::to_wide(lane, cp, src, srclen, o.text.data(), o.measured), o.measured);
  if (o.measured > 1) {
    // One unit short is refused, whichever lane.
    std::u16string short_of(static_cast<std::size_t>(o.measured - 1), u'\0');
    SetLastError(0);
    EXPECT_EQ(zenq::codepage::to_wide(lane, cp, src, srclen, short_of.data(), o.measured - 1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  }
  return o;
}

// resolved: the page CP_ACP or CP_THREAD_ACP stands for (UTF-8 takes no
// default character).
Outcome<std::string> narrow(Lane lane, UINT cp, const std::u16string& text, const char* default_char = nullptr,
                            UINT resolved = 0) {
  Outcome<std::string> o;
  const bool utf8 = (resolved ? resolved : cp) == CP_UTF8;
  BOOL used = FALSE;
  BOOL* used_ptr = utf8 ? nullptr : &used;
  const char* def = utf8 ? nullptr : default_char;
  const int n = static_cast<int>(text.size());
  SetLastError(0);
  o.measured = zenq::codepage::to_narrow(lane, cp, text.c_str(), n, nullptr, 0, def, used_ptr);
  o.error = GetLastError();
  if (o.measured <= 0) return o;
  o.text.assign(static_cast<std::size_t>(o.measured), 'Z');
  EXPECT_EQ(zenq::codepage::to_narrow(lane, cp, text.c_str(), n, o.text.data(), o.measured, def, used_ptr),
            o.measured)
      << "code page " << cp << " error " << GetLastError();
  o.used_default = used != FALSE;
  return o;
}

// Every code page the layer offers and the system can convert.
std::vector<UINT> offered_pages() {
  std::vector<UINT> pages;
  for (UINT cp = 1; cp < 65536; ++cp) {
    CPINFO info{};
    if (cp == CP_THREAD_ACP || !GetCPInfo(cp, &info)) continue;
    if (zenq::codepage::to_wide(Lane::general, cp, "a", 1, nullptr, 0) != 1) continue;
    pages.push_back(cp);
  }
  return pages;
}

const std::vector<UINT>& pages() {
  static const std::vector<UINT> p = offered_pages();
  return p;
}

void expect_same_wide(UINT cp, const std::string& bytes, bool terminated = false) {
  EXPECT_EQ(wide(Lane::fast, cp, bytes, terminated), wide(Lane::general, cp, bytes, terminated))
      << "code page " << cp << " bytes " << ::testing::PrintToString(bytes) << (terminated ? " (terminated)" : "");
}

void expect_same_narrow(UINT cp, const std::u16string& text, const char* default_char = nullptr) {
  EXPECT_EQ(narrow(Lane::fast, cp, text, default_char), narrow(Lane::general, cp, text, default_char))
      << "code page " << cp << " text " << ::testing::PrintToString(std::vector<int>(text.begin(), text.end()));
}

// A character of the page that takes more than one byte, as the general lane
// writes it, or nothing for the single-byte pages.
std::optional<std::string> multibyte_character(UINT cp) {
  for (const char16_t* c : {u"\u4E66", u"\u66F8", u"\u00E9", u"\u0416", u"\uAC00", u"\U0001D11E"}) {
    const auto o = narrow(Lane::general, cp, c);
    if (!o.used_default && o.text.size() > 1) return o.text;
  }
  return std::nullopt;
}

TEST(CodePageLanes, TheOfferedPagesIncludeTheMainOnes) {
  for (UINT cp : {936u, 54936u, 65001u, 1252u, 950u, 28591u}) EXPECT_NE(std::count(pages().begin(), pages().end(), cp), 0) << cp;
  // Every one of them reads and writes 7-bit text as it is.
  for (UINT cp : pages()) EXPECT_TRUE(zenq::codepage::keeps_ascii(cp)) << cp;
  EXPECT_FALSE(zenq::codepage::keeps_ascii(4242));
}

TEST(CodePageLanes, EverySingleByteAloneAndInText) {
  for (UINT cp : pages()) {
    std::string all;
    for (int b = 0; b < 256; ++b) {
      const std::string one(1, static_cast<char>(b));
      expect_same_wide(cp, one);
      expect_same_wide(cp, "ab" + one);
      expect_same_wide(cp, one + "ab");
      expect_same_wide(cp, "a" + one + "b", true);
      all += one;
    }
    expect_same_wide(cp, all);
    expect_same_wide(cp, std::string(all.rbegin(), all.rend()));
  }
}

TEST(CodePageLanes, EveryLowUnitAloneAndInText) {
  for (UINT cp : pages()) {
    std::u16string all;
    for (char16_t u = 0; u < 0x100; ++u) {
      const std::u16string one(1, u);
      expect_same_narrow(cp, one);
      expect_same_narrow(cp, u"ab" + one + u"c");
      all += one;
    }
    expect_same_narrow(cp, all);
    expect_same_narrow(cp, all, "#");
  }
}

TEST(CodePageLanes, Boundaries) {
  for (UINT cp : pages()) {
    expect_same_wide(cp, "");  // an empty source is refused by both
    expect_same_wide(cp, "", true);
    expect_same_narrow(cp, u"");
    expect_same_wide(cp, "x");
    expect_same_wide(cp, std::string("a\0b", 3));
    expect_same_narrow(cp, std::u16string(u"a\0b", 3));
    expect_same_narrow(cp, std::u16string(u"\0", 1));
    // Surrogates: lone at either end, a pair, a pair cut by 7-bit text.
    const char16_t hi = 0xD834, lo = 0xDD1E;
    for (const std::u16string& t :
         {std::u16string{hi}, std::u16string{lo}, std::u16string{u'a', hi}, std::u16string{hi, u'a'},
          std::u16string{u'a', hi, lo, u'b'}, std::u16string{hi, u'\0', lo}, std::u16string{lo, hi},
          std::u16string{u'a', u'\u4E66', hi}})
      expect_same_narrow(cp, t);
    const auto mb = multibyte_character(cp);
    if (!mb) continue;
    const std::string& c = *mb;
    for (std::size_t cut = 1; cut < c.size(); ++cut) {
      const std::string head = c.substr(0, cut);
      expect_same_wide(cp, head);                     // cut off at the end
      expect_same_wide(cp, "ab" + head);
      expect_same_wide(cp, "ab" + head, true);        // cut off by the terminator
      expect_same_wide(cp, head + "ab");              // cut off by 7-bit text
      expect_same_wide(cp, head + std::string("\0b", 2));
    }
    expect_same_wide(cp, c + std::string("\0", 1) + c);
    expect_same_wide(cp, "a" + c + "b" + c + c + "c");
  }
}

TEST(CodePageLanes, RandomMixedText) {
  std::mt19937 gen(20261224);
  // Mostly 7-bit with runs of other bytes, and texts of the page's own
  // characters, whole or cut anywhere.
  for (UINT cp : pages()) {
    const auto mb = multibyte_character(cp);
    for (int round = 0; round < 150; ++round) {
      std::string bytes;
      const int length = static_cast<int>(gen() % 40) + 1;
      for (int i = 0; i < length; ++i) {
        const unsigned pick = gen() % 8;
        if (pick < 4) bytes += static_cast<char>(0x20 + gen() % 0x5F);
        else if (pick < 6) bytes += static_cast<char>(0x80 + gen() % 0x80);
        else if (pick == 6 && mb) bytes += *mb;
        else bytes += static_cast<char>(gen() % 0x40);  // digits of GB18030's four-byte forms among them
      }
      expect_same_wide(cp, bytes);
      expect_same_wide(cp, bytes.substr(0, gen() % bytes.size() + 1));
      std::u16string text;
      for (int i = 0; i < length; ++i) {
        const unsigned pick = gen() % 8;
        if (pick < 4) text += static_cast<char16_t>(0x20 + gen() % 0x5F);
        else if (pick == 4) text += static_cast<char16_t>(0x80 + gen() % 0x780);
        else if (pick == 5) text += static_cast<char16_t>(0x4E00 + gen() % 0x5000);
        else if (pick == 6) text += static_cast<char16_t>(0xD800 + gen() % 0x800);  // pairs and lone halves
        else text += static_cast<char16_t>(gen() % 0x10000);
      }
      expect_same_narrow(cp, text);
      if (cp != CP_UTF8) expect_same_narrow(cp, text, "*");
      // The page's own text back again.
      const auto encoded = narrow(Lane::general, cp, text);
      expect_same_wide(cp, encoded.text);
    }
  }
}

TEST(CodePageLanes, LongRunsCrossTheScanWords) {
  for (UINT cp : {936u, 54936u, 65001u, 950u}) {
    const auto mb = multibyte_character(cp);
    ASSERT_TRUE(mb) << cp;
    std::string bytes;
    std::u16string text;
    for (int i = 0; i < 300; ++i) {
      bytes += std::string(static_cast<std::size_t>(i % 17), 'q') + *mb;
      text += std::u16string(static_cast<std::size_t>(i % 13), u'q') + u"\u4E66\u00E9";
    }
    expect_same_wide(cp, bytes);
    expect_same_wide(cp, bytes.substr(0, bytes.size() - 1));
    expect_same_narrow(cp, text);
  }
}

// The ANSI code page comes from the setting at every call, while the thread
// keeps its converters from call to call: a change between two calls takes
// effect at once, and a call that ended inside a character leaves nothing
// behind for the next.
TEST(CodePageLanes, SettingChangesBetweenCallsOnOneThread) {
  const std::string gbk = "\xD6\xA4\xCA\xE9";  // 证书 in GBK
  const std::string utf8 = "\xE8\xAF\x81\xE4\xB9\xA6";
  const struct {
    const char* setting;
    UINT page;
    std::string bytes;
  } steps[] = {
      {"936", 936, gbk},      {"65001", 65001, gbk},  {"65001", 65001, utf8}, {"1252", 1252, gbk},
      {"936", 936, "\xD6"},   {"936", 936, "\xA4"},   {"54936", 54936, "\x81\x30"}, {"54936", 54936, "\x81\x30"},
      {nullptr, 936, gbk},    {"950", 950, gbk},      {"936", 936, utf8 + "\xE8"},  {"65001", 65001, "\xAF\x81"},
  };
  for (const auto& s : steps) {
    AcpSetting acp(s.setting);
    for (UINT via : {CP_ACP, CP_THREAD_ACP}) {
      const auto fast = wide(Lane::fast, via, s.bytes);
      EXPECT_EQ(fast, wide(Lane::general, s.page, s.bytes)) << (s.setting ? s.setting : "(unset)");
      const auto back = narrow(Lane::fast, via, fast.text, nullptr, s.page);
      EXPECT_EQ(back, narrow(Lane::general, s.page, fast.text)) << (s.setting ? s.setting : "(unset)");
    }
  }
}

TEST(CodePageLanes, ThreadsKeepTheirOwnConverters) {
  const std::string gbk = "ab\xD6\xA4\xCA\xE9" "cd";
  const std::u16string expected = u"ab\u8BC1\u4E66cd";
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        WCHAR out[16];
        const UINT cp = t % 2 ? 936u : 54936u;
        const int n = MultiByteToWideChar(cp, 0, gbk.data(), static_cast<int>(gbk.size()), out, 16);
        if (std::u16string(out, static_cast<std::size_t>(n > 0 ? n : 0)) != expected) ++failures[static_cast<std::size_t>(t)];
        // A cut character ends some of the calls.
        MultiByteToWideChar(cp, 0, "\xD6", 1, out, 16);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
