#include "platform/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr UINT kDefaultAcp = 936;

struct CodePageName {
  UINT codepage;
  const char* iconv_name;
  bool single_byte;
};

// The code pages we can stand in for, by their iconv names.
constexpr CodePageName kCodePages[] = {
    {437, "CP437", true},          {866, "CP866", true},         {874, "CP874", true},
    {932, "CP932", false},         {936, "GBK", false},          {949, "CP949", false},
    {950, "BIG5", false},          {1250, "CP1250", true},       {1251, "CP1251", true},
    {1252, "CP1252", true},        {1253, "CP1253", true},       {1254, "CP1254", true},
    {1255, "CP1255", true},        {1256, "CP1256", true},       {1257, "CP1257", true},
    {1258, "CP1258", true},        {20127, "ASCII", true},       {20932, "EUC-JP", false},
    {28591, "ISO-8859-1", true},   {28592, "ISO-8859-2", true},  {28595, "ISO-8859-5", true},
    {28605, "ISO-8859-15", true},  {51949, "EUC-KR", false},     {54936, "GB18030", false},
    {65001, "UTF-8", false},
};

const CodePageName* code_page_of(UINT codepage) {
  for (const auto& cp : kCodePages)
    if (cp.codepage == codepage) return &cp;
  return nullptr;
}

const char* iconv_name_of(UINT codepage) {
  const CodePageName* cp = code_page_of(codepage);
  return cp ? cp->iconv_name : nullptr;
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

// A single-byte code page is a table of 256 characters, one per byte, that
// maps back byte for byte. The bytes iconv leaves undefined still stand for a
// character, so that any byte string converts to text and back unchanged (a
// certificate's DER bytes carried as ANSI text must come back the same): the
// bytes 0x80-0x9F stand for the C1 control of the same value (1252's 0x81,
// 0x8D, 0x8F, 0x90 and 0x9D are U+0081, U+008D, U+008F, U+0090 and U+009D),
// the other ones for the private-use character U+F700 + byte; where that
// character is already another byte's, the private-use one is taken.
struct SingleByteTable {
  UINT codepage = 0;
  char16_t to_wide[256] = {};
  std::vector<std::pair<char16_t, unsigned char>> to_byte;  // sorted by character

  int byte_of(char16_t u) const {
    auto it = std::lower_bound(to_byte.begin(), to_byte.end(), std::make_pair(u, static_cast<unsigned char>(0)));
    return it != to_byte.end() && it->first == u ? it->second : -1;
  }
};

bool build_single_byte_table(const CodePageName& cp, SingleByteTable& table) {
  Converter cv("UTF-16LE", cp.iconv_name);
  if (!cv.ok()) return false;
  table.codepage = cp.codepage;
  bool defined[256] = {};
  for (int b = 0; b < 256; ++b) {
    cv.reset();
    const char byte = static_cast<char>(b);
    const char* in = &byte;
    std::size_t inleft = 1;
    std::string out;
    if (run(cv, in, inleft, out) == Step::done && out.size() == 2) {
      table.to_wide[b] = static_cast<char16_t>(static_cast<unsigned char>(out[0]) |
                                               (static_cast<unsigned char>(out[1]) << 8));
      defined[b] = true;
    }
  }
  auto taken = [&](char16_t u) {
    for (int b = 0; b < 256; ++b)
      if (defined[b] && table.to_wide[b] == u) return true;
    return false;
  };
  for (int b = 0; b < 256; ++b) {
    if (defined[b]) continue;
    char16_t u = b >= 0x80 && b <= 0x9F ? static_cast<char16_t>(b) : static_cast<char16_t>(0xF700 + b);
    if (taken(u)) u = static_cast<char16_t>(0xF700 + b);
    table.to_wide[b] = u;
    defined[b] = true;
  }
  for (int b = 0; b < 256; ++b) table.to_byte.emplace_back(table.to_wide[b], static_cast<unsigned char>(b));
  std::sort(table.to_byte.begin(), table.to_byte.end());
  return true;
}

// The tables of every single-byte code page, built once on first use.
const SingleByteTable* single_byte_table(UINT codepage) {
  static const std::vector<SingleByteTable> tables = [] {
    std::vector<SingleByteTable> built;
    for (const auto& cp : kCodePages) {
      if (!cp.single_byte) continue;
      SingleByteTable t;
      if (build_single_byte_table(cp, t)) built.push_back(std::move(t));
    }
    return built;
  }();
  for (const auto& t : tables)
    if (t.codepage == codepage) return &t;
  return nullptr;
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

BOOL GetCPInfo(UINT codepage, CPINFO* info) {
  const CodePageName* cp = code_page_of(resolve(codepage));
  if (!cp || !info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *info = CPINFO{};
  info->MaxCharSize = cp->single_byte ? 1 : cp->codepage == CP_UTF8 ? 4 : cp->codepage == 54936 ? 4 : 2;
  info->DefaultChar[0] = '?';
  return TRUE;
}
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
  if (const SingleByteTable* table = single_byte_table(resolve(codepage))) {
    wide.resize(n);
    for (std::size_t i = 0; i < n; ++i) wide[i] = table->to_wide[static_cast<unsigned char>(src[i])];
  } else if (!narrow_to_utf16(cpname, src, n, wide)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (wide.size() > static_cast<std::size_t>(INT_MAX)) {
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
  if (const SingleByteTable* table = single_byte_table(cp)) {
    narrow.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      int b = table->byte_of(src[i]);
      if (b >= 0) {
        narrow.push_back(static_cast<char>(b));
        continue;
      }
      // A character the page lacks, or a surrogate pair standing for one.
      narrow.push_back(fallback[0]);
      substituted = true;
      if (i + 1 < n && is_high_surrogate(src[i]) && is_low_surrogate(src[i + 1])) ++i;
    }
  } else if (!utf16_to_narrow(cpname, utf8, src, n, fallback, substituted, narrow)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (narrow.size() > static_cast<std::size_t>(INT_MAX)) {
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
