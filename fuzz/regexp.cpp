// libFuzzer target: the script regular-expression object that the
// certificate filter hands a page's patterns to. The first byte sets
// IgnoreCase, Multiline and Global; the rest is UTF-16 units, the pattern up
// to the first U+0000 and the subject after it. Test must answer, refuse the
// pattern, or stop at the engine's limits — never crash or run on. A pattern
// of plain letters and digits matches exactly where the subject contains it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/com/automation.h"
#include "platform/regexp/regexp.h"

namespace {

void check(bool ok, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at %s:%u\n", file, line);
  std::abort();
}

bool plain(const std::u16string& p) {
  for (char16_t c : p)
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u' ')) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 8192) return 0;
  const std::uint8_t flags = data[0];
  std::u16string units((size - 1) / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), data + 1, units.size() * sizeof(char16_t));
  const std::size_t split = units.find(u'\0');
  const std::u16string pattern = units.substr(0, split);
  const std::u16string subject = split == std::u16string::npos ? std::u16string() : units.substr(split + 1);

  static CLSID clsid = [] {
    CLSID id{};
    check(CLSIDFromProgID(kRegExpProgId, &id) == S_OK);
    return id;
  }();
  com::Ptr<IRegExp> re;
  check(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IRegExp, re.out_void()) == S_OK && re);
  PageString p(SysAllocStringLen(pattern.data(), static_cast<UINT>(pattern.size())));
  PageString s(SysAllocStringLen(subject.data(), static_cast<UINT>(subject.size())));
  check(re->put_IgnoreCase((flags & 1) ? VARIANT_TRUE : VARIANT_FALSE) == S_OK);
  check(re->put_Multiline((flags & 2) ? VARIANT_TRUE : VARIANT_FALSE) == S_OK);
  check(re->put_Global((flags & 4) ? VARIANT_TRUE : VARIANT_FALSE) == S_OK);
  check(re->put_Pattern(p.get()) == S_OK);
  VARIANT_BOOL match = VARIANT_FALSE;
  const HRESULT hr = re->Test(s.get(), &match);
  check(hr == S_OK || hr == kRegExpSyntaxError || hr == kRegExpMatchLimit || hr == E_OUTOFMEMORY);
  if (hr != S_OK) check(match == VARIANT_FALSE);
  if (plain(pattern) && !(flags & 1)) check(hr == S_OK && (match == VARIANT_TRUE) == (subject.find(pattern) != std::u16string::npos));
  // The pattern reads back as it was given.
  PageString back;
  check(re->get_Pattern(back.out()) == S_OK && std::u16string(back.get(), back.length()) == pattern);
  // A second Test on the compiled pattern gives the same answer.
  VARIANT_BOOL again = VARIANT_FALSE;
  check(re->Test(s.get(), &again) == hr && again == match);
  return 0;
}
