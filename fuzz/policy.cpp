// libFuzzer target: the location policy file's parser. Checks: it never
// crashes or reads past the text; a text it cannot understand is read-only
// with a reason (fail closed); a reason always means read-only.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const zenq::profile::Policy policy = zenq::profile::parse_policy(text, "policy.conf");
  if (!policy.problem.empty() && !policy.store_read_only) {
    std::fprintf(stderr, "a policy with a problem left the stores writable\n");
    std::abort();
  }
  return 0;
}
