#include "encoding/codec.h"

#include <array>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "encoding/text.h"
#include "platform/codepage.h"

namespace {

// ---- tables -----------------------------------------------------------------

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two hexadecimal characters for every byte value.
constexpr auto kHexPairs = [] {
  std::array<std::array<char, 2>, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = {kHexDigits[i >> 4], kHexDigits[i & 15]};
  return t;
}();

// The value of one hexadecimal character, by a formula that gives 0-9 for the
// digits and 10-15 for a-f and A-F, and some value for everything else.
constexpr auto kHexValues = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<std::uint8_t>((c & 0x30) == 0x30 ? (c & 0x0F) : (c & 0x07) + 9);
  return t;
}();

// Two base64 characters for every 12-bit value, so that three bytes take two
// look-ups.
constexpr auto kBase64Pairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (int i = 0; i < 4096; ++i) t[i] = {kBase64Alphabet[i >> 6], kBase64Alphabet[i & 63]};
  return t;
}();

// The same pairs as two UTF-16 units, for texts written straight into a page
// string (little-endian: the first character in the low half).
constexpr auto kBase64Pairs16 = [] {
  std::array<std::uint32_t, 4096> t{};
  for (int i = 0; i < 4096; ++i)
    t[i] = static_cast<std::uint32_t>(kBase64Alphabet[i >> 6]) | static_cast<std::uint32_t>(kBase64Alphabet[i & 63]) << 16;
  return t;
}();

constexpr auto kHexPairs16 = [] {
  std::array<std::uint32_t, 256> t{};
  for (int i = 0; i < 256; ++i)
    t[i] = static_cast<std::uint32_t>(kHexDigits[i >> 4]) | static_cast<std::uint32_t>(kHexDigits[i & 15]) << 16;
  return t;
}();

constexpr std::uint8_t kSkip = 0x80;  // not in the alphabet: skipped
constexpr std::uint8_t kPad = 0x40;   // '=': the value 0, and it ends the data

constexpr auto kBase64Values = [] {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kSkip;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::uint8_t>(i);
  t['='] = kPad;
  return t;
}();

// A character's value already shifted into its place of a 24-bit group; every
// character that is not a plain alphabet character carries kBad, so that a
// group of four is checked with one test.
constexpr std::uint32_t kBad = 0x01000000;

constexpr std::array<std::uint32_t, 256> shifted_values(int shift) {
  std::array<std::uint32_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t v = kBase64Values[c];
    t[c] = v < 64 ? static_cast<std::uint32_t>(v) << shift : kBad;
  }
  return t;
}
constexpr auto kShift18 = shifted_values(18);
constexpr auto kShift12 = shifted_values(12);
constexpr auto kShift6 = shifted_values(6);
constexpr auto kShift0 = shifted_values(0);

std::uint32_t checked_size(std::uint64_t n) {
  if (n > 0xFFFFFFFFu) throw std::bad_alloc();
  return static_cast<std::uint32_t>(n);
}

inline std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);  // the platform is little-endian
}

inline void put_pair(char* out, std::uint32_t index) { std::memcpy(out, kBase64Pairs[index].data(), 2); }
inline void put_pair(char16_t* out, std::uint32_t index) { std::memcpy(out, &kBase64Pairs16[index], 4); }

// Eight characters from the top 48 bits of x.
template <class Char>
inline void encode6(Char* out, std::uint64_t x) {
  put_pair(out, static_cast<std::uint32_t>(x >> 52) & 0xFFF);
  put_pair(out + 2, static_cast<std::uint32_t>(x >> 40) & 0xFFF);
  put_pair(out + 4, static_cast<std::uint32_t>(x >> 28) & 0xFFF);
  put_pair(out + 6, static_cast<std::uint32_t>(x >> 16) & 0xFFF);
}

// The decoders read narrow bytes, or the units of a page string that are all
// below 0x80 (the caller checks), through the same tables.
template <class Char>
inline std::uint8_t index_of(Char c) {
  return static_cast<std::uint8_t>(c);
}

template <class Char>
inline std::uint32_t decode_quad(const Char* s) {
  return kShift18[index_of(s[0])] | kShift12[index_of(s[1])] | kShift6[index_of(s[2])] | kShift0[index_of(s[3])];
}

// Writes the three bytes of a 24-bit group as one four-byte store; the fourth
// byte lands in room the caller keeps beyond the group.
inline void store_group(std::uint8_t* out, std::uint32_t group) {
  std::uint32_t be = __builtin_bswap32(group << 8);
  std::memcpy(out, &be, 4);
}

// Two groups as one eight-byte store; the last two bytes land in room the
// caller keeps beyond them.
inline void store_groups(std::uint8_t* out, std::uint32_t first, std::uint32_t second) {
  std::uint64_t be = __builtin_bswap64(static_cast<std::uint64_t>(first) << 40 | static_cast<std::uint64_t>(second) << 16);
  std::memcpy(out, &be, 8);
}

}  // namespace

// ---- hexadecimal --------------------------------------------------------------

namespace {

// The 2n characters of n bytes.
void hex_into(char* out, const std::uint8_t* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) std::memcpy(out + 2 * i, kHexPairs[src[i]].data(), 2);
}
void hex_into(char16_t* out, const std::uint8_t* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) std::memcpy(out + 2 * i, &kHexPairs16[src[i]], 4);
}

template <class Char>
ByteBuffer hex_decode_text(const Char* s, std::size_t length) {
  ByteBuffer out;
  std::uint32_t n = checked_size(length / 2);
  if (n == 0) return out;
  out.allocate(n);
  std::uint8_t* o = out.data();
  for (std::uint32_t i = 0; i < n; ++i)
    o[i] = static_cast<std::uint8_t>(16 * kHexValues[index_of(s[2 * static_cast<std::size_t>(i)])] +
                                     kHexValues[index_of(s[2 * static_cast<std::size_t>(i) + 1])]);
  return out;
}

// ---- base64 -------------------------------------------------------------------

std::uint64_t base64_length(std::uint64_t n) { return (n + 2) / 3 * 4; }

// The 4 * ceil(n / 3) characters of n bytes.
template <class Char>
void base64_into(Char* out, const std::uint8_t* src, std::size_t n) {
  std::size_t i = 0;
  // Twelve bytes to sixteen characters per round, read as two 64-bit words of
  // which the top six bytes are used.
  for (; i + 14 <= n; i += 12, out += 16) {
    encode6(out, load_be64(src + i));
    encode6(out + 8, load_be64(src + i + 6));
  }
  for (; i + 3 <= n; i += 3, out += 4) {
    std::uint32_t v = static_cast<std::uint32_t>(src[i]) << 16 | static_cast<std::uint32_t>(src[i + 1]) << 8 | src[i + 2];
    put_pair(out, v >> 12);
    put_pair(out + 2, v & 0xFFF);
  }
  std::size_t rest = n - i;
  if (rest) {
    std::uint32_t v = static_cast<std::uint32_t>(src[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(src[i + 1]) << 8;
    out[0] = static_cast<Char>(kBase64Alphabet[v >> 18]);
    out[1] = static_cast<Char>(kBase64Alphabet[(v >> 12) & 63]);
    out[2] = static_cast<Char>(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out[3] = static_cast<Char>('=');
  }
}

template <class Char>
ByteBuffer base64_decode_text(const Char* text, std::size_t length) {
  ByteBuffer out;
  // Every group takes four characters of the text, so whole groups fill at
  // most the capacity; the room beyond it holds a trailing group of two or
  // three characters (up to two bytes) and the extra byte of a group store.
  std::uint64_t capacity = static_cast<std::uint64_t>(length / 4) * 3;
  if (capacity < 3) return out;
  out.allocate(checked_size(capacity + 2));
  std::uint8_t* o = out.data();
  const Char* s = text;
  const Char* end = s + length;
  std::size_t count = 0;
  std::uint32_t vals[4] = {0, 0, 0, 0};
  bool pad[4] = {false, false, false, false};
  unsigned k = 0;  // characters collected into the current group
  bool ended = false;
  while (s < end) {
    if (k == 0) {
      // Runs of plain alphabet characters, two groups a round.
      while (end - s >= 16) {
        std::uint32_t x0 = decode_quad(s), x1 = decode_quad(s + 4);
        std::uint32_t x2 = decode_quad(s + 8), x3 = decode_quad(s + 12);
        if ((x0 | x1 | x2 | x3) & kBad) break;
        store_groups(o + count, x0, x1);
        store_groups(o + count + 6, x2, x3);
        count += 12;
        s += 16;
      }
      while (end - s >= 8) {
        std::uint32_t x = decode_quad(s);
        std::uint32_t y = decode_quad(s + 4);
        if ((x | y) & kBad) break;
        store_groups(o + count, x, y);
        count += 6;
        s += 8;
      }
      if (end - s >= 4) {
        std::uint32_t x = decode_quad(s);
        if (!(x & kBad)) {
          store_group(o + count, x);
          count += 3;
          s += 4;
          continue;
        }
      }
      if (s >= end) break;
    }
    // One character at a time: skipped characters, padding, a split group.
    std::uint8_t v = kBase64Values[index_of(*s++)];
    if (v == kSkip) continue;
    pad[k] = v == kPad;
    vals[k] = pad[k] ? 0 : v;
    if (++k < 4) continue;
    k = 0;
    std::uint32_t group = vals[0] << 18 | vals[1] << 12 | vals[2] << 6 | vals[3];
    store_group(o + count, group);
    unsigned got = pad[2] ? 1 : pad[3] ? 2 : 3;
    count += got;
    if (got < 3) {  // padding ends the data
      ended = true;
      break;
    }
  }
  if (!ended && k >= 2) {
    // A trailing group cut short: the bytes its characters determine.
    o[count++] = static_cast<std::uint8_t>(vals[0] << 2 | vals[1] >> 4);
    if (k == 3 && !pad[2]) o[count++] = static_cast<std::uint8_t>(vals[1] << 4 | vals[2] >> 2);
  }
  out.resize(static_cast<std::uint32_t>(count));
  return out;
}

// A page string of `length` units, filled by write(units), when the thread's
// ANSI code page reads 7-bit text as it is: the text the narrow form would
// give, without it. Nothing when the code page does not (the caller takes
// the narrow way) or the length is out of reach; *made says which.
template <class Write>
BSTR ascii_page_string(std::uint64_t length, bool* made, Write write) {
  *made = zenq::codepage::keeps_ascii(CP_THREAD_ACP);
  if (!*made) return nullptr;
  // The narrow way measures the terminator too, in an int.
  if (length >= static_cast<std::uint64_t>(INT_MAX)) return nullptr;
  BSTR page = SysAllocStringLen(nullptr, static_cast<ULONG>(length));
  if (page) write(reinterpret_cast<char16_t*>(page));
  return page;
}

// The units of a page string up to its first U+0000 (where its narrow form
// ends), when they are all 7-bit and the system's ANSI code page writes them
// as they are: then they are the narrow text itself.
std::optional<std::u16string_view> ascii_text_of(BSTR page) {
  const ULONG units = SysStringLen(page);
  std::size_t n = 0;
  // Four units at a time while none is 0x80 or above and none is zero.
  for (; n + 4 <= units; n += 4) {
    std::uint64_t w;
    std::memcpy(&w, page + n, 8);
    const std::uint64_t zero = (w - 0x0001000100010001ull) & ~w & 0x8000800080008000ull;
    if ((w & 0xFF80FF80FF80FF80ull) | zero) break;
  }
  for (; n < units; ++n) {
    const char16_t u = page[n];
    if (u == 0) break;
    if (u >= 0x80) return std::nullopt;
  }
  if (!zenq::codepage::keeps_ascii(CP_ACP)) return std::nullopt;
  return std::u16string_view(reinterpret_cast<const char16_t*>(page), n);
}

// The bytes of a buffer up to its first zero byte: what its to_string() reads as a text.
std::size_t text_length(const ByteBuffer& b) {
  const void* zero = b.length() ? std::memchr(b.data(), 0, b.length()) : nullptr;
  return zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - b.data()) : b.length();
}

}  // namespace

NarrowString hex_encode(const void* bytes, std::uint32_t n) {
  NarrowString text;
  text.reserve(checked_size(2ull * n + 1));
  const auto* src = static_cast<const std::uint8_t*>(bytes);
  if (!src) n = 0;
  hex_into(text.data(), src, n);
  text.data()[2 * static_cast<std::size_t>(n)] = '\0';
  return text;
}

ByteBuffer hex_decode(const char* text) {
  if (!text) return ByteBuffer();
  return hex_decode_text(text, std::strlen(text));
}

NarrowString base64_encode(const void* bytes, std::uint32_t n) {
  const auto* src = static_cast<const std::uint8_t*>(bytes);
  if (!src) n = 0;
  std::uint64_t chars = base64_length(n);
  NarrowString text;
  text.reserve(checked_size(chars + 1));
  base64_into(text.data(), src, n);
  text.data()[chars] = '\0';
  return text;
}

ByteBuffer base64_decode(const char* text) {
  if (!text) return ByteBuffer();
  return base64_decode_text(text, std::strlen(text));
}

// ---- the rules ----------------------------------------------------------------

ByteBuffer decode_input(BSTR page, OPTION flags, OPTION base64_bit, OPTION hex_bit, bool honours_utf8) {
  ByteBuffer out;
  if (flags & (base64_bit | hex_bit)) {
    const bool base64 = flags & base64_bit;
    // 7-bit text is decoded where it lies; anything else through the ANSI
    // code page first.
    if (auto ascii = ascii_text_of(page))
      return base64 ? base64_decode_text(ascii->data(), ascii->size()) : hex_decode_text(ascii->data(), ascii->size());
    const NarrowString text = to_ansi_string(page);
    return base64 ? base64_decode(text.data()) : hex_decode(text.data());
  }
  if (honours_utf8 && (flags & PLAINTEXT_UTF8)) {
    to_utf8_bytes(page, out);
  } else {
    to_ansi_bytes(page, out);
  }
  return out;
}

BSTR encode_output(const std::uint8_t* bytes, std::uint32_t n, OPTION flags) {
  const std::uint8_t* src = bytes ? bytes : reinterpret_cast<const std::uint8_t*>("");
  if (!bytes) n = 0;
  bool made = false;
  if (flags & OUTPUT_BASE64) {
    BSTR page = ascii_page_string(base64_length(n), &made, [&](char16_t* out) { base64_into(out, src, n); });
    return made ? page : to_page_string(base64_encode(bytes, n));
  }
  if (flags & OUTPUT_HEX) {
    BSTR page = ascii_page_string(2ull * n, &made, [&](char16_t* out) { hex_into(out, src, n); });
    return made ? page : to_page_string(hex_encode(bytes, n));
  }
  return to_page_string(bytes, n);
}

ByteBuffer decode_file_input(const ByteBuffer& contents, OPTION flags, OPTION base64_bit, OPTION hex_bit) {
  const char* text = reinterpret_cast<const char*>(contents.data());
  if (flags & base64_bit) return base64_decode_text(text, text_length(contents));
  if (flags & hex_bit) return hex_decode_text(text, text_length(contents));
  return contents;
}

ByteBuffer decode_file_input(ByteBuffer&& contents, OPTION flags, OPTION base64_bit, OPTION hex_bit) {
  if (flags & (base64_bit | hex_bit)) return decode_file_input(static_cast<const ByteBuffer&>(contents), flags, base64_bit, hex_bit);
  return std::move(contents);
}

ByteBuffer encode_file_output(const ByteBuffer& bytes, OPTION flags) {
  ByteBuffer out;
  const bool base64 = flags & OUTPUT_BASE64;
  if (base64 || (flags & OUTPUT_HEX)) {
    // The text goes straight into the file's buffer, no terminator.
    const std::uint64_t chars = base64 ? base64_length(bytes.length()) : 2ull * bytes.length();
    if (chars == 0) return out;
    out.allocate(checked_size(chars));
    char* text = reinterpret_cast<char*>(out.data());
    if (base64) base64_into(text, bytes.data(), bytes.length());
    else hex_into(text, bytes.data(), bytes.length());
    return out;
  }
  out = bytes;
  return out;
}
