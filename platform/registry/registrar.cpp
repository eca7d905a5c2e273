/*
 * Reads a registration script into a tree of keys and values, then walks that tree to write it to
 * the registry or to take it out again. Parser cuts tokens on demand and builds Root and Item
 * objects by recursive descent; a malformed script surfaces as a SyntaxError, which the two public
 * functions turn into a result code. RegistrarUpdate touches the registry only after parse() has
 * returned, then handles the roots in script order, each in its own transaction. Replacements go
 * in after the tokens are cut, so their text cannot add braces or quotes to the structure.
 */
#include "platform/registry/registrar.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ascii_case.h"
#include "platform/registry/registry.h"
#include "platform/utf.h"

namespace {

constexpr std::size_t kMaxScript = 1 << 20;
// items() calls itself for each nested block, so this bounds the stack a script can use. A root's
// own items are depth 1, which makes 32 levels of braces the most that is accepted.
constexpr int kMaxDepth = 32;
// For a string this counts UTF-16 units without the final zero; for binary data it counts bytes.
constexpr std::size_t kMaxValueUnits = 16383;

// The word in front of a key name. no_remove makes a difference only in unregister_items and
// force_remove only in register_items; elsewhere both act like none.
enum class Flag { none, no_remove, force_remove, remove };

// The data as RegSetValueExW takes it: strings as UTF-16 with their final zero, numbers as four
// bytes, low byte first.
struct Value {
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;
};

// A val line always has its value set, which is why register_items dereferences it without a test.
// For a key an absent value means that the default value is left alone.
struct Item {
  bool is_value = false;  // a "val" line: a named value of the enclosing key
  Flag flag = Flag::none;
  std::u16string name;
  std::optional<Value> value;  // the key's default value, or the named value
  std::vector<Item> children;
};

struct Root {
  HKEY key;
  std::vector<Item> items;
};

struct SyntaxError {
  std::string why;
};

bool same_word(std::string_view a, std::string_view b) { return zenq::ascii::equal_ignore_case(a, b); }

struct Token {
  enum Kind { end, open, close, equals, word, quoted } kind = end;
  std::string text;  // word or quoted text, quotes undone, before replacement
};

// Holds views of the script and of the replacements, so both must outlive the parser. The grammar
// needs one token of lookahead, kept in peeked_.
class Parser {
 public:
  Parser(std::string_view text, std::span<const RegistrarReplacement> replacements)
      : text_(text), replacements_(replacements) {}

  // A byte offset. Scanning moves past a token before the grammar judges it, so after an error
  // this is usually behind the offending token.
  std::size_t offset() const { return pos_; }

  std::vector<Root> parse() {
    if (text_.size() > kMaxScript) throw SyntaxError{"script too long"};
    // Checked once for the whole text. The characters that split it later are ASCII and cannot
    // fall inside a multi-byte character, so each piece is valid UTF-8 too.
    if (!zenq::utf::valid_utf8(text_)) throw SyntaxError{"script is not UTF-8"};
    std::vector<Root> roots;
    for (Token t = next(); t.kind != Token::end; t = next()) {
      if (t.kind != Token::word) throw SyntaxError{"a root key name expected"};
      Root r{root_key(t.text), {}};
      expect(Token::open, "'{' after the root key");
      r.items = items(1);
      roots.push_back(std::move(r));
    }
    return roots;
  }

 private:
  static HKEY root_key(std::string_view name) {
    if (same_word(name, "HKCR") || same_word(name, "HKEY_CLASSES_ROOT")) return HKEY_CLASSES_ROOT;
    if (same_word(name, "HKCU") || same_word(name, "HKEY_CURRENT_USER")) return HKEY_CURRENT_USER;
    if (same_word(name, "HKLM") || same_word(name, "HKEY_LOCAL_MACHINE")) return HKEY_LOCAL_MACHINE;
    throw SyntaxError{"unknown root key '" + std::string(name) + "'"};
  }

  // The items of a key up to its closing brace.
  std::vector<Item> items(int depth) {
    if (depth > kMaxDepth) throw SyntaxError{"keys nested too deep"};
    std::vector<Item> r;
    for (;;) {
      Token t = next();
      if (t.kind == Token::close) return r;
      if (t.kind == Token::end) throw SyntaxError{"'}' missing"};
      Item item;
      // Keywords count only as bare words: a key that is really called val or Delete can be
      // written in quotes.
      if (t.kind == Token::word && same_word(t.text, "val")) {
        item.is_value = true;
        item.name = name_of(next(), "a value name after 'val'");
        expect(Token::equals, "'=' after the value name");
        item.value = value();
        r.push_back(std::move(item));
        continue;
      }
      if (t.kind == Token::word) {
        if (same_word(t.text, "NoRemove")) item.flag = Flag::no_remove;
        else if (same_word(t.text, "ForceRemove")) item.flag = Flag::force_remove;
        else if (same_word(t.text, "Delete")) item.flag = Flag::remove;
        if (item.flag != Flag::none) t = next();
      }
      item.name = name_of(t, "a key name");
      // Tested after replacement, so a replacement holding a backslash is refused instead of
      // turning one key into a path of several.
      if (item.name.size() > kMaxKeyNameLength || item.name.find(u'\\') != std::u16string::npos)
        throw SyntaxError{"key name too long or holding a backslash"};
      // Value and block are both optional, so the token is only looked at. If it is neither '='
      // nor '{' it stays in place and starts the next item.
      if (peek().kind == Token::equals) {
        next();
        item.value = value();
      }
      if (peek().kind == Token::open) {
        next();
        item.children = items(depth + 1);
      }
      r.push_back(std::move(item));
    }
  }

  Value value() {
    Token kind = next();
    if (kind.kind != Token::word) throw SyntaxError{"a value type (s, d or b) expected"};
    Token data = next();
    if (data.kind != Token::word && data.kind != Token::quoted) throw SyntaxError{"a value expected"};
    Value v;
    if (same_word(kind.text, "s")) {
      if (data.kind != Token::quoted) throw SyntaxError{"a string value is quoted"};
      std::u16string text = replaced(data.text);
      if (text.size() > kMaxValueUnits || text.find(u'\0') != std::u16string::npos)
        throw SyntaxError{"string value too long or holding a zero"};
      // The limit above leaves this zero out: a text of 16383 units is stored as 16384 units, or
      // 32768 bytes.
      text.push_back(u'\0');
      v.type = REG_SZ;
      v.bytes.resize(text.size() * 2);
      for (std::size_t i = 0; i < text.size(); ++i) {
        v.bytes[2 * i] = static_cast<BYTE>(text[i]);
        v.bytes[2 * i + 1] = static_cast<BYTE>(text[i] >> 8);
      }
    } else if (same_word(kind.text, "d")) {
      std::u16string digits = replaced(data.text);
      std::uint64_t n = 0;
      std::size_t i = 0;
      int base = 10;
      // A bare "0x" is too short for this branch, stays decimal and fails on its 'x'. "0x1F"
      // starts at i = 2 and gives 1 * 16 + 15 = 31.
      if (digits.size() > 2 && digits[0] == u'0' && (digits[1] == u'x' || digits[1] == u'X')) {
        base = 16;
        i = 2;
      }
      if (i >= digits.size()) throw SyntaxError{"a number expected"};
      for (; i < digits.size(); ++i) {
        char16_t c = digits[i];
        int d = (c >= u'0' && c <= u'9') ? c - u'0'
                : (base == 16 && c >= u'a' && c <= u'f') ? c - u'a' + 10
                : (base == 16 && c >= u'A' && c <= u'F') ? c - u'A' + 10 : -1;
        if (d < 0) throw SyntaxError{"a number expected"};
        n = n * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        // Tested after each digit, so n is below 2^32 before every multiplication and the 64-bit
        // product cannot wrap. 4294967295 passes; 4294967296 is refused at its last digit.
        if (n > 0xFFFFFFFFu) throw SyntaxError{"number out of the 32-bit range"};
      }
      v.type = REG_DWORD;
      v.bytes = {static_cast<BYTE>(n), static_cast<BYTE>(n >> 8), static_cast<BYTE>(n >> 16),
                 static_cast<BYTE>(n >> 24)};
    } else if (same_word(kind.text, "b")) {
      std::u16string hex = replaced(data.text);
      // Two digits make a byte, hence the doubled limit. An empty text passes and gives a value of
      // no bytes.
      if (hex.size() % 2 || hex.size() > 2 * kMaxValueUnits) throw SyntaxError{"bytes are pairs of hex digits"};
      auto digit = [](char16_t c) {
        return (c >= u'0' && c <= u'9') ? c - u'0'
               : (c >= u'a' && c <= u'f') ? c - u'a' + 10
               : (c >= u'A' && c <= u'F') ? c - u'A' + 10 : -1;
      };
      for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) throw SyntaxError{"bytes are pairs of hex digits"};
        v.bytes.push_back(static_cast<BYTE>(hi * 16 + lo));
      }
      v.type = REG_BINARY;
    } else {
      throw SyntaxError{"unknown value type '" + kind.text + "'"};
    }
    return v;
  }

  std::u16string name_of(const Token& t, const char* what) {
    if (t.kind != Token::word && t.kind != Token::quoted) throw SyntaxError{std::string(what) + " expected"};
    std::u16string n = replaced(t.text);
    // Replacement can leave a name empty or put a zero in it. An empty name would address the
    // enclosing key or its default value, and a zero would cut the name short where c_str() is
    // passed on.
    if (n.empty() || n.find(u'\0') != std::u16string::npos) throw SyntaxError{std::string(what) + " expected"};
    return n;
  }

  // The token's text with its %NAME% parts replaced.
  std::u16string replaced(std::string_view text) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t pct = text.find('%', i);
      // For "a%X%b" the first round copies "a" and appends the replacement of X, and the second
      // starts at "b" and ends the loop.
      out += zenq::utf::utf8_to_utf16(text.substr(i, pct == std::string_view::npos ? text.size() - i : pct - i));
      if (pct == std::string_view::npos) break;
      std::size_t close = text.find('%', pct + 1);
      if (close == std::string_view::npos) throw SyntaxError{"'%' without its closing '%'"};
      std::u16string name = zenq::utf::utf8_to_utf16(text.substr(pct + 1, close - pct - 1));
      if (name.empty()) {
        out += u'%';
      } else {
        bool found = false;
        for (const RegistrarReplacement& r : replacements_) {
          // The first match wins when names repeat. The value is appended without being scanned
          // again, so a '%' inside it stays as it is.
          const bool same = zenq::ascii::equal_ignore_case(r.name, name);
          if (same) {
            out += r.value;
            found = true;
            break;
          }
        }
        if (!found) throw SyntaxError{"no replacement for %" + zenq::utf::utf16_to_utf8(name) + "%"};
      }
      i = close + 1;
    }
    return out;
  }

  void expect(Token::Kind kind, const char* what) {
    if (next().kind != kind) throw SyntaxError{std::string(what) + " expected"};
  }

  // The reference points into peeked_ and is good only until next() takes the token away.
  const Token& peek() {
    if (!peeked_) peeked_ = scan();
    return *peeked_;
  }
  Token next() {
    if (peeked_) {
      Token t = std::move(*peeked_);
      peeked_.reset();
      return t;
    }
    return scan();
  }

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  // At the end of the text this returns a default Token, whose kind is end, however often it is
  // called.
  Token scan() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    Token t;
    if (pos_ >= text_.size()) return t;
    const char c = text_[pos_];
    // A brace is a token of its own when it stands alone; a name such as
    // {GUID} starts with one.
    const bool alone = pos_ + 1 >= text_.size() || is_space(text_[pos_ + 1]);
    // Only '{' has to stand alone. '}' and '=' are tokens wherever one starts, so "}}" closes two
    // keys.
    if ((c == '{' && alone) || c == '}' || c == '=') {
      ++pos_;
      t.kind = c == '{' ? Token::open : c == '}' ? Token::close : Token::equals;
      return t;
    }
    if (c == '\'') {
      t.kind = Token::quoted;
      ++pos_;
      for (;;) {
        if (pos_ >= text_.size()) throw SyntaxError{"unterminated quoted text"};
        // A doubled quote adds one quote and reading goes on; a single one ends the text. 'it''s'
        // gives it's.
        if (text_[pos_] == '\'') {
          if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
            t.text += '\'';
            pos_ += 2;
            continue;
          }
          ++pos_;
          return t;
        }
        t.text += text_[pos_++];
      }
    }
    t.kind = Token::word;
    while (pos_ < text_.size()) {
      const char d = text_[pos_];
      // A brace does not end a word: {GUID} keeps its closing brace, and a name with '{' directly
      // behind it swallows the brace instead of opening a block.
      if (is_space(d) || d == '=' || d == '\'') break;
      t.text += d;
      ++pos_;
    }
    return t;
  }

  std::string_view text_;
  std::span<const RegistrarReplacement> replacements_;
  std::size_t pos_ = 0;
  std::optional<Token> peeked_;
};

HRESULT from_status(LSTATUS s) { return HRESULT_FROM_WIN32(static_cast<DWORD>(s)); }

using zenq::registry::Key;

LSTATUS set_value(HKEY key, const std::u16string& name, const Value& v) {
  return RegSetValueExW(key, name.empty() ? nullptr : name.c_str(), 0, v.type, v.bytes.data(),
                        static_cast<DWORD>(v.bytes.size()));
}

// What is already gone counts as deleted, so a first registration with ForceRemove and a repeated
// removal both succeed.
LSTATUS tolerate_missing(LSTATUS s) { return s == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : s; }

// Works depth first in script order and stops at the first failure. It undoes nothing itself; that
// is left to the transaction RegistrarUpdate runs it in.
LSTATUS register_items(HKEY parent, const std::vector<Item>& items) {
  for (const Item& item : items) {
    LSTATUS s;
    if (item.is_value) {
      if ((s = set_value(parent, item.name, *item.value)) != ERROR_SUCCESS) return s;
      continue;
    }
    // ForceRemove clears the old tree and goes on to create the key afresh, while Delete is
    // finished here.
    if (item.flag == Flag::remove || item.flag == Flag::force_remove) {
      if ((s = tolerate_missing(RegDeleteTreeW(parent, item.name.c_str()))) != ERROR_SUCCESS) return s;
      if (item.flag == Flag::remove) continue;
    }
    Key key;
    if ((s = RegCreateKeyExW(parent, item.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(), nullptr)) !=
        ERROR_SUCCESS)
      return s;
    if (item.value && (s = set_value(key.get(), u"", *item.value)) != ERROR_SUCCESS) return s;
    if ((s = register_items(key.get(), item.children)) != ERROR_SUCCESS) return s;
  }
  return ERROR_SUCCESS;
}

LSTATUS unregister_items(HKEY parent, const std::vector<Item>& items) {
  for (const Item& item : items) {
    LSTATUS s;
    if (item.is_value) {
      if ((s = tolerate_missing(RegDeleteValueW(parent, item.name.c_str()))) != ERROR_SUCCESS) return s;
      continue;
    }
    if (item.flag == Flag::remove) continue;
    // The tree takes its values and subkeys with it, so the children need no visit.
    if (item.flag != Flag::no_remove) {
      if ((s = tolerate_missing(RegDeleteTreeW(parent, item.name.c_str()))) != ERROR_SUCCESS) return s;
      continue;
    }
    // A NoRemove key stays together with its default value; only its children are walked.
    Key key;
    s = RegOpenKeyExW(parent, item.name.c_str(), 0, KEY_ALL_ACCESS, key.out());
    if (s == ERROR_FILE_NOT_FOUND) continue;
    if (s != ERROR_SUCCESS) return s;
    if ((s = unregister_items(key.get(), item.children)) != ERROR_SUCCESS) return s;
  }
  return ERROR_SUCCESS;
}

}  // namespace

HRESULT RegistrarParse(std::string_view script, std::span<const RegistrarReplacement> replacements,
                       std::string* error) {
  Parser parser(script, replacements);
  try {
    parser.parse();
    return S_OK;
  } catch (const SyntaxError& e) {
    if (error) *error = e.why + " (before offset " + std::to_string(parser.offset()) + ")";
    return REGISTRAR_E_SYNTAX;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT RegistrarUpdate(std::string_view script, std::span<const RegistrarReplacement> replacements,
                        BOOL do_register) {
  std::vector<Root> roots;
  try {
    roots = Parser(script, replacements).parse();
  } catch (const SyntaxError&) {
    return REGISTRAR_E_SYNTAX;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  for (const Root& root : roots) {
    Key key;
    // RegRunTransaction refuses predefined keys, so an ordinary handle on the root is made first.
    // Handles opened from it share its database connection, which puts their changes inside the
    // transaction.
    LSTATUS s = RegCreateKeyExW(root.key, nullptr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
    if (s != ERROR_SUCCESS) return from_status(s);
    s = RegRunTransaction(key.get(), [&] {
      return do_register ? register_items(key.get(), root.items) : unregister_items(key.get(), root.items);
    });
    // Roots handled before the failing one are already committed and stay applied.
    if (s != ERROR_SUCCESS) return from_status(s);
  }
  return S_OK;
}
