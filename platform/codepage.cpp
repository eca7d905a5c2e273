#include "platform/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr UINT kDefaultAcp = 936;

struct CodePageName {
  UINT codepage;
  const char* iconv_name;
};

// The code pages we can stand in for, by their iconv names.
constexpr CodePageName kCodePages[] = {
    {437, "CP437"},         {866, "CP866"},         {874, "CP874"},         {932, "CP932"},
    {936, "GBK"},           {949, "CP949"},         {950, "BIG5"},          {1250, "CP1250"},
    {1251, "CP1251"},       {1252, "CP1252"},       {1253, "CP1253"},       {1254, "CP1254"},
    {1255, "CP1255"},       {1256, "CP1256"},       {1257, "CP1257"},       {1258, "CP1258"},
    {20127, "ASCII"},       {20932, "EUC-JP"},      {28591, "ISO-8859-1"},  {28592, "ISO-8859-2"},
    {28595, "ISO-8859-5"},  {28605, "ISO-8859-15"}, {51949, "EUC-KR"},      {54936, "GB18030"},
    {65001, "UTF-8"},
};

const char* iconv_name_of(UINT codepage) {
  for (const auto& cp : kCodePages)
    if (cp.codepage == codepage) return cp.iconv_name;
  return nullptr;
}

// The ANSI code page comes from the setting ZENQ_ACP, read on every call so
// that a process (or a test) that changes the setting sees the new page at
// once. An absent, malformed or unsupported setting means 936.
UINT configured_acp() {
  const char* s = std::getenv("ZENQ_ACP");
  if (!s || !*s) return kDefaultAcp;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(s, &end, 10);
  if (errno || *end || v == 0 || v > 65535 || !iconv_name_of(static_cast<UINT>(v))) return kDefaultAcp;
  return static_cast<UINT>(v);
}

UINT resolve(UINT codepage) {
  if (codepage == CP_ACP || codepage == CP_THREAD_ACP) return configured_acp();
  return codepage;
}

// One iconv conversion descriptor, closed on destruction.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }
  void reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

 private:
  iconv_t cd_;
};

enum class Step { done, bad_input, truncated, failed };

// Converts as much of [in, in + inleft) as possible, appending the output to
// out. Stops at the first input the converter rejects, leaving in/inleft at it.
Step run(Converter& cv, const char*& in, std::size_t& inleft, std::string& out) {
  char chunk[4096];
  for (;;) {
    char* op = chunk;
    std::size_t opleft = sizeof chunk;
    std::size_t r = iconv(cv.get(), const_cast<char**>(&in), &inleft, &op, &opleft);
    int err = errno;
    out.append(chunk, static_cast<std::size_t>(op - chunk));
    if (r != static_cast<std::size_t>(-1)) {
      // Flush any shift state.
      op = chunk;
      opleft = sizeof chunk;
      iconv(cv.get(), nullptr, nullptr, &op, &opleft);
      out.append(chunk, static_cast<std::size_t>(op - chunk));
      return Step::done;
    }
    if (err == E2BIG) continue;
    if (err == EILSEQ) return Step::bad_input;
    if (err == EINVAL) return Step::truncated;
    return Step::failed;
  }
}

bool is_high_surrogate(WCHAR u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(WCHAR u) { return u >= 0xDC00 && u <= 0xDFFF; }

constexpr char kReplacementUtf16le[] = {'\xFD', '\xFF'};  // U+FFFD
constexpr char kReplacementUtf8[] = {'\xEF', '\xBF', '\xBD'};

// Narrow bytes to UTF-16; invalid or truncated input becomes U+FFFD, one per
// rejected byte, so that nothing vanishes.
bool narrow_to_utf16(const char* cpname, const char* src, std::size_t n, std::u16string& result) {
  Converter cv("UTF-16LE", cpname);
  if (!cv.ok()) return false;
  std::string bytes;
  bytes.reserve(n * 2);
  const char* in = src;
  std::size_t inleft = n;
  while (inleft) {
    Step s = run(cv, in, inleft, bytes);
    if (s == Step::done) break;
    if (s == Step::failed) return false;
    bytes.append(kReplacementUtf16le, sizeof kReplacementUtf16le);
    if (s == Step::truncated) {
      // The converter calls a tail incomplete by its length alone (three
      // bytes that start a four-byte GB18030 form, whatever they are). The
      // bytes after the first are converted on their own: when they are all
      // rejected, the tail was one incomplete character; otherwise they hold
      // characters (a terminator among them) that must not vanish.
      std::u16string rest;
      if (!narrow_to_utf16(cpname, in + 1, inleft - 1, rest)) return false;
      if (rest.find_first_not_of(u'\uFFFD') != std::u16string::npos) {
        for (char16_t u : rest) {
          bytes.push_back(static_cast<char>(u & 0xFF));
          bytes.push_back(static_cast<char>(u >> 8));
        }
      }
      break;
    }
    ++in;
    --inleft;
    cv.reset();
  }
  result.resize(bytes.size() / 2);
  for (std::size_t i = 0; i < result.size(); ++i)
    result[i] = static_cast<WCHAR>(static_cast<unsigned char>(bytes[2 * i]) |
                                   (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  return true;
}

// UTF-16 to narrow bytes; characters the code page cannot represent and
// unpaired surrogates become the default text (U+FFFD for UTF-8).
bool utf16_to_narrow(const char* cpname, bool utf8, const WCHAR* src, std::size_t n, const char* default_text,
                     bool& used_default, std::string& result) {
  Converter cv(cpname, "UTF-16LE");
  if (!cv.ok()) return false;
  std::string units(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    units[2 * i] = static_cast<char>(src[i] & 0xFF);
    units[2 * i + 1] = static_cast<char>(src[i] >> 8);
  }
  result.clear();
  result.reserve(n);
  const char* in = units.data();
  std::size_t inleft = units.size();
  while (inleft) {
    Step s = run(cv, in, inleft, result);
    if (s == Step::done) break;
    if (s == Step::failed) return false;
    // in points at the first rejected unit: a lone surrogate, or a character
    // (one unit, or a surrogate pair) this code page lacks.
    std::size_t index = static_cast<std::size_t>(in - units.data()) / 2;
    std::size_t skip = 1;
    if (index + 1 < n && is_high_surrogate(src[index]) && is_low_surrogate(src[index + 1])) skip = 2;
    if (utf8) {
      result.append(kReplacementUtf8, sizeof kReplacementUtf8);
    } else {
      result.append(default_text);
      used_default = true;
    }
    skip = std::min(skip, inleft / 2);
    in += 2 * skip;
    inleft -= 2 * skip;
    cv.reset();
  }
  return true;
}

bool check_buffers(int srclen, const void* src, int dstlen, const void* dst) {
  if (!src || srclen == 0 || srclen < -1 || dstlen < 0 || (dstlen > 0 && !dst)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

}  // namespace

UINT GetACP() { return configured_acp(); }
UINT GetThreadACP() { return configured_acp(); }

int MultiByteToWideChar(UINT codepage, DWORD /*flags*/, const char* src, int srclen, WCHAR* dst, int dstlen) {
  if (!check_buffers(srclen, src, dstlen, dst)) return 0;
  const char* cpname = iconv_name_of(resolve(codepage));
  if (!cpname) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::size_t n = srclen == -1 ? std::strlen(src) + 1 : static_cast<std::size_t>(srclen);
  std::u16string wide;
  if (!narrow_to_utf16(cpname, src, n, wide) || wide.size() > static_cast<std::size_t>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int count = static_cast<int>(wide.size());
  if (dstlen == 0) return count;
  if (count > dstlen) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, wide.data(), wide.size() * sizeof(WCHAR));
  return count;
}

int WideCharToMultiByte(UINT codepage, DWORD /*flags*/, const WCHAR* src, int srclen, char* dst, int dstlen,
                        const char* default_char, BOOL* used_default) {
  if (used_default) *used_default = FALSE;
  if (!check_buffers(srclen, src, dstlen, dst)) return 0;
  UINT cp = resolve(codepage);
  const char* cpname = iconv_name_of(cp);
  bool utf8 = cp == CP_UTF8;
  // UTF-8 represents every character; it takes no default character.
  if (!cpname || (utf8 && (default_char || used_default))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::size_t n = 0;
  if (srclen == -1) {
    while (src[n]) ++n;
    ++n;
  } else {
    n = static_cast<std::size_t>(srclen);
  }
  // The default character: the caller's (its first character), else '?'.
  char fallback[2] = {'?', '\0'};
  if (default_char && *default_char) fallback[0] = *default_char;
  bool substituted = false;
  std::string narrow;
  if (!utf16_to_narrow(cpname, utf8, src, n, fallback, substituted, narrow) ||
      narrow.size() > static_cast<std::size_t>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (used_default) *used_default = substituted ? TRUE : FALSE;
  int count = static_cast<int>(narrow.size());
  if (dstlen == 0) return count;
  if (count > dstlen) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, narrow.data(), narrow.size());
  return count;
}
