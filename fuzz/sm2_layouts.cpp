// libFuzzer target: the SM2 byte layouts that cross the system's borders.
// The first input byte picks what the rest is fed to:
//   signature value       sm2_decode_signature, against OpenSSL's DER reader
//   DER ciphertext        sm2_convert_ciphertext in both layouts and through
//                         both provider objects, with the size protocol
//   ciphertext parts      x, y, C3 and C2 cut from the input, encoded by hand
//                         (with or without sign octets) and converted back
//   private-key blob      sm2_key_from_blob on 120 raw bytes
//   private key           d from the input with its point computed by
//                         OpenSSL, as a blob that must load and come back
//   provider blobs        DecodePublicKeyBlob and BuildPrivateKeyBlob
//   container records     a PrivateKeyInfo and a SubjectPublicKeyInfo (split
//                         at the second byte) to the key pair the providers
//                         build for signing, against OpenSSL's decoders
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <openssl/core_names.h>
#include <openssl/x509.h>

#include "platform/csp/internal.h"
#include "platform/csp/sm2_key_pair.h"
#include "sm/provider.h"
#include "sm/sm2.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kCanary = 0xA5;

void check(bool ok, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at %s:%u\n", file, line);
  std::abort();
}

struct EcdsaSigDeleter {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct GroupDeleter {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};

void put_length(Bytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  std::uint8_t len[4];
  int k = 0;
  for (std::size_t v = n; v; v >>= 8) len[k++] = static_cast<std::uint8_t>(v);
  out.push_back(static_cast<std::uint8_t>(0x80 | k));
  while (k) out.push_back(len[--k]);
}

void put_element(Bytes& out, std::uint8_t tag, const Bytes& content) {
  out.push_back(tag);
  put_length(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

// ---- signature value ---------------------------------------------------------

void fuzz_signature(const std::uint8_t* data, std::size_t size) {
  BignumPtr r(BN_new()), s(BN_new());
  check(r && s);
  const bool ours = sm2_decode_signature(data, size, r.get(), s.get()) == 0;
  if (ours) {
    // What was read must survive the strict encoding and be read again.
    std::unique_ptr<ECDSA_SIG, EcdsaSigDeleter> sig(ECDSA_SIG_new());
    check(sig && ECDSA_SIG_set0(sig.get(), BN_dup(r.get()), BN_dup(s.get())) == 1);
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(sig.get(), &der);
    check(n > 0);
    BignumPtr r2(BN_new()), s2(BN_new());
    // A two-byte header holds only short contents; longer ones are refused.
    const int again = sm2_decode_signature(der, static_cast<std::size_t>(n), r2.get(), s2.get());
    if (der[1] < 0x80) check(again == 0 && BN_cmp(r.get(), r2.get()) == 0 && BN_cmp(s.get(), s2.get()) == 0);
    OPENSSL_free(der);
  }
  // A strict DER signature with a short header, as OpenSSL reads and writes
  // it, we read to the same numbers.
  const unsigned char* p = data;
  std::unique_ptr<ECDSA_SIG, EcdsaSigDeleter> theirs(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size)));
  ERR_clear_error();
  unsigned char* strict = nullptr;
  const int strict_len = theirs ? i2d_ECDSA_SIG(theirs.get(), &strict) : 0;
  const bool is_der = strict_len > 0 && static_cast<std::size_t>(strict_len) <= size &&
                      std::memcmp(strict, data, static_cast<std::size_t>(strict_len)) == 0;
  OPENSSL_free(strict);
  if (is_der && data[1] < 0x80) {
    check(ours);
    const BIGNUM* tr = nullptr;
    const BIGNUM* ts = nullptr;
    ECDSA_SIG_get0(theirs.get(), &tr, &ts);
    check(BN_cmp(tr, r.get()) == 0 && BN_cmp(ts, s.get()) == 0);
  }
  sm2_decode_signature(data, size, nullptr, s.get());
  sm2_decode_signature(nullptr, size, r.get(), s.get());
}

// ---- DER ciphertext -------------------------------------------------------------

// Converts through the size protocol; the output exactly as large as asked.
// Also checks that a buffer one byte short is refused and left alone.
bool convert(const std::uint8_t* der, std::size_t len, Sm2CipherLayout layout, Bytes* out) {
  std::uint32_t needed = 0;
  const std::uint32_t n = static_cast<std::uint32_t>(len);
  if (sm2_convert_ciphertext(der, n, layout, nullptr, &needed) != 0) {
    std::uint32_t room = 4096;
    Bytes scratch(room, kCanary);
    // A refused size query refuses the conversion too, and writes nothing.
    check(sm2_convert_ciphertext(der, n, layout, scratch.data(), &room) != 0);
    for (auto b : scratch) check(b == kCanary);
    return false;
  }
  check(needed >= 96);
  Bytes buf(needed + 1, kCanary);
  std::uint32_t room = needed - 1;
  check(sm2_convert_ciphertext(der, n, layout, buf.data(), &room) != 0 && room == needed);
  for (auto b : buf) check(b == kCanary);
  room = needed;
  check(sm2_convert_ciphertext(der, n, layout, buf.data(), &room) == 0 && room == needed);
  check(buf[needed] == kCanary);
  buf.resize(needed);
  *out = std::move(buf);
  return true;
}

// Both layouts hold the same parts; returns them as x || y, C3, C2.
bool convert_both(const std::uint8_t* der, std::size_t len, Bytes* xy, Bytes* c3, Bytes* c2) {
  Bytes a, b;
  const bool ok_a = convert(der, len, Sm2CipherLayout::C1C3C2, &a);
  const bool ok_b = convert(der, len, Sm2CipherLayout::C1C2C3, &b);
  check(ok_a == ok_b);
  if (!ok_a) return false;
  check(a.size() == b.size());
  const std::size_t c2_len = a.size() - 96;
  check(std::memcmp(a.data(), b.data(), 64) == 0);
  check(std::memcmp(a.data() + 64, b.data() + 64 + c2_len, 32) == 0);
  check(c2_len == 0 || std::memcmp(a.data() + 96, b.data() + 64, c2_len) == 0);
  xy->assign(a.begin(), a.begin() + 64);
  c3->assign(a.begin() + 64, a.begin() + 96);
  c2->assign(a.begin() + 96, a.end());

  // The provider objects give the same bytes as the layouts they speak.
  CProvider maker;
  CProviderHDZB token;
  for (int k = 0; k < 2; ++k) {
    CProvider& provider = k == 0 ? maker : static_cast<CProvider&>(token);
    const Bytes& expected = k == 0 ? a : b;
    std::uint32_t room = 0;
    check(provider.ConvertCipher(der, static_cast<std::uint32_t>(len), nullptr, &room) == 0 &&
          room == expected.size());
    Bytes out(room);
    check(provider.ConvertCipher(der, static_cast<std::uint32_t>(len), out.data(), &room) == 0 && out == expected);
  }
  return true;
}

// An INTEGER of a 32-byte coordinate: minimal, or with extra leading zeros.
Bytes coordinate_integer(const std::uint8_t* x, unsigned leading_zeros) {
  std::size_t skip = 0;
  while (skip < 31 && x[skip] == 0) ++skip;
  Bytes content(leading_zeros + ((x[skip] & 0x80) ? 1 : 0), 0);
  content.insert(content.end(), x + skip, x + 32);
  Bytes out;
  put_element(out, 0x02, content);
  return out;
}

void fuzz_cipher_parts(const std::uint8_t* data, std::size_t size) {
  if (size < 1 + 96) return;
  const std::uint8_t shape = data[0];
  const std::uint8_t* x = data + 1;
  const std::uint8_t* y = data + 33;
  const std::uint8_t* c3 = data + 65;
  const Bytes c2(data + 97, data + size);
  Bytes content = coordinate_integer(x, shape & 1);
  Bytes iy = coordinate_integer(y, (shape >> 1) & 1);
  content.insert(content.end(), iy.begin(), iy.end());
  put_element(content, 0x04, Bytes(c3, c3 + 32));
  put_element(content, 0x04, c2);
  Bytes der;
  put_element(der, 0x30, content);
  Bytes xy, got_c3, got_c2;
  check(convert_both(der.data(), der.size(), &xy, &got_c3, &got_c2));
  check(std::memcmp(xy.data(), x, 64) == 0 && std::memcmp(got_c3.data(), c3, 32) == 0 && got_c2 == c2);
  // Anything after the SEQUENCE is ignored; a SEQUENCE cut short is refused.
  der.push_back(shape);
  check(convert_both(der.data(), der.size(), &xy, &got_c3, &got_c2));
  der.pop_back();
  Bytes out;
  check(!convert(der.data(), der.size() - 1, Sm2CipherLayout::C1C3C2, &out));
}

void fuzz_cipher_der(const std::uint8_t* data, std::size_t size) {
  Bytes xy, c3, c2;
  if (!convert_both(data, size, &xy, &c3, &c2)) return;
  // What was accepted re-encodes to something that converts to the same
  // parts.
  Bytes content = coordinate_integer(xy.data(), 0);
  Bytes iy = coordinate_integer(xy.data() + 32, 0);
  content.insert(content.end(), iy.begin(), iy.end());
  put_element(content, 0x04, c3);
  put_element(content, 0x04, c2);
  Bytes der;
  put_element(der, 0x30, content);
  Bytes xy2, c3b, c2b;
  check(convert_both(der.data(), der.size(), &xy2, &c3b, &c2b));
  check(xy2 == xy && c3b == c3 && c2b == c2);
}

// ---- private-key blobs ------------------------------------------------------------

void fuzz_raw_blob(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(Sm2PrivateKeyBlob)) return;
  Sm2PrivateKeyBlob blob;
  std::memcpy(&blob, data, sizeof blob);
  EvpPkeyPtr key(sm2_key_from_blob(&blob));
  if (!key) return;
  Sm2PrivateKeyBlob back{};
  check(sm2_blob_from_key(key.get(), 1, &back));
  check(std::memcmp(back.x, blob.x, 32) == 0 && std::memcmp(back.y, blob.y, 32) == 0 &&
        std::memcmp(back.d, blob.d, 32) == 0);
}

// d from the input, its point computed by OpenSSL's own SM2 group: the blob
// loads exactly when d is in [1, n-2], and comes back unchanged.
void fuzz_private_key(const std::uint8_t* data, std::size_t size) {
  if (size < 32) return;
  std::unique_ptr<EC_GROUP, GroupDeleter> group(EC_GROUP_new_by_curve_name(NID_sm2));
  BignumPtr d(BN_bin2bn(data, 32, nullptr));
  if (size >= 33) {  // reach the edges of the range more often
    if (data[32] == 1) BN_set_word(d.get(), data[0]);
    if (data[32] == 2) {
      BN_copy(d.get(), EC_GROUP_get0_order(group.get()));
      BN_sub_word(d.get(), data[0] % 4);
    }
  }
  check(group && d);
  const bool in_range = !BN_is_zero(d.get()) && BN_num_bytes(d.get()) <= 32 && [&] {
    BignumPtr limit(BN_dup(EC_GROUP_get0_order(group.get())));
    BN_sub_word(limit.get(), 1);
    return BN_cmp(d.get(), limit.get()) < 0;
  }();
  Sm2PrivateKeyBlob blob{};
  blob.type = 7;
  blob.version = 2;
  blob.header_alg_id = blob.public_alg_id = blob.private_alg_id = SM2_ALG_EXCHANGE;
  blob.public_bits = blob.private_bits = 256;
  check(BN_bn2binpad(d.get(), blob.d, 32) == 32 || BN_num_bytes(d.get()) > 32);
  if (BN_num_bytes(d.get()) > 32) return;
  EcPointPtr point(EC_POINT_new(group.get()));
  BignumPtr px(BN_new()), py(BN_new());
  check(point && px && py);
  if (!BN_is_zero(d.get()) && EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr) == 1 &&
      !EC_POINT_is_at_infinity(group.get(), point.get())) {
    check(EC_POINT_get_affine_coordinates(group.get(), point.get(), px.get(), py.get(), nullptr) == 1);
    check(BN_bn2binpad(px.get(), blob.x, 32) == 32 && BN_bn2binpad(py.get(), blob.y, 32) == 32);
  }
  EvpPkeyPtr key(sm2_key_from_blob(&blob));
  ERR_clear_error();
  check(static_cast<bool>(key) == in_range);
  if (key) {
    Sm2PrivateKeyBlob back{};
    check(sm2_blob_from_key(key.get(), 2, &back));
    check(std::memcmp(back.x, blob.x, 32) == 0 && std::memcmp(back.y, blob.y, 32) == 0 &&
          std::memcmp(back.d, blob.d, 32) == 0 && back.public_alg_id == SM2_ALG_SIGNATURE);
    // A point that belongs to another key is refused.
    blob.y[31] ^= 1;
    EvpPkeyPtr wrong(sm2_key_from_blob(&blob));
    check(!wrong);
  }
}

// ---- provider blobs ---------------------------------------------------------------

void fuzz_provider_blobs(const std::uint8_t* data, std::size_t size) {
  const auto n = static_cast<std::uint32_t>(size);
  CProvider maker;
  CProviderHDZB token;
  for (int k = 0; k < 2; ++k) {
    CProvider& provider = k == 0 ? maker : static_cast<CProvider&>(token);
    const std::uint32_t blob_size = k == 0 ? 80 : 72;
    const std::uint32_t x_at = k == 0 ? 16 : 8;
    std::uint32_t room = 0;
    const bool ok = provider.DecodePublicKeyBlob(data, n, nullptr, &room) == 0;
    check(ok == (n == blob_size));
    if (ok) {
      check(room == 65);
      std::uint8_t point[66];
      std::memset(point, kCanary, sizeof point);
      room = 64;
      check(provider.DecodePublicKeyBlob(data, n, point, &room) != 0 && point[0] == kCanary);
      room = 65;
      check(provider.DecodePublicKeyBlob(data, n, point, &room) == 0 && room == 65);
      check(point[0] == 0x04 && std::memcmp(point + 1, data + x_at, 64) == 0 && point[65] == kCanary);
    }

    room = 0;
    if (provider.BuildPrivateKeyBlob(data, n, nullptr, &room) != 0) {
      check(k == 0 ? (n != 96 && n != 97) : n < 32);
      continue;
    }
    check(room == (k == 0 ? 120u : 40u));
    Bytes out(room + 1, kCanary);
    std::uint32_t short_room = room - 1;
    check(provider.BuildPrivateKeyBlob(data, n, out.data(), &short_room) != 0);
    for (auto b : out) check(b == kCanary);
    check(provider.BuildPrivateKeyBlob(data, n, out.data(), &room) == 0 && out[room] == kCanary);
    if (k == 0) {
      Sm2PrivateKeyBlob blob;
      std::memcpy(&blob, out.data(), sizeof blob);
      const std::uint8_t* xyd = n == 97 ? data + 1 : data;
      check(blob.type == 7 && blob.version == 2 && blob.reserved == 0 && blob.private_bits == 256);
      check(std::memcmp(blob.x, xyd, 32) == 0 && std::memcmp(blob.y, xyd + 32, 32) == 0 &&
            std::memcmp(blob.d, xyd + 64, 32) == 0);
    } else {
      check(std::memcmp(out.data() + 8, data + n - 32, 32) == 0);
    }
  }
}

// The key pair built from a container's records: whatever it accepts is an
// SM2 key whose point is the SubjectPublicKeyInfo's and whose private number
// is the one OpenSSL's own decoder reads from the PrivateKeyInfo.
void fuzz_container_records(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return;
  const std::size_t split = std::min<std::size_t>(data[0], size - 1) + 1;
  std::span<const std::uint8_t> pub(data + split, size - split);
  std::span<const std::uint8_t> priv(data + 1, split - 1);
  if (split == size) {
    pub = {};
    priv = std::span<const std::uint8_t>(data + 1, size - 1);
  }
  zenq::csp::PkeyPtr key = zenq::csp::sm2_key_pair_from_der(priv, pub);
  if (!key) return;
  check(EVP_PKEY_is_a(key.get(), "SM2") == 1);
  const unsigned char* p = pub.data();
  EVP_PKEY* spki = d2i_PUBKEY(nullptr, &p, static_cast<long>(pub.size()));
  check(spki != nullptr && EVP_PKEY_eq(key.get(), spki) == 1);
  EVP_PKEY_free(spki);
  BIGNUM* ours = nullptr;
  check(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &ours) == 1 && !BN_is_zero(ours));
  zenq::csp::PkeyPtr general;
  try {
    general = zenq::csp::key_from_private_der(priv);
  } catch (...) {
  }
  BIGNUM* theirs = nullptr;
  if (general && EVP_PKEY_get_bn_param(general.get(), OSSL_PKEY_PARAM_PRIV_KEY, &theirs) == 1)
    check(BN_cmp(ours, theirs) == 0);
  BN_clear_free(theirs);
  BN_clear_free(ours);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > (1u << 16)) return 0;
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  switch (mode % 7) {
    case 0: fuzz_signature(data, size); break;
    case 1: fuzz_cipher_der(data, size); break;
    case 2: fuzz_cipher_parts(data, size); break;
    case 3: fuzz_raw_blob(data, size); break;
    case 4: fuzz_private_key(data, size); break;
    case 5: fuzz_provider_blobs(data, size); break;
    default: fuzz_container_records(data, size); break;
  }
  // The layouts leave nothing of theirs in the library's error queue that a
  // caller could take for its own, beyond what sm2_convert_ciphertext records.
  ERR_clear_error();
  return 0;
}
