/*
 * Converts strings between the script engine's bytes, UTF-16 and UTF-8; both conversions between
 * the engine and UTF-8 pass through UTF-16.
 */
#include "host/script_text.h"

namespace zenq::script {

std::u16string engine_to_utf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c = utf::next_utf8(bytes, i, true);
    utf::append_utf16(out, c == utf::kIllFormed ? utf::kReplacement : c);
  }
  return out;
}

std::string utf16_to_engine(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  // Surrogates are not joined: U+1F600 goes out as D83D and DE00, three bytes each.
  for (char16_t u : text) utf::append_utf8(out, u);
  return out;
}

std::string utf8_to_engine(std::string_view text) { return utf16_to_engine(utf8_to_utf16(text)); }

std::string engine_to_utf8(std::string_view bytes) { return utf16_to_utf8(engine_to_utf16(bytes)); }

}  // namespace zenq::script
