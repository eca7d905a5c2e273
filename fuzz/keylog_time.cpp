// libFuzzer target: the times zenq log --since reads, and the JSON string
// literals the key-use log and the UI log write for texts a page controls.
// Checks: an accepted time comes out in the log's own 24-character form and
// reads back as itself; a quoted text is one literal with no raw control
// character or line separator in it, whatever the bytes (invalid UTF-8 too).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/keylog/keylog.h"

namespace {

void check(bool ok, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at %s:%u\n", file, line);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string time;
  if (zenq::keylog::ParseTime(text, &time)) {
    check(time.size() == 24 && time[10] == 'T' && time.back() == 'Z');
    std::string again;
    check(zenq::keylog::ParseTime(time, &again) && again == time);
  }
  const std::string quoted = zenq::json::quote_utf8(text);
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(quoted[i]);
    check(c >= 0x20 && c != 0x7F);
    if (c == '"') check(quoted[i - 1] == '\\');
    // U+2028 and U+2029 in UTF-8.
    if (c == 0xE2 && i + 2 < quoted.size())
      check(!(static_cast<unsigned char>(quoted[i + 1]) == 0x80 &&
              (static_cast<unsigned char>(quoted[i + 2]) == 0xA8 ||
               static_cast<unsigned char>(quoted[i + 2]) == 0xA9)));
  }
  return 0;
}
