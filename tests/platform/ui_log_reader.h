// Reads the UI log back for tests: a strict little JSON parser (one object
// per line, UTF-8 checked, strings decoded to UTF-16 so that they compare
// with the texts the system shows).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/utf.h"

namespace ui_log {

struct Json {
  enum class Type { null, boolean, number, string, array, object };
  Type type = Type::null;
  bool boolean = false;
  double number = 0;
  std::u16string string;
  std::vector<Json> items;
  std::map<std::string, Json> members;

  bool is_null() const { return type == Type::null; }
  bool has(const std::string& key) const { return members.count(key) != 0; }
  const Json& operator[](const std::string& key) const {
    static const Json missing;
    auto it = members.find(key);
    return it == members.end() ? missing : it->second;
  }
};

class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}

  // The whole text is one value (surrounding blanks allowed).
  std::optional<Json> parse() {
    if (!zenq::utf::valid_utf8(s_)) return std::nullopt;
    Json v;
    skip();
    if (!value(v, 0)) return std::nullopt;
    skip();
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool word(const char* w) {
    std::string_view v(w);
    if (s_.compare(i_, v.size(), v) != 0) return false;
    i_ += v.size();
    return true;
  }

  bool value(Json& v, int depth) {
    if (depth > 32 || i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v.type = Json::Type::string;
      return string(v.string);
    }
    if (word("null")) { v.type = Json::Type::null; return true; }
    if (word("true")) { v.type = Json::Type::boolean; v.boolean = true; return true; }
    if (word("false")) { v.type = Json::Type::boolean; v.boolean = false; return true; }
    return number(v);
  }

  bool number(Json& v) {
    std::size_t start = i_;
    eat('-');
    if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return false;
    if (s_[i_] == '0') ++i_;
    else while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    if (eat('.')) {
      if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return false;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    v.type = Json::Type::number;
    v.number = std::stod(s_.substr(start, i_ - start));
    return true;
  }

  bool hex4(char16_t& out) {
    if (i_ + 4 > s_.size()) return false;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    out = static_cast<char16_t>(v);
    return true;
  }

  bool string(std::u16string& out) {
    if (!eat('"')) return false;
    for (;;) {
      if (i_ >= s_.size()) return false;
      unsigned char b = static_cast<unsigned char>(s_[i_]);
      if (b == '"') { ++i_; return true; }
      if (b < 0x20) return false;  // raw control characters are not allowed
      if (b == '\\') {
        ++i_;
        if (i_ >= s_.size()) return false;
        char e = s_[i_++];
        switch (e) {
          case '"': out += u'"'; break;
          case '\\': out += u'\\'; break;
          case '/': out += u'/'; break;
          case 'b': out += u'\b'; break;
          case 'f': out += u'\f'; break;
          case 'n': out += u'\n'; break;
          case 'r': out += u'\r'; break;
          case 't': out += u'\t'; break;
          case 'u': {
            char16_t u;
            if (!hex4(u)) return false;
            out += u;
            break;
          }
          default: return false;
        }
        continue;
      }
      // One UTF-8 sequence (already checked) to UTF-16.
      zenq::utf::append_utf16(out, zenq::utf::next_utf8(s_, i_));
    }
  }

  bool array(Json& v, int depth) {
    v.type = Json::Type::array;
    eat('[');
    skip();
    if (eat(']')) return true;
    for (;;) {
      Json item;
      skip();
      if (!value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      skip();
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }

  bool object(Json& v, int depth) {
    v.type = Json::Type::object;
    eat('{');
    skip();
    if (eat('}')) return true;
    for (;;) {
      skip();
      std::u16string key;
      if (!string(key)) return false;
      std::string k;
      for (char16_t u : key) {
        if (u >= 0x80) return false;  // the log's keys are ASCII
        k += static_cast<char>(u);
      }
      if (v.members.count(k)) return false;
      skip();
      if (!eat(':')) return false;
      skip();
      Json item;
      if (!value(item, depth + 1)) return false;
      v.members.emplace(k, std::move(item));
      skip();
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  const std::string& s_;
  std::size_t i_ = 0;
};

inline std::optional<Json> parse(const std::string& line) { return Parser(line).parse(); }

// Every line of the log file; a line that does not parse as one JSON object
// is returned as null so that the test sees it fail.
inline std::vector<std::optional<Json>> read(const std::string& path, std::vector<std::string>* raw = nullptr) {
  std::vector<std::optional<Json>> out;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (raw) raw->push_back(line);
    std::optional<Json> v = parse(line);
    if (v && v->type != Json::Type::object) v.reset();
    out.push_back(std::move(v));
  }
  return out;
}

// The lines that parse as JSON objects; *bad counts those that do not, and
// *text (when given) receives the whole file, for checks of what it must
// never hold.
inline std::vector<Json> read_objects(const std::string& path, std::size_t* bad, std::string* text = nullptr) {
  std::vector<std::string> raw;
  std::vector<Json> out;
  *bad = 0;
  for (auto& v : read(path, &raw)) {
    if (v) out.push_back(std::move(*v));
    else ++*bad;
  }
  if (text) {
    text->clear();
    for (const auto& l : raw) *text += l + "\n";
  }
  return out;
}

// Every line of the log, each of which must be a JSON object.
inline std::vector<Json> read_all_objects(const std::string& path) {
  std::size_t bad = 0;
  std::vector<Json> out = read_objects(path, &bad);
  EXPECT_EQ(bad, 0u) << "lines of " << path << " that are not JSON objects";
  return out;
}

}  // namespace ui_log
