// The script regular-expression object: found by its programmatic identifier
// in the platform's registry, driven late-bound as a filter or page does, and
// matching with the script syntax.
#include "platform/regexp/regexp.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/com/automation.h"

namespace {

// Owns one page string for the length of a scope. It must not be copied, since the destructor
// frees p. The length is passed explicitly, so a zero character inside the text is kept.
struct Bstr {
  explicit Bstr(std::u16string_view s) : p(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
  ~Bstr() { SysFreeString(p); }
  BSTR p;
};

// The checks here are EXPECT because ASSERT cannot be used in a function that returns a value. On
// failure the pointer comes back empty, so each caller asserts it before use.
com::Ptr<IRegExp> make_regexp() {
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(kRegExpProgId, &clsid), S_OK);
  com::Ptr<IRegExp> re;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IRegExp, re.out_void()), S_OK);
  return re;
}

// Test's answer, or the failure code.
HRESULT test(IRegExp* re, std::u16string_view pattern, std::u16string_view text, bool ignore_case,
             VARIANT_BOOL* match) {
  // Both properties are set on every call, so an object can be reused without settings leaking
  // from one pattern to the next. Setting the pattern is expected to succeed even for a bad one;
  // the error comes from Test.
  Bstr p(pattern), t(text);
  EXPECT_EQ(re->put_IgnoreCase(ignore_case ? VARIANT_TRUE : VARIANT_FALSE), S_OK);
  EXPECT_EQ(re->put_Pattern(p.p), S_OK);
  return re->Test(t.p, match);
}

TEST(RegExpObject, RegisteredInThePlatformRegistry) {
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"vbscript.regexp", &clsid), S_OK) << "identifiers compare without letter case";
  EXPECT_EQ(clsid, CLSID_RegExp);
  com::Ptr<IDispatch> disp;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, disp.out_void()), S_OK);
  // A fresh registry (as a host gets when it resets it) holds the class again.
  auto previous = com::set_class_registry(nullptr);
  // Passing null above swapped in a fresh registry, so this lookup cannot succeed through an entry
  // made earlier in the old one.
  EXPECT_EQ(CLSIDFromProgID(kRegExpProgId, &clsid), S_OK);
  // The registry is shared by the whole process, so the previous one is put back for the tests
  // that follow.
  com::set_class_registry(previous);
}

TEST(RegExpObject, PropertiesReadBackAndStartCleared) {
  com::Ptr<IRegExp> re = make_regexp();
  ASSERT_TRUE(re);
  // Starts as true, so the getter has to write false for the check to pass.
  VARIANT_BOOL b = VARIANT_TRUE;
  EXPECT_EQ(re->get_IgnoreCase(&b), S_OK);
  EXPECT_EQ(b, VARIANT_FALSE);
  EXPECT_EQ(re->get_Global(&b), S_OK);
  EXPECT_EQ(b, VARIANT_FALSE);
  EXPECT_EQ(re->put_Global(VARIANT_TRUE), S_OK);
  EXPECT_EQ(re->get_Global(&b), S_OK);
  EXPECT_EQ(b, VARIANT_TRUE);
  PageString pattern;
  EXPECT_EQ(re->get_Pattern(pattern.out()), S_OK);
  EXPECT_EQ(pattern.length(), 0u);
  Bstr p(u"a+b");
  EXPECT_EQ(re->put_Pattern(p.p), S_OK);
  EXPECT_EQ(re->get_Pattern(pattern.out()), S_OK);
  EXPECT_EQ(std::u16string(pattern.get(), pattern.length()), u"a+b");
  // A missing result pointer is refused with an error code, not written through.
  EXPECT_EQ(re->Test(p.p, nullptr), E_POINTER);
}

struct Case {
  const char16_t* pattern;
  const char16_t* text;
  bool ignore_case;
  bool expected;
  const char* what;
};

TEST(RegExpObject, ScriptSyntax) {
  // Many rows mark where script syntax differs from other regular-expression dialects, such as $
  // before a final line feed, [] and [^], POSIX class names, and a back reference to a group that
  // took no part. Changing the engine or its options is likely to show here first.
  static const Case kCases[] = {
      {u"CN=Test", u"C=CN, CN=Test User", false, true, "plain text anywhere"},
      {u"CN=Test", u"C=CN, CN=test user", false, false, "letter case counts"},
      {u"cn=test", u"C=CN, CN=Test User", true, true, "IgnoreCase"},
      {u"^C=CN", u"C=CN, CN=x", false, true, "anchored start"},
      {u"^CN=x", u"C=CN, CN=x", false, false, "not at the start"},
      {u"x$", u"CN=x\n", false, false, "$ only at the very end"},
      {u"x$", u"CN=x", false, true, "$ at the end"},
      {u"a.c", u"a\nc", false, false, "dot excludes a line feed"},
      {u"\\u0041B", u"xAB", false, true, "\\u escape"},
      {u"\\x41B", u"xAB", false, true, "\\x escape"},
      {u"a\\vb", u"a\vb", false, true, "\\v is vertical tab"},
      {u"a\\vb", u"a\nb", false, false, "\\v is not any vertical space"},
      {u"\\z", u"z", false, true, "identity escape of a letter"},
      {u"\\Qa", u"Qa", false, true, "\\Q is a plain Q"},
      {u"[]", u"anything", false, false, "[] matches nothing"},
      {u"^[^]$", u"\n", false, true, "[^] matches any character"},
      {u"[[:alpha:]]", u"x", false, false, "no POSIX classes: [[:alpha:] then ]"},
      {u"[[:alpha:]]", u"a]", false, true, "the class holds [ : a l p h"},
      {u"(a)|b\\1", u"b", false, true, "an unset back reference matches empty"},
      {u"\\d{3}", u"ab123", false, true, "counted repetition"},
      {u"\\w+@\\w+", u"mail a@b", false, true, "word classes"},
      {u"\u5f20\u4e09", u"CN=\u5f20\u4e09", false, true, "Chinese text"},
      {u"\u0434\u0430", u"\u0414\u0410", true, true, "case folding beyond ASCII"},
      {u"\\ud83d\\ude00", u"x\U0001F600", false, true, "a surrogate pair as two escapes"},
      {u"", u"abc", false, true, "the empty pattern matches"},
  };
  // One object serves every row, so the table also shows that a new pattern fully replaces the one
  // before.
  com::Ptr<IRegExp> re = make_regexp();
  ASSERT_TRUE(re);
  for (const Case& c : kCases) {
    // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a Test that succeeds without
    // writing its answer fails the row.
    VARIANT_BOOL m = 7;
    ASSERT_EQ(test(re.get(), c.pattern, c.text, c.ignore_case, &m), S_OK) << c.what;
    EXPECT_EQ(m, c.expected ? VARIANT_TRUE : VARIANT_FALSE) << c.what;
  }
}

TEST(RegExpObject, InvalidPatternFailsTest) {
  com::Ptr<IRegExp> re = make_regexp();
  ASSERT_TRUE(re);
  // In order: an open group, an open class, a repeat with nothing before it, a trailing backslash,
  // and an escape for half a surrogate pair.
  for (const char16_t* bad : {u"(", u"a[", u"*a", u"a\\", u"\\ud800"}) {
    VARIANT_BOOL m = VARIANT_TRUE;
    // The message shows just the first character of the pattern, narrowed to a byte, so the last
    // two patterns both appear as a backslash.
    EXPECT_EQ(test(re.get(), bad, u"a", false, &m), kRegExpSyntaxError) << std::string(bad, bad + 1);
    // The answer is cleared on failure too, so a caller that ignores the code does not read a
    // match.
    EXPECT_EQ(m, VARIANT_FALSE);
    com::Ptr<IErrorInfo> info;
    // Fetching the error object also clears it for the thread, so each round proves that its own
    // failure set a new one.
    ASSERT_EQ(GetErrorInfo(0, info.out()), S_OK);
    PageString text;
    info->GetDescription(text.out());
    EXPECT_GT(text.length(), 0u);
  }
  // The object recovers with a good pattern.
  VARIANT_BOOL m = VARIANT_FALSE;
  EXPECT_EQ(test(re.get(), u"a", u"a", false, &m), S_OK);
  EXPECT_EQ(m, VARIANT_TRUE);
}

TEST(RegExpObject, RunawayBacktrackingStops) {
  com::Ptr<IRegExp> re = make_regexp();
  ASSERT_TRUE(re);
  // The 40 letters can be divided among the rounds of (a+)+ in 2^39 ways, and the closing ! makes
  // $ fail for each of them. Without a limit the matcher would try them practically for ever.
  std::u16string text(40, u'a');
  text += u'!';
  VARIANT_BOOL m = VARIANT_TRUE;
  // A distinct code separates giving up from a plain "no match", though the answer is false in
  // both cases.
  EXPECT_EQ(test(re.get(), u"^(a+)+$", text, false, &m), kRegExpMatchLimit);
  EXPECT_EQ(m, VARIANT_FALSE);
}

TEST(RegExpObject, BacktrackingMemoryIsBounded) {
  com::Ptr<IRegExp> re = make_regexp();
  ASSERT_TRUE(re);
  // Every backtracking point keeps room for every group: with thousands of
  // groups, a one-character subject takes the matcher about half a gigabyte
  // unless its memory is bounded.
  auto groups = [](int n) {
    // groups(2) gives ^(?:()()a|b)*$, so n sets the number of groups while the language matched
    // stays any run of a and b.
    std::u16string p = u"^(?:";
    for (int i = 0; i < n; ++i) p += u"()";
    return p + u"a|b)*$";
  };
  VARIANT_BOOL m = VARIANT_TRUE;
  EXPECT_EQ(test(re.get(), groups(3000), u"a", false, &m), kRegExpMatchLimit);
  EXPECT_EQ(m, VARIANT_FALSE);
  // The bound must leave ordinary patterns alone: with 100 groups, a matches by the first
  // alternative and b by the second.
  EXPECT_EQ(test(re.get(), groups(100), u"ab", false, &m), S_OK);
  EXPECT_EQ(m, VARIANT_TRUE);
}

TEST(RegExpObject, SubjectsWithoutValidUtf16AndNulls) {
  com::Ptr<IRegExp> re = make_regexp();
  ASSERT_TRUE(re);
  // 0xD800 is a high surrogate with no partner. The final zero is needed because this array is
  // passed as a pointer and measured up to its terminator; the next one is passed with its length
  // instead.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  VARIANT_BOOL m = VARIANT_FALSE;
  EXPECT_EQ(test(re.get(), u"b", lone, false, &m), S_OK);
  EXPECT_EQ(m, VARIANT_TRUE);
  const char16_t with_nul[] = {u'a', 0, u'b'};
  EXPECT_EQ(test(re.get(), u"a.b", std::u16string_view(with_nul, 3), false, &m), S_OK);
  EXPECT_EQ(m, VARIANT_TRUE) << "the whole page string is the subject";
  // A null page string stands for an empty one, so this is a valid call. The pattern is still a.b,
  // which needs three characters, and so the answer is false.
  EXPECT_EQ(re->Test(nullptr, &m), S_OK);
  EXPECT_EQ(m, VARIANT_FALSE);
}

TEST(RegExpObject, LateBoundByName) {
  com::Ptr<IRegExp> re = make_regexp();
  ASSERT_TRUE(re);
  IDispatch* d = re.get();
  DISPID pattern = 0, test_id = 0, ignore = 0;
  // The name is in lower case on purpose: lookup by name ignores letter case.
  ASSERT_EQ(com::get_dispid(d, u"pattern", &pattern), S_OK);
  ASSERT_EQ(com::get_dispid(d, u"Test", &test_id), S_OK);
  ASSERT_EQ(com::get_dispid(d, u"IgnoreCase", &ignore), S_OK);
  com::Variant v = com::Variant::from_string(u"^ab");
  ASSERT_EQ(com::call(d, pattern, DISPATCH_PROPERTYPUT, {v.get(), 1}, nullptr), S_OK);
  VARIANT t;
  // Only the tag and the matching member are set; a Boolean owns nothing, so the plain VARIANT
  // needs no clearing.
  t.vt = VT_BOOL;
  t.boolVal = VARIANT_TRUE;
  ASSERT_EQ(com::call(d, ignore, DISPATCH_PROPERTYPUT, {&t, 1}, nullptr), S_OK);
  // ^ab matches ABC only when letter case is ignored, so a true answer shows that both late-bound
  // property writes reached the object.
  com::Variant subject = com::Variant::from_string(u"ABC"), result;
  ASSERT_EQ(com::call(d, test_id, DISPATCH_METHOD, {subject.get(), 1}, result.get()), S_OK);
  EXPECT_EQ(result.get()->vt, VT_BOOL);
  EXPECT_EQ(result.get()->boolVal, VARIANT_TRUE);
}

}  // namespace
