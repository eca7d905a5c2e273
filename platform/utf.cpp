/*
 * Converts between UTF-8 and UTF-16 one code point at a time. Two readers decode at an index and
 * advance it, two appenders encode, and the whole-string functions loop over such a pair. The
 * readers report bad input in-band, as kIllFormed or a lone surrogate, and each conversion chooses
 * between replacing it and giving up.
 */
#include "platform/utf.h"

namespace zenq::utf {

char32_t next_utf8(std::string_view s, std::size_t& i, bool allow_surrogates) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  std::size_t extra;
  char32_t c;
  // The smallest value that needs this length. C0 80 decodes to 0, below 0x80, and is refused as
  // overlong.
  char32_t min;
  if ((b & 0xE0) == 0xC0) {
    extra = 1;
    c = b & 0x1F;
    min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2;
    c = b & 0x0F;
    min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3;
    c = b & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return kIllFormed;
  }
  // The caller guarantees i < s.size(), so the subtraction cannot wrap. E2 82 at the end leaves
  // one byte where two are needed.
  if (s.size() - i - 1 < extra) {
    ++i;
    return kIllFormed;
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) {
      ++i;
      return kIllFormed;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    c = (c << 6) | (t & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (!allow_surrogates && is_surrogate(c))) {
    ++i;
    return kIllFormed;
  }
  i += extra + 1;
  return c;
}

char32_t next_utf16(std::u16string_view s, std::size_t& i) {
  char32_t c = s[i++];
  // A high surrogate at the end of the text, or one without a low surrogate after it, is returned
  // alone and the next unit is left unread.
  if (is_high_surrogate(c) && i < s.size() && is_low_surrogate(s[i]))
    c = 0x10000 + ((c - 0xD800) << 10) + (s[i++] - 0xDC00);
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append_utf16(std::u16string& out, char32_t c) {
  if (c >= 0x10000) {
    // The remaining 20 bits split into two halves: U+1F600 becomes 0xF600, giving D83D and DE00.
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  } else {
    out += static_cast<char16_t>(c);
  }
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (next_utf8(s, i) == kIllFormed) return false;
  return true;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  // One unit per byte is always enough, since even a four-byte sequence gives only two units.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = next_utf8(s, i);
    append_utf16(out, c == kIllFormed ? kReplacement : c);
  }
  return out;
}

std::optional<std::u16string> utf8_to_utf16_strict(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = next_utf8(s, i);
    if (c == kIllFormed) return std::nullopt;
    append_utf16(out, c);
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  // This is only a starting size; one unit such as U+20AC takes three bytes, and the string grows
  // as needed.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = next_utf16(s, i);
    append_utf8(out, is_surrogate(c) ? kReplacement : c);
  }
  return out;
}

std::optional<std::string> utf16_to_utf8_strict(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = next_utf16(s, i);
    // next_utf16 has already joined proper pairs, so a surrogate seen here is unpaired.
    if (is_surrogate(c)) return std::nullopt;
    append_utf8(out, c);
  }
  return out;
}

}  // namespace zenq::utf
