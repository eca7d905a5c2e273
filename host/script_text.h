// Text as the script host moves it between the script engine, page strings
// and the outside world (files, standard output).
//
// The engine keeps strings as CESU-8: each UTF-16 unit on its own, so that a
// character outside the basic plane is two script characters (a surrogate
// pair), as the language has it. Page strings are UTF-16. Files, arguments
// and standard output are UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "platform/utf.h"

namespace zenq::script {

// UTF-8 to UTF-16; bytes that do not form a character become U+FFFD, each
// on its own.
using zenq::utf::utf8_to_utf16;

// UTF-16 to UTF-8; a surrogate without its partner becomes U+FFFD.
using zenq::utf::utf16_to_utf8;

// The engine's bytes of a string to UTF-16 units. Surrogates encoded on
// their own come back as the units they are (a pair stays a pair, a lone one
// stays lone); a four-byte UTF-8 sequence becomes a surrogate pair; bytes
// that do not decode become U+FFFD.
std::u16string engine_to_utf16(std::string_view bytes);

// UTF-16 units to the bytes the engine takes: every unit encoded on its own.
std::string utf16_to_engine(std::u16string_view text);

// UTF-8 (a file, an argument) to the engine's bytes.
std::string utf8_to_engine(std::string_view text);
// The engine's bytes to UTF-8 (for output).
std::string engine_to_utf8(std::string_view bytes);

}  // namespace zenq::script
