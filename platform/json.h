// JSON string literals: the text quoted, with the escapes JSON needs, the
// other control characters and the two line separators that script parsers
// treat as line ends escaped as \uXXXX, a lone surrogate kept as its escape.
#pragma once

#include <string>
#include <string_view>

namespace zenq::json {

std::string quote(std::u16string_view s);
std::string quote_utf8(std::string_view s);  // UTF-8 in

}  // namespace zenq::json
