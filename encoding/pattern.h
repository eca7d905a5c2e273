// Perl-style regular expressions over narrow text (PCRE2): a compiled Pattern
// with a letter string of options, and the list of strings a match yields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "encoding/buffer.h"

struct pcre2_real_code_8;

// An ordered list of narrow strings: the whole match, then the groups.
class StringList {
 public:
  StringList() = default;

  std::uint32_t count() const { return static_cast<std::uint32_t>(items_.size()); }
  bool empty() const { return items_.empty(); }
  // The entry at index; an index past the end reads as the empty string.
  const NarrowString& operator[](std::uint32_t index) const;
  void append(NarrowString item) { items_.push_back(std::move(item)); }

 private:
  std::vector<NarrowString> items_;
};

class Pattern {
 public:
  // Option letters: 'i' caseless, 'm' multi-line, 's' undoes an earlier 'm',
  // 'g' turns off automatic capturing; others are ignored.
  static constexpr std::uint32_t kCaseless = 0x1;
  static constexpr std::uint32_t kMultiline = 0x2;
  static constexpr std::uint32_t kNoAutoCapture = 0x1000;

  Pattern() = default;
  explicit Pattern(const char* text, const char* letters = nullptr) { compile(text, letters); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern();

  // (Re)compiles, releasing any previous pattern first. Returns whether the
  // text compiled; a pattern that did not compile matches nothing.
  bool compile(const char* text, const char* letters = nullptr);
  // The first match in subject (up to its zero byte): the whole match and
  // then every group up to the highest that took part (a group that took no
  // part gives the empty string). No match: the empty list.
  StringList match(const char* subject) const;

  bool compiled() const { return code_ != nullptr; }
  std::uint32_t options() const { return options_; }
  // The option word that letters stand for.
  static std::uint32_t OptionsOf(const char* letters);

 private:
  void release();

  pcre2_real_code_8* code_ = nullptr;
  std::uint32_t options_ = 0;
};

// The pattern of that text and option letters, compiled once and kept for
// the next caller that asks for the same (NarrowString::match uses it: the
// browser check asks for the same patterns on every signature). At most
// kCachedPatterns are kept, the least recently asked for going first; any
// thread may ask and match at once (matching only reads a compiled pattern).
// A null text gives a pattern that matches nothing, not kept.
inline constexpr std::size_t kCachedPatterns = 32;
std::shared_ptr<const Pattern> CachedPattern(const char* text, const char* letters = nullptr);
