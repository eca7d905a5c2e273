/*
 * Builds an OpenSSL SM2 key from two DER encodings by walking their fixed layouts element by
 * element. The public encoding is parsed first, since its point is the one given to the library
 * and the one that any point inside the private encoding must equal. Both encodings pass the same
 * algorithm check. Any departure from the expected form ends in null rather than an exception
 * raised here, and the private number's local copy is wiped on every way out.
 */
#include "platform/csp/sm2_key_pair.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

#include "platform/crypt/der_reader.h"

namespace zenq::csp {
namespace {

using crypt::DerElement;
using crypt::DerReader;

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kOid = 0x06;
constexpr std::uint8_t kPublicKeyTag = 0xA1;  // [1] of ECPrivateKey

// Contents of the object identifiers id-ecPublicKey and SM2.
constexpr std::uint8_t kEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::uint8_t kSm2[] = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};

// The lead byte 04 and two 32-byte coordinates: 1 + 32 + 32.
constexpr std::size_t kPointSize = 65;

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The four-iterator form also compares lengths, so a mere prefix does not match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The element that the reader gives next, of that tag.
std::optional<DerElement> take(DerReader& r, std::uint8_t tag) {
  auto e = r.next();
  if (!e || e->tag != tag) return std::nullopt;
  return e;
}

// AlgorithmIdentifier { id-ecPublicKey or SM2, SM2 }.
bool is_sm2_algorithm(std::span<const std::uint8_t> content) {
  DerReader r(content);
  auto alg = take(r, kOid);
  // The curve must be given as an object identifier; parameters spelled out as a SEQUENCE fail the
  // tag test.
  auto curve = take(r, kOid);
  return alg && curve && r.at_end() && (same(alg->content, kEcPublicKey) || same(alg->content, kSm2)) &&
         same(curve->content, kSm2);
}

// The uncompressed point of an SM2 SubjectPublicKeyInfo.
std::optional<std::span<const std::uint8_t>> spki_point(std::span<const std::uint8_t> der) {
  DerReader top(der);
  auto spki = take(top, kSequence);
  if (!spki || !top.at_end()) return std::nullopt;
  DerReader r(spki->content);
  auto alg = take(r, kSequence);
  auto bits = take(r, kBitString);
  if (!alg || !bits || !r.at_end() || !is_sm2_algorithm(alg->content)) return std::nullopt;
  // No unused bits, then 04 || x || y.
  if (bits->content.size() != 1 + kPointSize || bits->content[0] != 0 || bits->content[1] != 0x04)
    return std::nullopt;
  return bits->content.subspan(1);
}

}  // namespace

PkeyPtr sm2_key_pair_from_der(std::span<const std::uint8_t> private_der,
                              std::span<const std::uint8_t> public_der) {
  auto point = spki_point(public_der);
  if (!point) return nullptr;

  // PrivateKeyInfo { version, AlgorithmIdentifier, OCTET STRING ECPrivateKey, ... }
  DerReader top(private_der);
  auto info = take(top, kSequence);
  if (!info || !top.at_end()) return nullptr;
  DerReader r(info->content);
  auto version = take(r, kInteger);
  auto alg = take(r, kSequence);
  auto wrapped = take(r, kOctetString);
  // The version's value is not looked at, and elements after the OCTET STRING, such as attributes,
  // are left unread, hence no at_end() test.
  if (!version || !alg || !wrapped || !is_sm2_algorithm(alg->content)) return nullptr;

  // ECPrivateKey { version 1, OCTET STRING d, [0] parameters, [1] point }
  DerReader top_ec(wrapped->content);
  auto ec = take(top_ec, kSequence);
  if (!ec || !top_ec.at_end()) return nullptr;
  DerReader er(ec->content);
  auto ec_version = take(er, kInteger);
  auto d = take(er, kOctetString);
  if (!ec_version || !d || d->content.empty() || d->content.size() > 32) return nullptr;
  // Parameters are skipped and the point is optional, but each one present must equal the public
  // encoding's. The loop also stops at a malformed element, which failed() then tells from a
  // proper end.
  while (auto more = er.next()) {
    if (more->tag != kPublicKeyTag) continue;
    DerReader pr(more->content);
    auto bits = take(pr, kBitString);
    if (!bits || bits->content.size() != 1 + kPointSize || !same(bits->content.subspan(1), *point)) return nullptr;
  }
  if (er.failed()) return nullptr;

  // The private number as the library's parameter takes it: an unsigned
  // integer in the host's byte order.
  struct Wiped {
    std::array<std::uint8_t, 32> b{};
    ~Wiped() { OPENSSL_cleanse(b.data(), b.size()); }
  } number;
  std::uint8_t any = 0;
  // Reverses big-endian d into little-endian order: 01 02 gives b[0] = 02, b[1] = 01, and the
  // zeros above pad a short number.
  for (std::size_t i = 0; i < d->content.size(); ++i) {
    const std::uint8_t v = d->content[d->content.size() - 1 - i];
    any |= v;
    number.b[i] = v;
  }
  if (any == 0) return nullptr;
  // The whole array is turned, padding included, so 01 02 ends up in the last two bytes.
  if constexpr (std::endian::native == std::endian::big) std::reverse(number.b.begin(), number.b.end());

  // The parameter constructors take non-const pointers, so the point and the group name need
  // writable copies that live until the key is built.
  std::array<std::uint8_t, kPointSize> pub{};
  std::copy(point->begin(), point->end(), pub.begin());
  char group[] = "SM2";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, number.b.data(), number.b.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()),
      OSSL_PARAM_construct_end(),
  };
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params) != 1)
    return nullptr;
  return PkeyPtr(key);
}

}  // namespace zenq::csp
