// A zero-terminated narrow text of the system ANSI code page (as the narrow
// forms of the platform's services take names, captions and paths) in UTF-16.
#pragma once

#include <optional>
#include <string>

namespace zenq::ansi {

// The text up to its terminator, converted from CP_ACP (bytes the code page
// rejects become U+FFFD); nothing for a null pointer or a text the code page
// layer cannot convert.
std::optional<std::u16string> to_utf16(const char* text);

}  // namespace zenq::ansi
