// zenq sm3 [FILE]: the system's SM3 digest of a file or of standard input, as
// lower-case hexadecimal.
#include <cstdio>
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
  Bytes data;
  if (!read_input(path.c_str(), &data, &error)) {
    fail_line("sm3", error);
    return 2;
  }
  unsigned char digest[SM3_DIGEST_LENGTH_BYTES];
  sm3_digest(data.data(), data.size(), digest);
  std::printf("%s\n", zenq::hex::encode(digest, sizeof digest).c_str());
  return 0;
}
