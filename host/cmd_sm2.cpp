// zenq sm2 verify --cert FILE --sig FILE --in FILE
// zenq sm2 encrypt --cert FILE [--in FILE] [--out FILE]
// The system's SM2 verification (Z of the default identity, SM3) and SM2
// encryption with its ciphertext encoding. Certificates as PEM or DER;
// signatures in the system's 70-byte form or strict DER.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "encoding/buffer.h"
#include "host/cmd_sm_io.h"
#include "host/commands.h"
#include "sm/sm2.h"

namespace {

// Verifies signatures and encrypts data with the SM2 public key taken from a certificate. Both
// operations build the curve and the key point through certificate_key, then read their input and
// write one result. The owning pointer types release the OpenSSL and SM2 objects on every early
// return. Failures are passed back as text in an error string and become status 2 in fail, which
// keeps status 1 free for a signature that was checked and did not verify.
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Tries PEM first and falls back to DER on the same bytes; null means neither form could be
// parsed.
X509Ptr load_certificate(const zenq_cli::Bytes& data) {
  // The memory BIO takes its length as an int, so larger input is refused before the cast.
  if (data.empty() || data.size() > 0x7FFFFFFF) return nullptr;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data.data(), int(data.size())),
                                                 &BIO_free);
  X509Ptr cert;
  if (bio) cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    // d2i_X509 advances the pointer it is given, so it gets a copy.
    const unsigned char* p = data.data();
    cert.reset(d2i_X509(nullptr, &p, long(data.size())));
  }
  // A failed PEM attempt leaves entries in OpenSSL's error queue even when DER then succeeds; they
  // must not be mistaken for a later call's failure.
  ERR_clear_error();
  return cert;
}

// Loads the certificate named by --cert and takes its SM2 public key out.
bool certificate_point(const char* path, const Sm2Curve* curve, EcPointPtr* point,
                       std::string* error) {
  // get() yields null for an option that was not given, so a missing --cert is reported here for
  // both subcommands.
  if (path == nullptr) {
    *error = "--cert is required";
    return false;
  }
  zenq_cli::Bytes data;
  if (!zenq_cli::read_input(path, &data, error)) return false;
  X509Ptr cert = load_certificate(data);
  if (!cert) {
    *error = std::string("'") + path + "' is not a certificate (PEM or DER)";
    return false;
  }
  // Checked before the point is extracted, so a certificate with another kind of key gets a
  // different message from one with a bad SM2 point.
  if (!is_sm2_public_key(cert.get())) {
    *error = std::string("the public key of '") + path + "' is not SM2";
    return false;
  }
  point->reset(sm2_public_key_from_cert(curve, cert.get()));
  if (!*point) {
    *error = std::string("the SM2 public key of '") + path + "' is not a valid point";
    return false;
  }
  return true;
}

// The curve and the SM2 public key of the certificate named by --cert.
bool certificate_key(const char* path, Sm2CurvePtr* curve, EcPointPtr* point, std::string* error) {
  // The curve is needed to extract the point, so it is created first. Callers receive both and
  // pass them together to the SM2 operation.
  curve->reset(sm2_curve_new());
  if (!*curve) {
    *error = "out of memory";
    return false;
  }
  return certificate_point(path, curve->get(), point, error);
}

// Every failure of these commands is one line and status 2.
int fail(const std::string& message) {
  zenq_cli::fail_line("sm2", message);
  return 2;
}

int run_verify(const zenq_cli::Options& options) {
  std::string error;
  // Options that belong to the other subcommand are refused rather than ignored.
  if (options.get("--out") != nullptr) return fail("verify takes no --out");
  if (options.get("--sig") == nullptr || options.get("--in") == nullptr)
    return fail("verify needs --cert, --sig and --in");
  Sm2CurvePtr curve;
  EcPointPtr point;
  if (!certificate_key(options.get("--cert"), &curve, &point, &error)) return fail(error);
  zenq_cli::Bytes signature, message;
  if (!zenq_cli::read_input(options.get("--sig"), &signature, &error) ||
      !zenq_cli::read_input(options.get("--in"), &message, &error))
    return fail(error);
  BignumPtr r(BN_new()), s(BN_new());
  // Decoding here only tests the format; r and s are not used again, and verification below takes
  // the raw bytes. This separates malformed input (status 2) from a well-formed signature that
  // does not match (status 1).
  if (!r || !s || sm2_decode_signature(signature.data(), signature.size(), r.get(), s.get()) != 0)
    return fail("the signature is neither the 70-byte form nor DER");
  // Only a result of exactly 1 counts as verified.
  const bool verified = sm2_verify_message(curve.get(), point.get(), message.data(), message.size(),
                                           signature.data(), signature.size()) == 1;
  const std::string_view line = verified ? "signature verified\n" : "signature does not verify\n";
  // If the verdict cannot be written, the status is 2 whatever the verdict was, so the error line
  // carries it instead.
  if (!zenq_cli::write_output(nullptr, reinterpret_cast<const unsigned char*>(line.data()), line.size(), &error))
    return fail(error + (verified ? " (the signature verified)" : " (the signature does not verify)"));
  return verified ? 0 : 1;
}

int run_encrypt(const zenq_cli::Options& options) {
  std::string error;
  if (options.get("--sig") != nullptr) return fail("encrypt takes no --sig");
  Sm2CurvePtr curve;
  EcPointPtr point;
  if (!certificate_key(options.get("--cert"), &curve, &point, &error)) return fail(error);
  zenq_cli::Bytes plaintext;
  // --in is optional here, unlike in verify; without it the plaintext comes from standard input.
  if (!zenq_cli::read_input(options.get("--in"), &plaintext, &error)) return fail(error);
  ByteBuffer ciphertext;
  const bool ok =
      sm2_encrypt(curve.get(), point.get(), plaintext.data(), plaintext.size(), &ciphertext);
  // Cleared before the result is tested, so the plaintext is wiped after a failed encryption too.
  OPENSSL_cleanse(plaintext.data(), plaintext.size());
  if (!ok) return fail("encryption failed");
  if (!zenq_cli::write_output(options.get("--out"), ciphertext.data(), ciphertext.length(), &error))
    return fail(error);
  return 0;
}

}  // namespace

ZENQ_COMMAND(sm2, "SM2 signature verification and encryption with a certificate") {
  // Tested before the options are parsed, so help needs no valid subcommand.
  if (zenq_cli::wants_help(argc, argv, 1)) {
    std::printf(
        "usage: zenq sm2 verify --cert FILE --sig FILE --in FILE\n"
        "       zenq sm2 encrypt --cert FILE [--in FILE] [--out FILE]\n\n"
        "  --cert FILE  the certificate (PEM or DER) whose SM2 key verifies or is encrypted to\n"
        "  --sig FILE   verify: the signature, the 70-byte form or DER\n"
        "  --in FILE    the message or plaintext (encrypt: default standard input)\n"
        "  --out FILE   encrypt: the DER ciphertext (default standard output)\n"
        "verify exits 0 when the signature verifies with the default identity, 1 when not.\n");
    return 0;
  }
  using namespace zenq_cli;
  Options options;
  std::string error;
  if (!parse_options(argc, argv, 1, {"--cert", "--sig", "--in", "--out"}, &options, &error)) return fail(error);
  // Exactly one positional argument is accepted; none, an extra one or an unknown word ends at the
  // usage line below.
  if (options.positional.size() == 1 && options.positional[0] == "verify") return run_verify(options);
  if (options.positional.size() == 1 && options.positional[0] == "encrypt")
    return run_encrypt(options);
  return fail("usage: zenq sm2 verify --cert FILE --sig FILE --in FILE | "
              "zenq sm2 encrypt --cert FILE [--in FILE] [--out FILE]");
}
