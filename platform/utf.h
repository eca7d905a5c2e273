// UTF-8 and UTF-16: the one conversion the platform layer and the command
// use between the system's wide texts and the UTF-8 of files, terminals and
// the profile database.
//
// UTF-8 is read strictly: overlong forms, surrogates, values past U+10FFFF,
// stray continuation bytes and cut-off sequences are ill-formed, and an
// ill-formed sequence is passed over one byte at a time (each such byte
// becomes one U+FFFD where a conversion replaces).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zenq::utf {

inline constexpr char32_t kReplacement = 0xFFFD;
// What next_utf8 gives for an ill-formed sequence; no code point is this.
inline constexpr char32_t kIllFormed = 0xFFFFFFFF;

inline bool is_high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool is_low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
inline bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// The code point of the sequence at s[i] (i < s.size()), i moved past it;
// kIllFormed with i moved one byte for an ill-formed sequence.
// allow_surrogates takes a surrogate encoded on its own (as script engines
// write unpaired halves) as that surrogate.
char32_t next_utf8(std::string_view s, std::size_t& i, bool allow_surrogates = false);

// The code point at s[i] (i < s.size()), i moved past it: a surrogate pair
// as one code point, an unpaired surrogate as itself.
char32_t next_utf16(std::u16string_view s, std::size_t& i);

// Appends c (below U+110000) as UTF-8; a surrogate becomes its three-byte
// form, which only allow_surrogates reads back.
void append_utf8(std::string& out, char32_t c);
// Appends c (below U+110000) as one unit or a surrogate pair.
void append_utf16(std::u16string& out, char32_t c);

bool valid_utf8(std::string_view s);

// Ill-formed bytes each become U+FFFD.
std::u16string utf8_to_utf16(std::string_view s);
// Nothing when s is not well-formed UTF-8.
std::optional<std::u16string> utf8_to_utf16_strict(std::string_view s);

// Unpaired surrogates each become U+FFFD.
std::string utf16_to_utf8(std::u16string_view s);
// Nothing when s holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8_strict(std::u16string_view s);

}  // namespace zenq::utf
