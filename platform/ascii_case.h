// Comparison and folding without regard to ASCII letter case, as the
// platform compares registry names, programmatic identifiers and property
// names (only A-Z and a-z are folded).
#pragma once

#include <string>
#include <string_view>

namespace zenq::ascii {

template <class C>
constexpr C lower(C c) {
  return (c >= C('A') && c <= C('Z')) ? static_cast<C>(c - C('A') + C('a')) : c;
}

template <class C>
constexpr bool equal_ignore_case(std::basic_string_view<C> a, std::basic_string_view<C> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
inline bool equal_ignore_case(std::u16string_view a, std::u16string_view b) { return equal_ignore_case<char16_t>(a, b); }
inline bool equal_ignore_case(std::string_view a, std::string_view b) { return equal_ignore_case<char>(a, b); }

template <class C>
std::basic_string<C> folded(std::basic_string_view<C> s) {
  std::basic_string<C> r(s);
  for (C& c : r) c = lower(c);
  return r;
}
inline std::u16string folded(std::u16string_view s) { return folded<char16_t>(s); }
inline std::string folded(std::string_view s) { return folded<char>(s); }

}  // namespace zenq::ascii
