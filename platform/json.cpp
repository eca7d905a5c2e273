#include "platform/json.h"

#include <cstdio>

#include "platform/utf.h"

namespace zenq::json {

namespace {

void put_escape(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFFu);
  out += buf;
}

// Escapes one code point for a JSON string; returns false when it needs no
// escape.
bool put_json_escape(std::string& out, char32_t c) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    default: break;
  }
  // Other controls, and the two line separators that script parsers treat as
  // line ends.
  if (c < 0x20 || c == 0x7F || c == 0x2028 || c == 0x2029) {
    put_escape(out, static_cast<unsigned>(c));
    return true;
  }
  return false;
}

}  // namespace

std::string quote(std::u16string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = zenq::utf::next_utf16(s, i);
    if (zenq::utf::is_surrogate(c)) {
      // A lone surrogate has no UTF-8 form; the escape keeps it exactly.
      put_escape(out, static_cast<unsigned>(c));
    } else if (!put_json_escape(out, c)) {
      zenq::utf::append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

std::string quote_utf8(std::string_view s) { return quote(zenq::utf::utf8_to_utf16(s)); }

}  // namespace zenq::json
