// zenq sm3 [FILE]: the system's SM3 digest of a file or of standard input, as
// lower-case hexadecimal. The input is read in fixed-size chunks, so memory
// does not grow with its size.
#include <cstdint>
#include <string>

#include "host/cmd_sm_io.h"
#include "host/commands.h"
#include "platform/hex.h"
#include "sm/sm3.h"

ZENQ_COMMAND(sm3, "SM3 digest of a file or standard input") {
  if (zenq_cli::wants_help(argc, argv, 1)) {
    std::printf("usage: zenq sm3 [FILE]\n\nPrints the SM3 digest (lower-case hex) of FILE, or of standard input when FILE\nis missing or -.\n");
    return 0;
  }
  using namespace zenq_cli;
  Options options;
  std::string error;
  if (!parse_options(argc, argv, 1, {}, &options, &error) || options.positional.size() > 1) {
    fail_line("sm3", error.empty() ? "usage: zenq sm3 [FILE]" : error);
    return 2;
  }
  const std::string path = options.positional.empty() ? "-" : std::string(options.positional[0]);
  Sm3Context sm3;
  sm3_init(&sm3);
  if (!for_each_chunk(path.c_str(), [&](const unsigned char* p, std::size_t n) {
        return sm3_update(&sm3, p, static_cast<std::uint32_t>(n)) == 1;
      }, &error)) {
    fail_line("sm3", error);
    return 2;
  }
  unsigned char digest[SM3_DIGEST_LENGTH_BYTES];
  sm3_final(digest, &sm3);
  const std::string line = zenq::hex::encode(digest, sizeof digest) + "\n";
  if (!write_output(nullptr, reinterpret_cast<const unsigned char*>(line.data()), line.size(), &error)) {
    fail_line("sm3", error);
    return 2;
  }
  return 0;
}
