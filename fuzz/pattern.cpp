// libFuzzer target: Pattern with arbitrary pattern texts, option letters and
// subjects. The input is "letters \0 pattern \0 subject" (missing parts are
// empty). Whatever compiles must match without crashing and within the
// matcher's bounds; every entry of a result is a piece of the subject, and
// the whole match, when there is one, is found where it says.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "encoding/pattern.h"

namespace {

void check(bool ok, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at %s:%u\n", file, line);
  std::abort();
}

// The next zero-terminated piece of the input.
std::string take(const std::uint8_t*& p, const std::uint8_t* end) {
  const std::uint8_t* zero = static_cast<const std::uint8_t*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
  const std::uint8_t* stop = zero ? zero : end;
  std::string s(reinterpret_cast<const char*>(p), static_cast<std::size_t>(stop - p));
  p = zero ? zero + 1 : end;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const std::uint8_t* p = data;
  const std::uint8_t* end = data + size;
  const std::string letters = take(p, end);
  const std::string text = take(p, end);
  const std::string subject = take(p, end);

  Pattern pattern;
  const bool compiled = pattern.compile(text.c_str(), letters.c_str());
  check(compiled == pattern.compiled());
  StringList r = pattern.match(subject.c_str());
  if (!compiled) check(r.empty());
  for (std::uint32_t i = 0; i < r.count(); ++i) {
    const NarrowString& e = r[i];
    check(e.length() <= subject.size() && std::strlen(e.data()) == e.length());
    check(subject.find(std::string(e.data(), e.length())) != std::string::npos);
  }
  check(r[r.count()].length() == 0);

  // Recompiling the same object, and the NarrowString path, agree.
  pattern.compile(text.c_str(), letters.c_str());
  StringList again = pattern.match(subject.c_str());
  check(again.count() == r.count());
  for (std::uint32_t i = 0; i < r.count(); ++i) check(std::strcmp(again[i].data(), r[i].data()) == 0);
  NarrowString s(subject.c_str());
  check(s.match(text.c_str(), letters.c_str()).count() == r.count());
  return 0;
}
