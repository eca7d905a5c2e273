// Text helpers and the UI log: one JSON object per line, UTF-8.
#include <cstdio>

#include "platform/codepage.h"
#include "platform/ui/internal.h"

namespace ui_internal {

namespace {

void put_utf8(std::string& out, char32_t c) {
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

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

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

std::string to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char16_t u = s[i];
    if (is_high(u) && i + 1 < s.size() && is_low(s[i + 1])) {
      put_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (is_high(u) || is_low(u)) {
      put_utf8(out, 0xFFFD);
    } else {
      put_utf8(out, u);
    }
  }
  return out;
}

std::u16string from_utf8(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t c = 0;
    std::size_t n = 0;
    if (b < 0x80) { c = b; n = 1; }
    else if (b >= 0xC2 && b < 0xE0) { c = b & 0x1F; n = 2; }
    else if (b >= 0xE0 && b < 0xF0) { c = b & 0x0F; n = 3; }
    else if (b >= 0xF0 && b < 0xF5) { c = b & 0x07; n = 4; }
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      unsigned char cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      else c = (c << 6) | (cb & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    if (ok && ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)))
      ok = false;
    if (!ok) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += n;
  }
  return out;
}

std::u16string wide_from(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

std::u16string wide_from_ansi(LPCSTR s) {
  if (!s || !*s) return {};
  int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
  if (n <= 0) return {};
  std::u16string out(static_cast<std::size_t>(n), u'\0');
  n = MultiByteToWideChar(CP_ACP, 0, s, -1, out.data(), n);
  if (n <= 0) return {};
  out.resize(static_cast<std::size_t>(n) - 1);  // the terminator
  return out;
}

std::string json_string(std::u16string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    char16_t u = s[i];
    if (is_high(u) && i + 1 < s.size() && is_low(s[i + 1])) {
      put_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (is_high(u) || is_low(u)) {
      // A lone surrogate has no UTF-8 form; the escape keeps it exactly.
      put_escape(out, u);
    } else if (!put_json_escape(out, u)) {
      put_utf8(out, u);
    }
  }
  out += '"';
  return out;
}

std::string json_string_utf8(std::string_view s) { return json_string(from_utf8(s)); }

const char* kind_name(ElementKind kind) {
  switch (kind) {
    case ElementKind::message_box: return "message_box";
    case ElementKind::sign_dialog: return "sign_dialog";
    case ElementKind::open_file: return "open_file";
    case ElementKind::save_file: return "save_file";
    case ElementKind::viewer: return "viewer";
  }
  return "unknown";
}

void log_element(const Element& e, const std::optional<std::string>& answer, const LogExtra& extra) {
  std::string line = "{\"kind\":\"";
  line += kind_name(e.kind);
  line += "\",\"title\":";
  line += e.title ? json_string(*e.title) : std::string("null");
  line += ",\"text\":" + json_string(e.text);
  if (e.style) line += ",\"style\":" + std::to_string(*e.style);
  if (e.template_id) {
    line += ",\"template\":" + std::to_string(*e.template_id);
    line += ",\"label\":" + json_string(e.label);
  }
  line += ",\"owner\":";
  if (!e.owner) line += "\"none\"";
  else if (e.owner == foreground_window()) line += "\"foreground\"";
  else line += "\"window\"";
  if (e.kind == ElementKind::open_file || e.kind == ElementKind::save_file) {
    line += ",\"filter\":[";
    for (std::size_t i = 0; i < e.filter.size(); ++i) {
      if (i) line += ',';
      line += json_string(e.filter[i]);
    }
    line += "],\"default_ext\":";
    line += e.default_ext ? json_string(*e.default_ext) : std::string("null");
    line += ",\"flags\":" + std::to_string(e.flags);
    line += ",\"error\":" + std::to_string(extra.error.value_or(0));
  }
  line += ",\"answer\":";
  line += answer ? json_string_utf8(*answer) : std::string("null");
  if (!extra.rejected.empty()) line += ",\"rejected\":" + json_string_utf8(extra.rejected);
  if (!extra.refused.empty()) line += ",\"refused\":" + json_string_utf8(extra.refused);
  line += "}";
  write_log_line(line);
}

}  // namespace ui_internal
