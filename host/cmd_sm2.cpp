// zenq sm2 verify --cert FILE --sig FILE --in FILE
// zenq sm2 encrypt --cert FILE [--in FILE] [--out FILE]
// The system's SM2 verification (Z of the default identity, SM3) and SM2
// encryption with its ciphertext encoding. Certificates as PEM or DER;
// signatures in the system's 70-byte form or strict DER.
#include <cstdio>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "encoding/buffer.h"
#include "host/cmd_sm_io.h"
#include "host/commands.h"
#include "sm/sm2.h"

namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

X509Ptr load_certificate(const zenq_cli::Bytes& data) {
  if (data.empty() || data.size() > 0x7FFFFFFF) return nullptr;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data.data(), int(data.size())),
                                                 &BIO_free);
  X509Ptr cert;
  if (bio) cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    const unsigned char* p = data.data();
    cert.reset(d2i_X509(nullptr, &p, long(data.size())));
  }
  ERR_clear_error();
  return cert;
}

// Loads the certificate named by --cert and takes its SM2 public key out.
bool certificate_point(const char* path, const Sm2Curve* curve, EcPointPtr* point,
                       std::string* error) {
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

int run_verify(const zenq_cli::Options& options) {
  std::string error;
  if (options.get("--out") != nullptr) {
    zenq_cli::fail_line("sm2", "verify takes no --out");
    return 2;
  }
  if (options.get("--sig") == nullptr || options.get("--in") == nullptr) {
    zenq_cli::fail_line("sm2", "verify needs --cert, --sig and --in");
    return 2;
  }
  Sm2CurvePtr curve(sm2_curve_new());
  EcPointPtr point;
  if (!curve) {
    zenq_cli::fail_line("sm2", "out of memory");
    return 2;
  }
  if (!certificate_point(options.get("--cert"), curve.get(), &point, &error)) {
    zenq_cli::fail_line("sm2", error);
    return 2;
  }
  zenq_cli::Bytes signature, message;
  if (!zenq_cli::read_input(options.get("--sig"), &signature, &error) ||
      !zenq_cli::read_input(options.get("--in"), &message, &error)) {
    zenq_cli::fail_line("sm2", error);
    return 2;
  }
  BignumPtr r(BN_new()), s(BN_new());
  if (!r || !s || sm2_decode_signature(signature.data(), signature.size(), r.get(), s.get()) != 0) {
    zenq_cli::fail_line("sm2", "the signature is neither the 70-byte form nor DER");
    return 2;
  }
  if (sm2_verify_message(curve.get(), point.get(), message.data(), message.size(),
                         signature.data(), signature.size()) == 1) {
    std::printf("signature verified\n");
    return 0;
  }
  std::printf("signature does not verify\n");
  return 1;
}

int run_encrypt(const zenq_cli::Options& options) {
  std::string error;
  if (options.get("--sig") != nullptr) {
    zenq_cli::fail_line("sm2", "encrypt takes no --sig");
    return 2;
  }
  Sm2CurvePtr curve(sm2_curve_new());
  EcPointPtr point;
  if (!curve) {
    zenq_cli::fail_line("sm2", "out of memory");
    return 2;
  }
  if (!certificate_point(options.get("--cert"), curve.get(), &point, &error)) {
    zenq_cli::fail_line("sm2", error);
    return 2;
  }
  zenq_cli::Bytes plaintext;
  if (!zenq_cli::read_input(options.get("--in"), &plaintext, &error)) {
    zenq_cli::fail_line("sm2", error);
    return 2;
  }
  ByteBuffer ciphertext;
  const bool ok =
      sm2_encrypt(curve.get(), point.get(), plaintext.data(), plaintext.size(), &ciphertext);
  OPENSSL_cleanse(plaintext.data(), plaintext.size());
  if (!ok) {
    zenq_cli::fail_line("sm2", "encryption failed");
    return 2;
  }
  if (!zenq_cli::write_output(options.get("--out"), ciphertext.data(), ciphertext.length(),
                              &error)) {
    zenq_cli::fail_line("sm2", error);
    return 2;
  }
  return 0;
}

}  // namespace

ZENQ_COMMAND(sm2, "SM2 signature verification and encryption with a certificate") {
  using namespace zenq_cli;
  Options options;
  std::string error;
  if (!parse_options(argc, argv, 1, {"--cert", "--sig", "--in", "--out"}, &options, &error)) {
    fail_line("sm2", error);
    return 2;
  }
  if (options.positional.size() == 1 && options.positional[0] == "verify") return run_verify(options);
  if (options.positional.size() == 1 && options.positional[0] == "encrypt")
    return run_encrypt(options);
  fail_line("sm2",
            "usage: zenq sm2 verify --cert FILE --sig FILE --in FILE | "
            "zenq sm2 encrypt --cert FILE [--in FILE] [--out FILE]");
  return 2;
}
