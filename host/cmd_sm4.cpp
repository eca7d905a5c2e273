// zenq sm4 encrypt|decrypt --key HEX [--in FILE] [--out FILE]: the system's
// SM4 through the library's cipher machinery, exactly as envelopes use it
// (ECB, PKCS#7 padding).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "host/cmd_sm_io.h"
#include "host/commands.h"
#include "platform/hex.h"
#include "sm/sm4.h"

namespace {

bool parse_key(const char* text, unsigned char key[SM4_KEY_SIZE]) {
  if (text == nullptr) return false;
  return zenq::hex::decode_exact(text, key, SM4_KEY_SIZE);
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

ZENQ_COMMAND(sm4, "SM4 (ECB, PKCS#7 padding) encryption or decryption") {
  if (zenq_cli::wants_help(argc, argv, 1)) {
    std::printf(
        "usage: zenq sm4 encrypt|decrypt --key HEX [--in FILE] [--out FILE]\n\n"
        "  --key HEX    the 16-byte key as 32 hex digits\n"
        "  --in FILE    the input (default standard input)\n"
        "  --out FILE   the output (default standard output), written whole or not at all\n");
    return 0;
  }
  using namespace zenq_cli;
  constexpr const char* kUsage = "usage: zenq sm4 encrypt|decrypt --key HEX [--in FILE] [--out FILE]";
  Options options;
  std::string error;
  if (!parse_options(argc, argv, 1, {"--key", "--in", "--out"}, &options, &error)) {
    fail_line("sm4", error);
    return 2;
  }
  if (options.positional.size() != 1 ||
      (options.positional[0] != "encrypt" && options.positional[0] != "decrypt")) {
    fail_line("sm4", kUsage);
    return 2;
  }
  const bool encrypt = options.positional[0] == "encrypt";
  unsigned char key[SM4_KEY_SIZE];
  if (options.get("--key") == nullptr) {
    fail_line("sm4", "--key is required");
    return 2;
  }
  if (!parse_key(options.get("--key"), key)) {
    fail_line("sm4", "the key must be 32 hexadecimal digits");
    return 2;
  }
  Bytes input;
  if (!read_input(options.get("--in"), &input, &error)) {
    OPENSSL_cleanse(key, sizeof key);
    fail_line("sm4", error);
    return 2;
  }

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  Bytes output(input.size() + SM4_BLOCK_SIZE);
  std::size_t produced = 0;
  bool ok = ctx && GetSm4Cipher() != nullptr &&
            EVP_CipherInit_ex(ctx.get(), GetSm4Cipher(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1;
  OPENSSL_cleanse(key, sizeof key);
  // The library's update takes int lengths: feed large inputs in pieces.
  constexpr std::size_t kPiece = 1 << 20;
  for (std::size_t done = 0; ok && done < input.size();) {
    const int piece = static_cast<int>(std::min(kPiece, input.size() - done));
    int n = 0;
    ok = EVP_CipherUpdate(ctx.get(), output.data() + produced, &n, input.data() + done, piece) == 1;
    produced += static_cast<std::size_t>(n);
    done += static_cast<std::size_t>(piece);
  }
  int last = 0;
  if (ok) ok = EVP_CipherFinal_ex(ctx.get(), output.data() + produced, &last) == 1;
  if (!ok) {
    OPENSSL_cleanse(output.data(), output.size());
    fail_line("sm4", encrypt ? "encryption failed"
                             : "decryption failed (wrong key, or not SM4 ciphertext)");
    return 2;
  }
  produced += static_cast<std::size_t>(last);
  const bool written = write_output(options.get("--out"), output.data(), produced, &error);
  OPENSSL_cleanse(output.data(), output.size());
  if (!written) {
    fail_line("sm4", error);
    return 2;
  }
  return 0;
}
