#include "encoding/pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> entries(const StringList& list) {
  std::vector<std::string> v;
  for (std::uint32_t i = 0; i < list.count(); ++i) v.emplace_back(list[i].data());
  return v;
}

using Entries = std::vector<std::string>;

TEST(PatternMatch, Cases) {
  struct Case {
    const char* subject;
    const char* pattern;
    const char* letters;
    Entries expected;
  };
  const std::string ie = "c:\\program files\\internet explorer\\iexplore.exe";
  const Case cases[] = {
      {ie.c_str(), ".+iexplore.exe$", nullptr, {ie}},
      {"iexplore.exe", ".+iexplore.exe$", nullptr, {}},  // ".+" needs a character first
      {"c:\\x\\firefox.exe", ".+iexplore.exe$", nullptr, {}},
      {"ab", "(a)(x)?(b)?", nullptr, {"ab", "a", "", "b"}},
      {"a", "(a)|(b)", nullptr, {"a", "a"}},  // only up to the highest group that took part
      {"a", "(a)(b)?", nullptr, {"a", "a"}},
      {"xyz", "Y", nullptr, {}},
      {"xyz", "Y", "i", {"y"}},
      {"abab", "ab", "g", {"ab"}},  // the first match only
      {"(ab)", "\\((a)b\\)", "g", {"(ab)"}},  // 'g': no automatic capture
      {"(ab)", "(?<n>a)", "g", {"a", "a"}},    // named groups still capture
      {"one\ntwo", "^two$", nullptr, {}},
      {"one\ntwo", "^two$", "m", {"two"}},
      {"one\ntwo", "^two$", "ms", {}},   // 's' undoes 'm'
      {"one\ntwo", "^two$", "sm", {"two"}},
      {"one\ntwo", "^two$", "qm", {"two"}},  // unknown letters are ignored
      {"", "^$", nullptr, {""}},
      {"abc", "", nullptr, {""}},
      {"abc", "b\\K", nullptr, {""}},
  };
  for (const auto& c : cases) {
    NarrowString s(c.subject);
    EXPECT_EQ(entries(s.match(c.pattern, c.letters)), c.expected) << c.subject << " ~ " << c.pattern;
  }
}

TEST(PatternMatch, LettersBuildTheOptionWord) {
  struct Case {
    const char* letters;
    std::uint32_t options;
  };
  const Case cases[] = {
      {nullptr, 0}, {"", 0}, {"i", 0x1}, {"m", 0x2}, {"ms", 0x0}, {"g", 0x1000}, {"gim", 0x1003}, {"xyz", 0},
  };
  for (const auto& c : cases) {
    Pattern p("a", c.letters);
    EXPECT_EQ(p.options(), c.options) << (c.letters ? c.letters : "(none)");
  }
}

TEST(PatternMatch, PatternThatFailsToCompileMatchesNothing) {
  Pattern p;
  EXPECT_FALSE(p.compile("(unclosed"));
  EXPECT_FALSE(p.compiled());
  EXPECT_EQ(p.match("(unclosed").count(), 0u);
  EXPECT_EQ(NarrowString("anything").match("[", nullptr).count(), 0u);
  EXPECT_EQ(NarrowString("anything").match(nullptr, nullptr).count(), 0u);
}

TEST(PatternMatch, RecompileReplacesThePattern) {
  Pattern p("abc");
  EXPECT_EQ(p.match("xabcx").count(), 1u);
  EXPECT_TRUE(p.compile("ABC", "i"));
  EXPECT_EQ(entries(p.match("xabcx")), Entries{"abc"});
  EXPECT_FALSE(p.compile("(", "i"));
  EXPECT_EQ(p.match("xabcx").count(), 0u);
  EXPECT_EQ(p.options(), Pattern::kCaseless);
}

TEST(PatternMatch, SubjectEndsAtItsZeroByteAndNonAsciiBytesMatchAsBytes) {
  // A GBK path: 证书 as its two-byte pairs.
  NarrowString gbk("c:\\\xD6\xA4\xCA\xE9\\iexplore.exe");
  StringList r = gbk.match("^c:\\\\(.+)\\\\iexplore\\.exe$", nullptr);
  ASSERT_EQ(r.count(), 2u);
  EXPECT_STREQ(r[1].data(), "\xD6\xA4\xCA\xE9");
  EXPECT_STREQ(r[7].data(), "");  // out of range reads as empty
  Pattern p("b");
  EXPECT_EQ(p.match("a\0b").count(), 0u);
}

TEST(PatternMatch, RunawayBacktrackingFailsInsteadOfHoldingTheThread) {
  // Nested quantifiers on a subject that almost matches: about 2^40 paths.
  const std::string almost(40, 'a');
  EXPECT_EQ(NarrowString((almost + "!").c_str()).match("^(a+)+$", nullptr).count(), 0u);
  // A group repeated once per character keeps a backtracking point for each:
  // unbounded, a million characters take the matcher about half a gigabyte.
  // Bounded, the match fails with nothing.
  const std::string huge(1'000'000, 'a');
  EXPECT_EQ(NarrowString(huge.c_str()).match("^(?:(a)|b)*$", nullptr).count(), 0u);
  // The same patterns still match where they can, also on long subjects.
  EXPECT_EQ(entries(NarrowString(almost.c_str()).match("^(a+)+$", nullptr)), (Entries{almost, almost}));
  EXPECT_EQ(entries(NarrowString("aab").match("^(?:(a)|b)*$", nullptr)), (Entries{"aab", "a"}));
  const std::string path = "c:\\" + std::string(20000, 'x') + "\\iexplore.exe";
  EXPECT_EQ(NarrowString(path.c_str()).match(".+iexplore.exe$", nullptr).count(), 1u);
}

TEST(PatternCache, SamePatternIsCompiledOnceAndDifferentOnesApart) {
  auto plain = CachedPattern("ab+c");
  EXPECT_EQ(CachedPattern("ab+c"), plain);  // kept
  auto caseless = CachedPattern("ab+c", "i");
  EXPECT_NE(caseless, plain);  // the letters are part of the key
  EXPECT_EQ(CachedPattern("ab+c", "mis"), caseless);  // the same option word
  EXPECT_NE(CachedPattern("ab+c", "im"), caseless);
  auto other = CachedPattern("x(y)");
  EXPECT_NE(other, plain);
  EXPECT_EQ(entries(plain->match("zABbCabbc")), Entries{"abbc"});
  EXPECT_EQ(entries(caseless->match("zABbC")), Entries{"ABbC"});
  EXPECT_EQ(entries(other->match("axyb")), (Entries{"xy", "y"}));
  EXPECT_EQ(entries(NarrowString("ABC").match("ab+c", nullptr)), Entries{});
  EXPECT_EQ(entries(NarrowString("ABC").match("ab+c", "i")), Entries{"ABC"});
  // One that does not compile is kept too, and still matches nothing.
  EXPECT_FALSE(CachedPattern("(")->compiled());
  EXPECT_EQ(NarrowString("(").match("(", nullptr).count(), 0u);
}

TEST(PatternCache, KeepsABoundedNumberAndDropsTheLeastRecentlyUsed) {
  auto first = CachedPattern("first-[0-9]");
  auto kept = CachedPattern("kept-[0-9]");
  for (std::size_t i = 0; i < 2 * kCachedPatterns; ++i) {
    const std::string text = "filler-" + std::to_string(i) + "-[a-z]";
    EXPECT_EQ(entries(NarrowString(("filler-" + std::to_string(i) + "-q").c_str()).match(text.c_str(), nullptr)),
              Entries{"filler-" + std::to_string(i) + "-q"});
    if (i % 4 == 0) {
      EXPECT_EQ(CachedPattern("kept-[0-9]"), kept);  // asked for often: stays
    }
  }
  EXPECT_EQ(CachedPattern("kept-[0-9]"), kept);
  auto again = CachedPattern("first-[0-9]");
  EXPECT_NE(again, first);  // dropped, compiled anew; the old one lives on with its holder
  EXPECT_EQ(entries(again->match("first-7")), Entries{"first-7"});
  EXPECT_EQ(entries(first->match("first-8")), Entries{"first-8"});
}

TEST(PatternCache, ThreadsShareOnePatternAndMatchAtOnce) {
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const Pattern>> got(kThreads);
  std::vector<int> right(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread also asks for a pattern of its own, so that the cache
        // changes while the others look.
        const std::string own = "t" + std::to_string(t) + "-" + std::to_string(i % 40) + "$";
        const std::string subject = "c:\\x\\t" + std::to_string(t) + "-" + std::to_string(i % 40) + "\\firefox.exe";
        auto shared = CachedPattern(".+firefox.exe$");
        if (i == 0) got[t] = shared;
        if (shared->match(subject.c_str()).count() == 1 &&
            NarrowString(("y" + own.substr(0, own.size() - 1)).c_str()).match(own.c_str(), nullptr).count() == 1)
          ++right[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(right[t], 200) << t;
    EXPECT_EQ(got[t], got[0]) << t;
  }
}

}  // namespace
