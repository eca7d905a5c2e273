// zenq sm4 encrypt|decrypt --key HEX [--in FILE] [--out FILE]: the system's
// SM4 through the library's cipher machinery, exactly as envelopes use it
// (ECB, PKCS#7 padding), streamed in fixed-size chunks.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/err.h>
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

// What a failed library call reports: out of memory when that is why.
std::string openssl_failure(const char* what) {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) return "out of memory";
  return what;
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
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  const bool ready = ctx && GetSm4Cipher() != nullptr &&
                     EVP_CipherInit_ex(ctx.get(), GetSm4Cipher(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ready) {
    fail_line("sm4", ctx ? openssl_failure("cannot set up the cipher") : "out of memory");
    return 2;
  }
  // Decrypted text to standard output is held back up to kHold bytes, so a
  // short input with the wrong key writes nothing at all; a file is only
  // given its name once the whole output is good.
  constexpr std::size_t kHold = 1 << 20;
  Output output(options.get("--out"), encrypt ? 0 : kHold);
  if (!output.open(&error)) {
    fail_line("sm4", error);
    return 2;
  }
  // Each chunk gives at most one block more than it holds.
  Bytes produced(kChunk + SM4_BLOCK_SIZE);
  bool cipher_ok = true;
  bool ok = for_each_chunk(options.get("--in"), [&](const unsigned char* p, std::size_t n) {
    int made = 0;
    cipher_ok = EVP_CipherUpdate(ctx.get(), produced.data(), &made, p, static_cast<int>(n)) == 1;
    if (!cipher_ok) return false;
    return output.write(produced.data(), static_cast<std::size_t>(made), &error);
  }, &error);
  int last = 0;
  if (ok) {
    cipher_ok = EVP_CipherFinal_ex(ctx.get(), produced.data(), &last) == 1;
    ok = cipher_ok && output.write(produced.data(), static_cast<std::size_t>(last), &error) &&
         output.commit(&error);
  }
  OPENSSL_cleanse(produced.data(), produced.size());
  if (!cipher_ok) {
    error = encrypt ? openssl_failure("encryption failed")
                    : openssl_failure("decryption failed (wrong key, or not SM4 ciphertext)");
  }
  if (!ok) {
    if (output.emitted() != 0)
      error += "; " + std::to_string(output.emitted()) + " bytes had already been written to standard output";
    fail_line("sm4", error);
    return 2;
  }
  return 0;
}
