/*
 * Implements the script object IRegExp on top of PCRE2. Changing the pattern, the case setting or
 * the multiline setting drops the compiled code, and the next Test builds it again:
 * TranslatePattern rewrites the script syntax where PCRE2 reads it differently, then compile hands
 * the result to the library. Test runs the match under fixed limits and leaves an error record
 * when the pattern is rejected or a limit is hit. The member table describes the interface for
 * dispatch, and GetClassObject and RegisterClass offer the class to its creators.
 */
#include "platform/regexp/regexp.h"

// Must come before pcre2.h, which uses it to map names such as pcre2_match to the 16-bit
// functions; the patterns and texts here are UTF-16.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <memory>
#include <new>
#include <optional>
#include <string>

#include "platform/com/class_factory.h"
#include "platform/com/error_info.h"

namespace {

using com::get;
using com::method;
using com::put;
using com::param::in;
using com::param::value;

// Backtracking is bounded: a page's pattern must not hold the page's thread,
// nor take more than this much memory (in KiB) for its backtracking points,
// whose size grows with the number of groups.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;
// 64 * 1024 KiB is 64 MiB.
constexpr uint32_t kHeapLimitKiB = 64 * 1024;

// These deleters let the early returns in Test and compile free the library's objects.
struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
struct CompileContextDeleter {
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

// Letters whose escapes pass through TranslatePattern as written. Other letters lose their
// backslash there, apart from 'v', which it handles first.
bool is_script_escape_letter(char16_t c) {
  switch (c) {
    case u'b': case u'B': case u'd': case u'D': case u'w': case u'W': case u's': case u'S':
    case u't': case u'n': case u'f': case u'r': case u'c': case u'x': case u'u':
      return true;
    default:
      return false;
  }
}

bool is_ascii_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// The unit of "\\uHHHH" at p[i] (i at the backslash), if it is one.
std::optional<char16_t> unicode_escape_at(std::u16string_view p, std::size_t i) {
  // The length test comes first and also covers an i at or past the end, as happens when the
  // second half of a pair is looked for at the end of the pattern.
  if (i + 6 > p.size() || p[i] != u'\\' || p[i + 1] != u'u') return std::nullopt;
  char16_t v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char16_t h = p[k];
    int d;
    if (h >= u'0' && h <= u'9') d = h - u'0';
    else if (h >= u'a' && h <= u'f') d = h - u'a' + 10;
    else if (h >= u'A' && h <= u'F') d = h - u'A' + 10;
    else return std::nullopt;
    // Four hex digits fill the unit exactly: "D83D" runs through 13, 216 and 3459 to 55357, which
    // is 0xD83D.
    v = static_cast<char16_t>(v * 16 + d);
  }
  return v;
}

// An error record for Test's failure.
HRESULT fail_with(HRESULT code, const char16_t* description) {
  // The record is an extra: if it cannot be made, the caller still gets the code.
  com::Ptr<ICreateErrorInfo> create;
  if (SUCCEEDED(CreateErrorInfo(create.out())) && create) {
    create->SetGUID(IID_IRegExp);
    create->SetSource(u"VBScript");
    create->SetDescription(description);
    if (com::Ptr<IErrorInfo> info = create.query<IErrorInfo>()) SetErrorInfo(0, info.get());
  }
  return code;
}

class CRegExp final : public com::Object<com::Dispatch<IRegExp, kIRegExpInfo>, ISupportErrorInfo> {
 public:
  explicit CRegExp(IUnknown* outer = nullptr) : Object(outer) {}

  HRESULT get_Pattern(BSTR* out) override {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(pattern_.data(), static_cast<UINT>(pattern_.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT put_Pattern(BSTR pattern) override {
    try {
      // SysStringLen rather than a search for a terminator, so a pattern may contain null
      // characters. A null BSTR is the empty pattern.
      std::u16string text = pattern ? std::u16string(pattern, SysStringLen(pattern)) : std::u16string();
      // Setting the same pattern again keeps the compiled code, so a script that assigns it before
      // each Test does not pay for compiling each time.
      if (text != pattern_) {
        pattern_ = std::move(text);
        code_.reset();
        compiled_ = false;
      }
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  HRESULT get_IgnoreCase(VARIANT_BOOL* out) override { return get_flag(ignore_case_, out); }
  HRESULT put_IgnoreCase(VARIANT_BOOL v) override { return put_flag(&ignore_case_, v); }
  HRESULT get_Global(VARIANT_BOOL* out) override { return get_flag(global_, out); }
  // Global concerns the replacing and collecting members; Test looks for
  // one match either way.
  HRESULT put_Global(VARIANT_BOOL v) override {
    // No compile option depends on this flag, so the compiled code is kept.
    global_ = v != 0;
    return S_OK;
  }
  HRESULT get_Multiline(VARIANT_BOOL* out) override { return get_flag(multiline_, out); }
  HRESULT put_Multiline(VARIANT_BOOL v) override { return put_flag(&multiline_, v); }

  HRESULT Test(BSTR source, VARIANT_BOOL* match) override {
    if (!match) return E_POINTER;
    *match = VARIANT_FALSE;
    if (!compiled_) compile();
    if (!code_) return fail_with(kRegExpSyntaxError, u"Syntax error in regular expression");
    // Sized from the compiled pattern, so there is room for all its groups.
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
    std::unique_ptr<pcre2_match_context, MatchContextDeleter> context(pcre2_match_context_create(nullptr));
    if (!data || !context) return E_OUTOFMEMORY;
    pcre2_set_match_limit(context.get(), kMatchLimit);
    pcre2_set_depth_limit(context.get(), kDepthLimit);
    pcre2_set_heap_limit(context.get(), kHeapLimitKiB);
    // A null BSTR means the empty text; the library is given a real pointer with length 0 instead
    // of null.
    static const char16_t kEmpty[] = u"";
    const PCRE2_SPTR subject = reinterpret_cast<PCRE2_SPTR>(source ? source : kEmpty);
    const PCRE2_SIZE length = source ? SysStringLen(source) : 0;
    // The search starts at offset 0 on each call; no position is carried over from an earlier
    // Test.
    const int rc = pcre2_match(code_.get(), subject, length, 0, 0, data.get(), context.get());
    if (rc >= 0) {
      *match = VARIANT_TRUE;
      return S_OK;
    }
    // No match is a success, with *match still false from the top.
    if (rc == PCRE2_ERROR_NOMATCH) return S_OK;
    if (rc == PCRE2_ERROR_NOMEMORY) return E_OUTOFMEMORY;
    // Exceeding the match, depth or heap limit ends here, as does any other negative code not
    // handled above.
    return fail_with(kRegExpMatchLimit, u"Regular expression too complex for this text");
  }

  HRESULT InterfaceSupportsErrorInfo(REFIID iid) override { return iid == IID_IRegExp ? S_OK : S_FALSE; }

 protected:
  void* find_interface(REFIID iid) override {
    // The cast selects the right base before the pointer becomes void*. ISupportErrorInfo is a
    // separate base, so a plain this could point to the wrong place.
    if (iid == IID_IDispatch || iid == IID_IRegExp) return static_cast<IRegExp*>(this);
    if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
  }

 private:
  static HRESULT get_flag(bool flag, VARIANT_BOOL* out) {
    if (!out) return E_POINTER;
    *out = flag ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT put_flag(bool* flag, VARIANT_BOOL v) {
    // Any nonzero value is true, so 1 after VARIANT_TRUE is no change and keeps the compiled code.
    const bool now = v != 0;
    if (now != *flag) {
      *flag = now;
      code_.reset();
      compiled_ = false;
    }
    return S_OK;
  }

  // Compiles the pattern with the current settings; code_ stays empty when it
  // does not compile.
  void compile() {
    // Set before the work so that a rejected pattern is remembered and not compiled again at each
    // Test. The exits for lack of memory set it back, so the next Test tries again.
    compiled_ = true;
    code_.reset();
    std::u16string translated;
    try {
      translated = regexp::TranslatePattern(pattern_);
    } catch (const std::bad_alloc&) {
      compiled_ = false;
      return;
    }
    std::unique_ptr<pcre2_compile_context, CompileContextDeleter> context(pcre2_compile_context_create(nullptr));
    if (!context) {
      compiled_ = false;
      return;
    }
    // Only LF ends a line: '.' matches a CR, and in multiline mode ^ and $ do not match at a lone
    // CR.
    pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
    uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY |
                       PCRE2_ALLOW_EMPTY_CLASS | PCRE2_MATCH_UNSET_BACKREF;
    if (ignore_case_) options |= PCRE2_CASELESS;
    if (multiline_) options |= PCRE2_MULTILINE;
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options, &error,
                              &offset, context.get()));
  }

  std::u16string pattern_;
  bool ignore_case_ = false;
  bool global_ = false;
  bool multiline_ = false;
  // Read together with code_: false means not compiled since the last change; true with an empty
  // code_ means the pattern was rejected.
  bool compiled_ = false;
  Code code_;
};

HRESULT create_regexp(IUnknown* outer, REFIID iid, void** out) { return com::create_instance<CRegExp>(outer, iid, out); }

}  // namespace

// The reading and writing halves of a property share one id, since a dispatch call tells them
// apart by its flags.
constexpr com::MemberInfo kIRegExpMembers[] = {
    get<&IRegExp::get_Pattern>("Pattern", 0x2711, u"property Pattern", VT_BSTR),
    put<&IRegExp::put_Pattern>("Pattern", 0x2711, u"property Pattern", value(VT_BSTR)),
    get<&IRegExp::get_IgnoreCase>("IgnoreCase", 0x2712, u"property IgnoreCase", VT_BOOL),
    put<&IRegExp::put_IgnoreCase>("IgnoreCase", 0x2712, u"property IgnoreCase", value(VT_BOOL)),
    get<&IRegExp::get_Global>("Global", 0x2713, u"property Global", VT_BOOL),
    put<&IRegExp::put_Global>("Global", 0x2713, u"property Global", value(VT_BOOL)),
    get<&IRegExp::get_Multiline>("Multiline", 0x2717, u"property Multiline", VT_BOOL),
    put<&IRegExp::put_Multiline>("Multiline", 0x2717, u"property Multiline", value(VT_BOOL)),
    method<&IRegExp::Test>("Test", 0x2715, u"method Test", {in("sourceString", VT_BSTR)}, VT_BOOL),
};
constexpr com::InterfaceInfo kIRegExpInfo{"IRegExp", IID_IRegExp, nullptr, kIRegExpMembers, u"IRegExp Interface"};

namespace regexp {

HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (clsid != CLSID_RegExp) return CLASS_E_CLASSNOTAVAILABLE;
  com::Ptr<com::ClassFactory> factory = com::make_object<com::ClassFactory>(&create_regexp);
  if (!factory) return E_OUTOFMEMORY;
  // QueryInterface takes the caller's reference; the local one is released on return, so a refused
  // iid also frees the factory.
  return factory->QueryInterface(iid, out);
}

HRESULT RegisterClass(com::ClassRegistry& registry) {
  com::ClassEntry e;
  e.clsid = CLSID_RegExp;
  e.prog_id = kRegExpProgId;
  e.version_independent_prog_id = kRegExpProgId;
  e.description = u"RegExp";
  e.threading_model = u"Both";
  e.get_class_object = &GetClassObject;
  return registry.register_class(e);
}

std::u16string TranslatePattern(std::u16string_view p) {
  std::u16string out;
  // Some room to grow: "\v" becomes two units longer, and a '[' inside a class one.
  out.reserve(p.size() + 8);
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char16_t c = p[i];
    if (c == u'\\') {
      // A surrogate pair written as two escapes is the character itself (the
      // engine reads whole characters and takes no surrogate escape).
      const std::optional<char16_t> high = unicode_escape_at(p, i);
      if (high && *high >= 0xD800 && *high <= 0xDBFF) {
        // The low half must follow directly, six units on. A high half without one goes on to the
        // ordinary escape handling.
        const std::optional<char16_t> low = unicode_escape_at(p, i + 6);
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          out.push_back(*high);
          out.push_back(*low);
          // The pair takes 12 units; the loop's own ++i steps over the last.
          i += 11;
          continue;
        }
      }
      if (i + 1 >= p.size()) {
        out.push_back(c);  // a trailing backslash: left for the compiler to reject
        break;
      }
      const char16_t n = p[++i];
      // In PCRE2 \v stands for any vertical white space; in scripts it is the single character
      // U+000B.
      if (n == u'v') {
        out += u"\\x0b";
      } else if (is_ascii_letter(n) && !is_script_escape_letter(n)) {
        // PCRE2 gives many of these letters a meaning: "\Q" would start a quoted run, but here
        // becomes a plain "Q".
        out.push_back(n);  // an identity escape
      } else {
        // Both units are taken together, so an escaped '[' or ']' never changes in_class. Digits
        // and punctuation keep their backslash as well.
        out.push_back(c);
        out.push_back(n);
      }
      continue;
    }
    if (in_class) {
      // Unescaped, "[:" could open a POSIX class name. "[[:alpha:]]" becomes "[\[:alpha:]]", a
      // class of the single characters ended by the first ']', with the second ']' a literal after
      // it.
      if (c == u'[') {
        out += u"\\[";
        continue;
      }
      if (c == u']') in_class = false;
      out.push_back(c);
      continue;
    }
    if (c == u'[') {
      in_class = true;
      out.push_back(c);
      // "[]" and "[^]": the ']' right after the opening closes the class
      // (PCRE2_ALLOW_EMPTY_CLASS reads it the same way).
      if (i + 1 < p.size() && p[i + 1] == u'^') out.push_back(p[++i]);
      if (i + 1 < p.size() && p[i + 1] == u']') {
        out.push_back(p[++i]);
        in_class = false;
      }
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace regexp
