// The script engine's regular-expression object, "VBScript.RegExp": an
// automation object with Pattern, IgnoreCase, Global, Multiline and Test,
// backed by PCRE2 (16-bit units, so page strings go in as they are).
//
// Patterns follow the ordinary script syntax. Where PCRE2 reads a script
// pattern differently, the pattern is adjusted before it is compiled:
//   - '$' matches only at the very end (or at a line end with Multiline);
//   - "[]" matches nothing and "[^]" any character;
//   - '[' inside a character class is a plain character (no POSIX classes);
//   - \uHHHH and \xHH are character codes, \v is U+000B;
//   - a backslash before a letter that is no escape of the script syntax
//     stands for the letter itself (\z is "z", \Q is "Q");
//   - a back reference to a group that has not matched matches the empty text.
// Letter case is folded over the whole of Unicode with IgnoreCase; \d, \w and
// \s are the ASCII classes. A pattern that does not compile, or a match that
// runs past the engine's limits, makes Test fail with
// kRegExpSyntaxError / kRegExpMatchLimit and an error record.
#pragma once

#include "platform/com/dispatch_table.h"
#include "platform/com/registry.h"

inline constexpr CLSID CLSID_RegExp = com::make_guid("6B0E4E1A-39C5-4F7D-9A2E-5C1D3F7A8B20");
inline constexpr IID IID_IRegExp = com::make_guid("6B0E4E1B-39C5-4F7D-9A2E-5C1D3F7A8B20");

// The programmatic identifier the object is registered under.
inline constexpr char16_t kRegExpProgId[] = u"VBScript.RegExp";

// Test's result codes for a pattern that does not compile and for a match
// that exceeds the engine's limits.
inline constexpr HRESULT kRegExpSyntaxError = hresult(0x800A139A);
inline constexpr HRESULT kRegExpMatchLimit = hresult(0x800A139B);

struct IRegExp : IDispatch {
  static constexpr IID iid = IID_IRegExp;
  virtual HRESULT get_Pattern(BSTR* pattern) = 0;
  virtual HRESULT put_Pattern(BSTR pattern) = 0;
  virtual HRESULT get_IgnoreCase(VARIANT_BOOL* ignore) = 0;
  virtual HRESULT put_IgnoreCase(VARIANT_BOOL ignore) = 0;
  virtual HRESULT get_Global(VARIANT_BOOL* global) = 0;
  virtual HRESULT put_Global(VARIANT_BOOL global) = 0;
  virtual HRESULT get_Multiline(VARIANT_BOOL* multiline) = 0;
  virtual HRESULT put_Multiline(VARIANT_BOOL multiline) = 0;
  // VARIANT_TRUE when the pattern matches somewhere in source.
  virtual HRESULT Test(BSTR source, VARIANT_BOOL* match) = 0;
};

extern const com::InterfaceInfo kIRegExpInfo;

namespace regexp {

// The class object of the regular-expression class; CLASS_E_CLASSNOTAVAILABLE
// for any other identifier.
HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** out);

// Enters the class into a registry under "VBScript.RegExp" (the platform's
// own registry holds it from the start).
HRESULT RegisterClass(com::ClassRegistry& registry);

// The script pattern rewritten for PCRE2 (see above); exposed for tests.
std::u16string TranslatePattern(std::u16string_view pattern);

}  // namespace regexp
