// Shared pieces of the national-algorithm tests: OpenSSL object ownership,
// deterministic random bytes, hex.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace smtest {

using Bytes = std::vector<std::uint8_t>;

// The release function is a template argument, so the deleter holds no state and each alias below
// fixes at compile time which OpenSSL call frees its object; unique_ptr skips that call when it
// holds null.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Bn = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG, ECDSA_SIG_free>>;

// Reproducible pseudo-random bytes for test inputs.
class Random {
 public:
  explicit Random(std::uint32_t seed) : engine_(seed) {}
  Bytes bytes(std::size_t n) {
    Bytes b(n);
    // Each byte takes one engine step and keeps its low 8 bits, so bytes(2) twice yields the same
    // sequence as bytes(4).
    for (auto& x : b) x = static_cast<std::uint8_t>(engine_());
    return b;
  }
  // Gives 0 to n - 1, so n must not be 0. It advances the same engine as bytes(), so reordering
  // calls changes later values.
  std::size_t below(std::size_t n) { return engine_() % n; }

 private:
  std::mt19937 engine_;
};

// Hex digits with optional spaces between them.
inline Bytes from_hex(const std::string& text) {
  std::string hex;
  for (char c : text)
    if (c != ' ') hex += c;
  Bytes out;
  // Testing i + 1 keeps empty input from wrapping around and drops an unpaired last digit: "01 2"
  // gives the single byte 0x01.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string to_hex(const std::uint8_t* p, std::size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: 0xc3 becomes "c3", the order from_hex reads.
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

}  // namespace smtest
