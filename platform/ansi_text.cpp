/*
 * Converts ANSI text to UTF-16 in two passes, one measuring and one filling.
 */
#include "platform/ansi_text.h"

#include "platform/codepage.h"

namespace zenq::ansi {

std::optional<std::u16string> to_utf16(const char* text) {
  if (!text) return std::nullopt;
  // With length -1 the count includes the terminator: "abc" gives 4 and an empty text 1, so 0
  // means failure.
  const int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::u16string out(static_cast<std::size_t>(n), u'\0');
  if (MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), n) != n) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - 1);  // the terminator
  return out;
}

}  // namespace zenq::ansi
