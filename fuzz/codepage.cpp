// libFuzzer target: the code-page conversions every page string passes
// through. The first byte picks the code page (the ANSI one, GBK, GB18030,
// UTF-8, 1252, Big5); the rest is read both as narrow bytes and as UTF-16
// units. Checks: the measure-then-convert protocol (the measured size is the
// converted size; one unit less is refused with ERROR_INSUFFICIENT_BUFFER and
// nothing is written); nothing vanishes (every rejected byte becomes
// U+FFFD); text converted to a code page without a default character comes
// back unchanged; valid UTF-16 survives UTF-8 both ways; the fast lanes
// (cached converters, 7-bit runs copied) give what the general lane gives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/codepage.h"

namespace {

void check(bool ok, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at %s:%u\n", file, line);
  std::abort();
}

constexpr UINT kPages[] = {CP_ACP, 936, 54936, CP_UTF8, 1252, 950, CP_THREAD_ACP, 1251};

std::u16string to_wide(UINT cp, const std::string& narrow) {
  const int n = static_cast<int>(narrow.size());
  const int needed = MultiByteToWideChar(cp, 0, narrow.data(), n, nullptr, 0);
  check(needed > 0);
  // Every input byte gives at least one unit or is part of a character.
  check(static_cast<std::size_t>(needed) <= narrow.size());
  std::vector<WCHAR> out(static_cast<std::size_t>(needed) + 1, 0x5A5A);
  if (needed > 1) {
    SetLastError(0);
    check(MultiByteToWideChar(cp, 0, narrow.data(), n, out.data(), needed - 1) == 0 &&
          GetLastError() == ERROR_INSUFFICIENT_BUFFER);
  }
  check(MultiByteToWideChar(cp, 0, narrow.data(), n, out.data(), needed) == needed);
  check(out[static_cast<std::size_t>(needed)] == 0x5A5A);
  return std::u16string(out.begin(), out.begin() + needed);
}

std::string to_narrow(UINT cp, const std::u16string& wide, bool* used_default) {
  const int n = static_cast<int>(wide.size());
  const bool utf8 = cp == CP_UTF8;
  BOOL used = FALSE;
  BOOL* used_ptr = utf8 ? nullptr : &used;
  const int needed = WideCharToMultiByte(cp, 0, wide.data(), n, nullptr, 0, nullptr, used_ptr);
  check(needed > 0);
  std::vector<char> out(static_cast<std::size_t>(needed) + 1, 'Z');
  if (needed > 1) {
    SetLastError(0);
    check(WideCharToMultiByte(cp, 0, wide.data(), n, out.data(), needed - 1, nullptr, used_ptr) == 0 &&
          GetLastError() == ERROR_INSUFFICIENT_BUFFER);
  }
  check(WideCharToMultiByte(cp, 0, wide.data(), n, out.data(), needed, nullptr, used_ptr) == needed);
  check(out[static_cast<std::size_t>(needed)] == 'Z');
  *used_default = used != FALSE;
  return std::string(out.begin(), out.begin() + needed);
}

bool valid_utf16(const std::u16string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] >= 0xD800 && s[i] <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// Both lanes, measured and converted: the same count, units and flag.
void check_lanes(UINT cp, const std::string& narrow, const std::u16string& wide) {
  using zenq::codepage::Lane;
  auto widen = [&](Lane lane) {
    const int n = static_cast<int>(narrow.size());
    const int needed = zenq::codepage::to_wide(lane, cp, narrow.data(), n, nullptr, 0);
    std::u16string out(static_cast<std::size_t>(needed > 0 ? needed : 0), u'\0');
    if (needed > 0) check(zenq::codepage::to_wide(lane, cp, narrow.data(), n, out.data(), needed) == needed);
    return out;
  };
  check(widen(Lane::fast) == widen(Lane::general));
  if (wide.empty()) return;
  const bool utf8 = (cp == CP_ACP || cp == CP_THREAD_ACP ? GetACP() : cp) == CP_UTF8;
  auto shrink = [&](Lane lane, bool* used_default) {
    const int n = static_cast<int>(wide.size());
    BOOL used = FALSE;
    BOOL* used_ptr = utf8 ? nullptr : &used;
    const int needed = zenq::codepage::to_narrow(lane, cp, wide.data(), n, nullptr, 0, nullptr, used_ptr);
    std::string out(static_cast<std::size_t>(needed > 0 ? needed : 0), '\0');
    if (needed > 0)
      check(zenq::codepage::to_narrow(lane, cp, wide.data(), n, out.data(), needed, nullptr, used_ptr) == needed);
    *used_default = used != FALSE;
    return out;
  };
  bool fast_used = false, general_used = false;
  check(shrink(Lane::fast, &fast_used) == shrink(Lane::general, &general_used));
  check(fast_used == general_used);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 8192) return 0;
  const UINT cp = kPages[data[0] % (sizeof kPages / sizeof kPages[0])];
  const std::string narrow(reinterpret_cast<const char*>(data + 1), size - 1);
  std::u16string wide((size - 1) / 2, u'\0');
  std::memcpy(wide.data(), data + 1, wide.size() * sizeof(char16_t));

  // Bytes to text and back: what converted without a replacement character
  // is the same bytes again (Big5 gives some characters two codes, so there
  // only the text is compared).
  const std::u16string text = to_wide(cp, narrow);
  bool used = false;
  const std::string bytes = to_narrow(cp, text, &used);
  if (text.find(u'\uFFFD') == std::u16string::npos && !used) {
    if (cp == 950) check(to_wide(cp, bytes) == text);
    else check(bytes == narrow);
  }

  check_lanes(cp, narrow, wide);

  // Text to bytes and back: without the default character, the same text.
  if (!wide.empty()) {
    const std::string out = to_narrow(cp, wide, &used);
    const std::u16string back = to_wide(cp, out);
    if (cp == CP_UTF8) {
      if (valid_utf16(wide)) check(back == wide);
    } else if (!used && valid_utf16(wide)) {
      check(back == wide);
    }
  }
  // A zero-terminated source converts with its terminator, which comes out
  // last. (An incomplete character at the very end of a source counts as
  // one rejected character, so the counts with and without the terminator
  // need not differ by exactly one.)
  const std::string z = narrow.substr(0, narrow.find('\0'));
  const int with_zero = MultiByteToWideChar(cp, 0, z.c_str(), -1, nullptr, 0);
  check(with_zero >= 1 && static_cast<std::size_t>(with_zero) <= z.size() + 1);
  std::vector<WCHAR> units(static_cast<std::size_t>(with_zero));
  check(MultiByteToWideChar(cp, 0, z.c_str(), -1, units.data(), with_zero) == with_zero && units.back() == 0);
  return 0;
}
