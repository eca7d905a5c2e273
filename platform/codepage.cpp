#include "platform/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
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

enum class Direction { to_wide, to_narrow };

// The calling thread's descriptors, one per code page and direction, opened
// on first use and closed when the thread ends. Every conversion resets the
// descriptor before it starts, so nothing of one call's state reaches the
// next.
Converter& cached_converter(const CodePageName& cp, Direction d) {
  struct Entry {
    UINT codepage;
    Direction direction;
    std::unique_ptr<Converter> converter;
  };
  thread_local std::vector<Entry> cache;
  for (auto& e : cache)
    if (e.codepage == cp.codepage && e.direction == d) return *e.converter;
  auto* made = d == Direction::to_wide ? new Converter("UTF-16LE", cp.iconv_name) : new Converter(cp.iconv_name, "UTF-16LE");
  cache.push_back({cp.codepage, d, std::unique_ptr<Converter>(made)});
  return *made;
}

// Four bytes (the low half of x) as four 16-bit lanes, and back: four
// 16-bit lanes below 0x100 as the four bytes of the low half.
constexpr std::uint64_t spread_bytes(std::uint64_t x) {
  x = (x | x << 16) & 0x0000FFFF0000FFFFull;
  return (x | x << 8) & 0x00FF00FF00FF00FFull;
}
constexpr std::uint64_t gather_units(std::uint64_t x) {
  x = (x | x >> 8) & 0x0000FFFF0000FFFFull;
  return (x | x >> 16) & 0xFFFFFFFFull;
}
static_assert(spread_bytes(0x44332211) == 0x0044003300220011ull);
static_assert(gather_units(0x0044003300220011ull) == 0x44332211);

// Where a conversion's output goes: the caller's buffer, or nowhere while
// measuring (only the count is kept). Output that does not fit the buffer
// marks the sink as overflowed; nothing is ever written past its end.
template <class Unit>
class Sink {
 public:
  Sink(Unit* dst, std::size_t room) : dst_(dst), room_(dst ? room : 0) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  bool measuring() const { return dst_ == nullptr; }
  bool overflowed() const { return overflowed_; }
  void overflow() { overflowed_ = true; }
  std::size_t count() const { return count_; }

  // Room for the converter's output: the rest of the buffer, or scratch
  // space while measuring and near the buffer's end (some converters want
  // room for their longest character before they write a short one); what
  // lands in scratch space is put into the buffer as far as it fits.
  char* area(std::size_t& bytes) {
    direct_ = !measuring() && !scratch_only_ && (room_ - count_) * sizeof(Unit) >= kDirectRoom;
    if (!direct_) {
      bytes = sizeof scratch_;
      return reinterpret_cast<char*>(scratch_);
    }
    bytes = (room_ - count_) * sizeof(Unit);
    return reinterpret_cast<char*>(dst_ + count_);
  }
  void took(std::size_t bytes) {
    if (direct_) count_ += bytes / sizeof(Unit);
    else put(scratch_, bytes / sizeof(Unit));
  }
  // The converter found the area too small: go on in scratch space if it
  // made no progress in the buffer.
  void too_small(bool progress) {
    if (direct_ && !progress) scratch_only_ = true;
  }

  void put(Unit u) {
    if (!fits(1)) return;
    if (dst_) dst_[count_] = u;
    ++count_;
  }
  void put(const Unit* units, std::size_t k) {
    if (!fits(k)) return;
    if (dst_) std::memcpy(dst_ + count_, units, k * sizeof(Unit));
    count_ += k;
  }
  // Code units below 0x80 of the other width, each as the unit of the same value.
  template <class From>
  void put_ascii(const From* src, std::size_t k) {
    if (!fits(k)) return;
    if (dst_) {
      Unit* out = dst_ + count_;
      std::size_t i = 0;
      // Eight units a round, spread or gathered within 64-bit words.
      if constexpr (sizeof(From) == 1 && sizeof(Unit) == 2) {
        for (; i + 8 <= k; i += 8) {
          std::uint64_t w;
          std::memcpy(&w, src + i, 8);
          const std::uint64_t halves[2] = {spread_bytes(w & 0xFFFFFFFFu), spread_bytes(w >> 32)};
          std::memcpy(out + i, halves, 16);
        }
      } else if constexpr (sizeof(From) == 2 && sizeof(Unit) == 1) {
        for (; i + 8 <= k; i += 8) {
          std::uint64_t w[2];
          std::memcpy(w, src + i, 16);
          const std::uint64_t bytes = gather_units(w[0]) | gather_units(w[1]) << 32;
          std::memcpy(out + i, &bytes, 8);
        }
      }
      for (; i < k; ++i) out[i] = static_cast<Unit>(src[i]);
    }
    count_ += k;
  }

 private:
  bool fits(std::size_t k) {
    if (overflowed_) return false;
    if (dst_ && k > room_ - count_) {
      overflowed_ = true;
      return false;
    }
    return true;
  }

  static constexpr std::size_t kDirectRoom = 64;

  Unit* dst_;
  std::size_t room_;
  std::size_t count_ = 0;
  bool overflowed_ = false;
  bool direct_ = false;
  bool scratch_only_ = false;
  Unit scratch_[4096 / sizeof(Unit)];
};

enum class Step { done, bad_input, truncated, failed, overflow };

// Converts as much of [in, in + inleft) as possible into out. Stops at the
// first input the converter rejects, leaving in/inleft at it.
template <class Unit>
Step run(Converter& cv, const char*& in, std::size_t& inleft, Sink<Unit>& out) {
  for (;;) {
    std::size_t room = 0;
    char* start = out.area(room);
    char* op = start;
    std::size_t r = iconv(cv.get(), const_cast<char**>(&in), &inleft, &op, &room);
    int err = errno;
    out.took(static_cast<std::size_t>(op - start));
    if (out.overflowed()) return Step::overflow;
    if (r != static_cast<std::size_t>(-1)) {
      // Flush any shift state.
      start = out.area(room);
      op = start;
      const bool flushed = iconv(cv.get(), nullptr, nullptr, &op, &room) != static_cast<std::size_t>(-1);
      out.took(static_cast<std::size_t>(op - start));
      if (!flushed) {
        out.overflow();
        return Step::overflow;
      }
      return out.overflowed() ? Step::overflow : Step::done;
    }
    if (err == E2BIG) {
      if (out.overflowed()) return Step::overflow;
      out.too_small(op != start);
      continue;
    }
    if (err == EILSEQ) return Step::bad_input;
    if (err == EINVAL) return Step::truncated;
    return Step::failed;
  }
}

bool is_high_surrogate(WCHAR u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(WCHAR u) { return u >= 0xDC00 && u <= 0xDFFF; }

constexpr char kReplacementUtf8[] = {'\xEF', '\xBF', '\xBD'};

// The end of the run of 7-bit units starting at i (the first unit from i
// that is 0x80 or above, or n), and the end of the run of the other units;
// eight bytes or four wide units at a time.
std::size_t ascii_end(const char* s, std::size_t i, std::size_t n) {
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (std::uint64_t high = w & 0x8080808080808080ull) return i + static_cast<std::size_t>(__builtin_ctzll(high) >> 3);
  }
  while (i < n && !(static_cast<unsigned char>(s[i]) & 0x80)) ++i;
  return i;
}

std::size_t high_end(const char* s, std::size_t i, std::size_t n) {
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (std::uint64_t low = ~w & 0x8080808080808080ull) return i + static_cast<std::size_t>(__builtin_ctzll(low) >> 3);
  }
  while (i < n && (static_cast<unsigned char>(s[i]) & 0x80)) ++i;
  return i;
}

std::size_t ascii_end(const WCHAR* s, std::size_t i, std::size_t n) {
  for (; i + 4 <= n; i += 4) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (std::uint64_t high = w & 0xFF80FF80FF80FF80ull) return i + static_cast<std::size_t>(__builtin_ctzll(high) >> 4);
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

std::size_t high_end(const WCHAR* s, std::size_t i, std::size_t n) {
  while (i < n && s[i] >= 0x80) ++i;
  return i;
}

// Where the converter's part of a text that starts at i ends: at the next
// 7-bit run long enough to be worth copying (short runs between characters
// cost less inside the converter than a converter call of their own), or
// at the 7-bit tail.
constexpr std::size_t kShortestCopiedRun = 32;

template <class Unit>
std::size_t converted_end(const Unit* s, std::size_t i, std::size_t n) {
  for (;;) {
    const std::size_t j = high_end(s, i, n);
    const std::size_t k = ascii_end(s, j, n);
    if (k == n || k - j >= kShortestCopiedRun) return j;
    i = k;
  }
}

// How a conversion runs: with the thread's cached descriptor and the 7-bit
// runs copied unit for byte (ascii: only for a code page whose 7-bit bytes
// are all characters of the same value), or as one converter run over the
// whole text.
struct Plan {
  Converter& cv;
  bool ascii;
};

// Runs the plan's converter over the n units of src (bytes, or UTF-16 units
// as they lie: the platform is little-endian) into out. With the ASCII lane,
// each 7-bit run is copied and the rest is converted run by run, a run
// extended over the following units while the converter calls it cut short
// (a GBK trail byte or a GB18030 digit may be 7-bit; a high surrogate may
// end a run). The descriptor is in its initial state at every run's start,
// as it is after any whole character, so the result is the single run's.
// reject(at, at_end) deals with the unit at which the converter stopped
// (at_end: a character cut off by the end of the text): it puts what stands
// for it and returns how many units it passes over, 0 when it finished the
// text itself, or -1 for a failure.
template <class Src, class Unit, class Reject>
bool convert(const Plan& plan, const Src* src, std::size_t n, Sink<Unit>& out, Reject reject) {
  const char* bytes = reinterpret_cast<const char*>(src);
  std::size_t i = 0;
  while (i < n) {
    if (plan.ascii) {
      const std::size_t j = ascii_end(src, i, n);
      out.put_ascii(src + i, j - i);
      i = j;
      if (i == n) break;
    }
    std::size_t end = plan.ascii ? converted_end(src, i, n) : n;
    plan.cv.reset();
    const char* in = bytes + sizeof(Src) * i;
    std::size_t inleft = sizeof(Src) * (end - i);
    while (inleft) {
      const Step s = run(plan.cv, in, inleft, out);
      if (s == Step::done) break;
      if (s == Step::failed || s == Step::overflow) return false;
      const std::size_t at = static_cast<std::size_t>(in - bytes) / sizeof(Src);
      if (s == Step::truncated && end < n) {
        end = converted_end(src, end + 1, n);
        inleft = sizeof(Src) * (end - at);
        continue;
      }
      const std::ptrdiff_t skip = reject(at, s == Step::truncated);
      if (skip < 0) return false;
      if (skip == 0) return !out.overflowed();
      const std::size_t k = std::min(static_cast<std::size_t>(skip), inleft / sizeof(Src));
      in += sizeof(Src) * k;
      inleft -= sizeof(Src) * k;
      plan.cv.reset();
    }
    i = end;
  }
  return !out.overflowed();
}

// Narrow bytes to UTF-16; invalid or truncated input becomes U+FFFD, one per
// rejected byte, so that nothing vanishes.
bool decode(const Plan& plan, const char* src, std::size_t n, Sink<char16_t>& out) {
  return convert(plan, src, n, out, [&](std::size_t at, bool at_end) -> std::ptrdiff_t {
    out.put(u'\uFFFD');
    if (!at_end) return 1;
    // The converter calls a tail incomplete by its length alone (three
    // bytes that start a four-byte GB18030 form, whatever they are). The
    // bytes after the first are converted on their own: when they are all
    // rejected, the tail was one incomplete character; otherwise they hold
    // characters (a terminator among them) that must not vanish.
    char16_t rest[16];
    const std::size_t k = n - at - 1;
    if (k > 8) return -1;  // no character is that long
    Sink<char16_t> tail(rest, sizeof rest / sizeof rest[0]);
    if (!decode(plan, src + at + 1, k, tail)) return -1;
    for (std::size_t t = 0; t < tail.count(); ++t) {
      if (rest[t] != u'\uFFFD') {
        out.put(rest, tail.count());
        break;
      }
    }
    return 0;
  });
}

// UTF-16 to narrow bytes; characters the code page cannot represent and
// unpaired surrogates become the default text (U+FFFD for UTF-8).
bool encode(const Plan& plan, bool utf8, const WCHAR* src, std::size_t n, char fallback, bool& used_default,
            Sink<char>& out) {
  return convert(plan, src, n, out, [&](std::size_t at, bool) -> std::ptrdiff_t {
    // A lone surrogate, or a character (one unit, or a surrogate pair) this
    // code page lacks.
    if (utf8) {
      out.put(kReplacementUtf8, sizeof kReplacementUtf8);
    } else {
      out.put(fallback);
      used_default = true;
    }
    return at + 1 < n && is_high_surrogate(src[at]) && is_low_surrogate(src[at + 1]) ? 2 : 1;
  });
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
  bool ascii = false;  // every byte below 0x80 is the character of its value

  int byte_of(char16_t u) const {
    auto it = std::lower_bound(to_byte.begin(), to_byte.end(), std::make_pair(u, static_cast<unsigned char>(0)));
    return it != to_byte.end() && it->first == u ? it->second : -1;
  }
};

// The one character a lone byte stands for, by a fresh descriptor; nothing
// when the converter rejects the byte or gives anything but one unit.
std::optional<char16_t> character_of_byte(Converter& cv, unsigned char b) {
  cv.reset();
  const char byte = static_cast<char>(b);
  const char* in = &byte;
  std::size_t inleft = 1;
  char16_t out[4];
  Sink<char16_t> sink(out, 4);
  if (run(cv, in, inleft, sink) != Step::done || sink.count() != 1) return std::nullopt;
  return out[0];
}

// The one byte a lone unit becomes; nothing otherwise.
std::optional<unsigned char> byte_of_unit(Converter& cv, char16_t u) {
  cv.reset();
  const char* in = reinterpret_cast<const char*>(&u);
  std::size_t inleft = 2;
  char out[8];
  Sink<char> sink(out, 8);
  if (run(cv, in, inleft, sink) != Step::done || sink.count() != 1) return std::nullopt;
  return static_cast<unsigned char>(out[0]);
}

bool build_single_byte_table(const CodePageName& cp, SingleByteTable& table) {
  Converter cv("UTF-16LE", cp.iconv_name);
  if (!cv.ok()) return false;
  table.codepage = cp.codepage;
  bool defined[256] = {};
  for (int b = 0; b < 256; ++b) {
    if (auto u = character_of_byte(cv, static_cast<unsigned char>(b))) {
      table.to_wide[b] = *u;
      defined[b] = true;
    }
  }
  table.ascii = true;
  for (int b = 0; b < 0x80; ++b) table.ascii = table.ascii && defined[b] && table.to_wide[b] == b;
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

// Whether a multi-byte code page reads every byte below 0x80 on its own as
// the character of the same value and writes each such character back as
// that byte (no 7-bit byte starts a longer character or a shift), so that
// 7-bit runs between whole characters convert unit for byte. Asked of the
// converter once per code page and process; a page the system cannot
// convert has no lane.
bool multibyte_keeps_ascii(const CodePageName& cp) {
  static std::atomic<signed char> known[std::size(kCodePages)] = {};  // 0 unknown, 1 yes, -1 no
  const std::size_t index = static_cast<std::size_t>(&cp - kCodePages);
  signed char state = known[index].load(std::memory_order_relaxed);
  if (state == 0) {
    Converter in("UTF-16LE", cp.iconv_name), out(cp.iconv_name, "UTF-16LE");
    bool keeps = in.ok() && out.ok();
    for (int b = 0; keeps && b < 0x80; ++b) {
      auto u = character_of_byte(in, static_cast<unsigned char>(b));
      auto back = byte_of_unit(out, static_cast<char16_t>(b));
      keeps = u && *u == b && back && *back == b;
    }
    state = keeps ? 1 : -1;
    known[index].store(state, std::memory_order_relaxed);
  }
  return state > 0;
}

bool check_buffers(int srclen, const void* src, int dstlen, const void* dst) {
  if (!src || srclen == 0 || srclen < -1 || dstlen < 0 || (dstlen > 0 && !dst)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

// The count of a finished conversion, or 0 with the reason.
int finish(bool ok, std::size_t count, bool overflowed) {
  if (overflowed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (!ok || count > static_cast<std::size_t>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return static_cast<int>(count);
}

}  // namespace

namespace zenq::codepage {

bool keeps_ascii(UINT codepage) {
  const UINT cp = resolve(codepage);
  if (const SingleByteTable* table = single_byte_table(cp)) return table->ascii;
  const CodePageName* page = code_page_of(cp);
  return page && !page->single_byte && multibyte_keeps_ascii(*page);
}

int to_wide(Lane lane, UINT codepage, const char* src, int srclen, WCHAR* dst, int dstlen) {
  if (!check_buffers(srclen, src, dstlen, dst)) return 0;
  const UINT cp = resolve(codepage);
  const CodePageName* page = code_page_of(cp);
  if (!page) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::size_t n = srclen == -1 ? std::strlen(src) + 1 : static_cast<std::size_t>(srclen);
  Sink<char16_t> out(dstlen > 0 ? dst : nullptr, static_cast<std::size_t>(dstlen));
  bool ok = true;
  if (const SingleByteTable* table = single_byte_table(cp)) {
    for (std::size_t i = 0; i < n && !out.overflowed(); ++i) out.put(table->to_wide[static_cast<unsigned char>(src[i])]);
  } else if (page->single_byte) {
    ok = false;  // the system has no converter for it
  } else if (lane == Lane::fast) {
    Converter& cv = cached_converter(*page, Direction::to_wide);
    ok = cv.ok() && decode({cv, multibyte_keeps_ascii(*page)}, src, n, out);
  } else {
    Converter cv("UTF-16LE", page->iconv_name);
    ok = cv.ok() && decode({cv, false}, src, n, out);
  }
  return finish(ok, out.count(), out.overflowed());
}

int to_narrow(Lane lane, UINT codepage, const WCHAR* src, int srclen, char* dst, int dstlen, const char* default_char,
              BOOL* used_default) {
  if (used_default) *used_default = FALSE;
  if (!check_buffers(srclen, src, dstlen, dst)) return 0;
  const UINT cp = resolve(codepage);
  const CodePageName* page = code_page_of(cp);
  const bool utf8 = cp == CP_UTF8;
  // UTF-8 represents every character; it takes no default character.
  if (!page || (utf8 && (default_char || used_default))) {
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
  const char fallback = default_char && *default_char ? *default_char : '?';
  bool substituted = false;
  Sink<char> out(dstlen > 0 ? dst : nullptr, static_cast<std::size_t>(dstlen));
  bool ok = true;
  if (const SingleByteTable* table = single_byte_table(cp)) {
    const bool ascii = lane == Lane::fast && table->ascii;
    for (std::size_t i = 0; i < n && !out.overflowed(); ++i) {
      if (ascii && src[i] < 0x80) {
        out.put(static_cast<char>(src[i]));
        continue;
      }
      int b = table->byte_of(src[i]);
      if (b >= 0) {
        out.put(static_cast<char>(b));
        continue;
      }
      // A character the page lacks, or a surrogate pair standing for one.
      out.put(fallback);
      substituted = true;
      if (i + 1 < n && is_high_surrogate(src[i]) && is_low_surrogate(src[i + 1])) ++i;
    }
  } else if (page->single_byte) {
    ok = false;
  } else if (lane == Lane::fast) {
    Converter& cv = cached_converter(*page, Direction::to_narrow);
    ok = cv.ok() && encode({cv, multibyte_keeps_ascii(*page)}, utf8, src, n, fallback, substituted, out);
  } else {
    Converter cv(page->iconv_name, "UTF-16LE");
    ok = cv.ok() && encode({cv, false}, utf8, src, n, fallback, substituted, out);
  }
  const int count = finish(ok, out.count(), out.overflowed());
  if (count && used_default) *used_default = substituted ? TRUE : FALSE;
  return count;
}

}  // namespace zenq::codepage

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
  return zenq::codepage::to_wide(zenq::codepage::Lane::fast, codepage, src, srclen, dst, dstlen);
}

int WideCharToMultiByte(UINT codepage, DWORD /*flags*/, const WCHAR* src, int srclen, char* dst, int dstlen,
                        const char* default_char, BOOL* used_default) {
  return zenq::codepage::to_narrow(zenq::codepage::Lane::fast, codepage, src, srclen, dst, dstlen, default_char,
                                   used_default);
}
