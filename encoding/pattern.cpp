#define PCRE2_CODE_UNIT_WIDTH 8
#include "encoding/pattern.h"

#include <pcre2.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

struct MatchDataFree {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

struct MatchContextFree {
  void operator()(pcre2_match_context* mc) const { pcre2_match_context_free(mc); }
};
using MatchContext = std::unique_ptr<pcre2_match_context, MatchContextFree>;

// Backtracking is bounded, so that a pattern that backtracks without end on
// its subject fails (no match) instead of holding the thread: calls of the
// internal match function, nesting of backtracking points, and the heap the
// matcher may take for them (in KiB).
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;
constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;

// Our option word in the library's terms.
std::uint32_t library_options(std::uint32_t options) {
  std::uint32_t r = 0;
  if (options & Pattern::kCaseless) r |= PCRE2_CASELESS;
  if (options & Pattern::kMultiline) r |= PCRE2_MULTILINE;
  if (options & Pattern::kNoAutoCapture) r |= PCRE2_NO_AUTO_CAPTURE;
  return r;
}

}  // namespace

const NarrowString& StringList::operator[](std::uint32_t index) const {
  static const NarrowString empty;
  return index < items_.size() ? items_[index] : empty;
}

Pattern::~Pattern() { release(); }

void Pattern::release() {
  pcre2_code_free(code_);
  code_ = nullptr;
}

std::uint32_t Pattern::OptionsOf(const char* letters) {
  std::uint32_t options = 0;
  for (const char* p = letters; p && *p; ++p) {
    switch (*p) {
      case 'g': options |= kNoAutoCapture; break;
      case 'i': options |= kCaseless; break;
      case 'm': options |= kMultiline; break;
      case 's': options &= ~kMultiline; break;
      default: break;
    }
  }
  return options;
}

bool Pattern::compile(const char* text, const char* letters) {
  release();
  options_ = OptionsOf(letters);
  if (!text) return false;
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, library_options(options_ & 0xFFFF),
                        &error, &offset, nullptr);
  return code_ != nullptr;
}

StringList Pattern::match(const char* subject) const {
  StringList result;
  if (!code_ || !subject) return result;
  MatchData md(pcre2_match_data_create_from_pattern(code_, nullptr));
  MatchContext mc(pcre2_match_context_create(nullptr));
  if (!md || !mc) return result;
  pcre2_set_match_limit(mc.get(), kMatchLimit);
  pcre2_set_depth_limit(mc.get(), kDepthLimit);
  pcre2_set_heap_limit(mc.get(), kHeapLimitKiB);
  std::size_t length = std::strlen(subject);
  int n = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject), length, 0, 0, md.get(), mc.get());
  if (n <= 0) return result;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  std::uint32_t pairs = pcre2_get_ovector_count(md.get());
  for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(n) && i < pairs; ++i) {
    PCRE2_SIZE start = ov[2 * i], end = ov[2 * i + 1];
    // Unset groups, and the reversed pairs \K can leave, give the empty string.
    if (start == PCRE2_UNSET || end == PCRE2_UNSET || start > end || end > length) {
      result.append(NarrowString());
    } else {
      result.append(NarrowString(subject + start, static_cast<std::uint32_t>(end - start)));
    }
  }
  return result;
}

namespace {

// The kept patterns, by text and option word, with when each was last asked
// for.
class PatternCache {
 public:
  std::shared_ptr<const Pattern> get(const char* text, const char* letters) {
    const std::uint32_t options = Pattern::OptionsOf(letters);
    std::lock_guard lock(mu_);
    ++clock_;
    Entry* oldest = nullptr;
    for (Entry& e : entries_) {
      if (e.options == options && e.text == text) {
        e.used = clock_;
        return e.pattern;
      }
      if (!oldest || e.used < oldest->used) oldest = &e;
    }
    // Compiled under the lock: two threads asking for a new pattern at once
    // compile it once.
    Entry made{text, options, clock_, std::make_shared<const Pattern>(text, letters)};
    if (entries_.size() < kCachedPatterns) {
      entries_.push_back(std::move(made));
      return entries_.back().pattern;
    }
    *oldest = std::move(made);
    return oldest->pattern;
  }

 private:
  struct Entry {
    std::string text;
    std::uint32_t options;
    std::uint64_t used;
    std::shared_ptr<const Pattern> pattern;
  };
  std::mutex mu_;
  std::uint64_t clock_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace

std::shared_ptr<const Pattern> CachedPattern(const char* text, const char* letters) {
  if (!text) return std::make_shared<const Pattern>();
  // Never destroyed: callers on other threads may outlive static destruction.
  static PatternCache* cache = new PatternCache;
  return cache->get(text, letters);
}

StringList NarrowString::match(const char* pattern, const char* options) const {
  return CachedPattern(pattern, options)->match(data_);
}
