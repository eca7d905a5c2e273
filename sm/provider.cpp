/*
 * Translates between the common SM2 forms and what one key provider expects: algorithm
 * identifiers, container flags, signatures, ciphertexts and key blobs. CreateProvider picks the
 * class by name, and callers then work through the virtual methods of CProvider. The identifiers
 * are fixed at construction; the conversions keep no state between calls, so their order does not
 * matter. Signatures and ciphertexts are handed to the sm2_ functions, while the key blobs are
 * laid out here at fixed offsets.
 */
#include "sm/provider.h"

#include <bit>
#include <cstring>

#include "sm/sm2.h"

namespace {

constexpr std::uint32_t kHashSm3 = 0x8041;
constexpr std::uint32_t kHdzbHashSm3 = 0xE7;
constexpr std::uint32_t kHdzbSign = 0x3400;
constexpr std::uint32_t kHdzbExchange = 0xB400;

constexpr std::uint32_t kNewKeySet = 0x8;
constexpr std::uint32_t kDeleteKeySet = 0x10;
constexpr std::uint32_t kVerifyContext = 0xF0000000;
constexpr std::uint32_t kHdzbNewKeySet = 0xFFFF0001;
constexpr std::uint32_t kHdzbDeleteKeySet = 0xFFFF0002;
constexpr std::uint32_t kHdzbOpen = 0xFFFF0003;

constexpr std::uint32_t kPointSize = 65;
constexpr std::uint32_t kBlobSize = sizeof(Sm2PrivateKeyBlob);
constexpr std::uint32_t kHdzbBlobSize = 40;

static_assert(std::endian::native == std::endian::little,
              "the blobs' integers are little-endian, written as the host stores them");

// Writes v lowest byte first whatever the alignment of p; 256 becomes 00 01 00 00.
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// 04 || x || y from the two coordinates of a public-key blob.
std::uint32_t decode_point(const std::uint8_t* x, const std::uint8_t* y, std::uint8_t* out,
                           std::uint32_t* out_len) {
  // The caller's capacity is saved before *out_len is overwritten with the needed size, so a
  // refused call still reports 65. The callers have already checked that out_len is not null.
  const std::uint32_t room = *out_len;
  *out_len = kPointSize;
  if (out == nullptr) return 0;
  if (room < kPointSize) return 1;
  out[0] = 0x04;
  std::memcpy(out + 1, x, 32);
  std::memcpy(out + 33, y, 32);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// CProvider

CProvider::CProvider() : CProvider(kHashSm3, SM2_ALG_SIGNATURE, SM2_ALG_EXCHANGE) {}

CProvider::CProvider(std::uint32_t hash_alg_id, std::uint32_t sign_alg_id, std::uint32_t exchange_alg_id)
    : hash_alg_id_(hash_alg_id), sign_alg_id_(sign_alg_id), exchange_alg_id_(exchange_alg_id) {}

CProvider::~CProvider() = default;

std::uint32_t CProvider::GetHashAlgId() { return hash_alg_id_; }

std::uint32_t CProvider::GetKeyAlgId(std::uint32_t key_spec) {
  if (key_spec == 2) return sign_alg_id_;
  if (key_spec == 1) return exchange_alg_id_;
  return key_spec;
}

// Passes the platform's flags through; only a provider with its own flag words overrides this.
std::uint32_t CProvider::MapAcquireFlags(std::uint32_t flags) { return flags; }

std::uint32_t CProvider::EncodeSignature(const std::uint8_t* raw, std::uint32_t raw_len, std::uint8_t* out,
                                         std::uint32_t* out_len) {
  return sm2_encode_signature(raw, raw_len, out, out_len);
}

std::uint32_t CProvider::ConvertCipher(const std::uint8_t* der, std::uint32_t der_len, std::uint8_t* out,
                                       std::uint32_t* out_len) {
  return sm2_convert_ciphertext(der, der_len, Sm2CipherLayout::C1C3C2, out, out_len);
}

std::uint32_t CProvider::DecodePublicKeyBlob(const std::uint8_t* blob, std::uint32_t blob_len, std::uint8_t* out,
                                             std::uint32_t* out_len) {
  if (blob == nullptr || out_len == nullptr || blob_len != 80) return 1;
  return decode_point(blob + 16, blob + 48, out, out_len);
}

std::uint32_t CProvider::BuildPrivateKeyBlob(const std::uint8_t* key, std::uint32_t key_len, std::uint8_t* out,
                                             std::uint32_t* out_len) {
  if (key == nullptr || out_len == nullptr || (key_len != 97 && key_len != 96)) return 1;
  const std::uint32_t room = *out_len;
  *out_len = kBlobSize;
  if (out == nullptr) return 0;
  if (room < kBlobSize) return 1;
  // Skips the leading 04 of the 97-byte form, so x, y and d lie at offsets 0, 32 and 64 in both
  // forms. The value of that first byte is not checked.
  const std::uint8_t* xyd = key_len == 97 ? key + 1 : key;
  Sm2PrivateKeyBlob blob{};
  blob.type = 7;
  blob.version = 2;
  blob.reserved = 0;
  blob.header_alg_id = exchange_alg_id_;
  blob.public_alg_id = exchange_alg_id_;
  blob.public_bits = 256;
  std::memcpy(blob.x, xyd, 32);
  std::memcpy(blob.y, xyd + 32, 32);
  blob.private_alg_id = exchange_alg_id_;
  blob.private_bits = 256;
  std::memcpy(blob.d, xyd + 64, 32);
  std::memcpy(out, &blob, kBlobSize);
  // The local copy holds the private key d, so it is wiped once out has it.
  sm2_blob_wipe(&blob);
  return 0;
}

// ---------------------------------------------------------------------------
// CProviderHDZB

CProviderHDZB::CProviderHDZB() : CProvider(kHdzbHashSm3, kHdzbSign, kHdzbExchange) {}

CProviderHDZB::~CProviderHDZB() = default;

// Unlike the base class, this hands the key specification itself to the provider; the identifiers
// given to the constructor stay readable through the accessors.
std::uint32_t CProviderHDZB::GetKeyAlgId(std::uint32_t key_spec) { return key_spec; }

// Replaces each known platform flag by the provider's word and clears it from flags, so that the
// final OR adds only the bits left over. For example 0x48 holds new-key-set and 0x40: result
// becomes 0xFFFF0001, flags drops to 0x40, and 0xFFFF0041 is returned. A nonzero value with none
// of the known flags, such as 0x40, comes back unchanged.
std::uint32_t CProviderHDZB::MapAcquireFlags(std::uint32_t flags) {
  if (flags == 0) return kHdzbOpen;
  std::uint32_t result = 0;
  if (flags & kNewKeySet) {
    flags &= ~kNewKeySet;
    result = kHdzbNewKeySet;
  }
  if (flags & kDeleteKeySet) {
    flags &= ~kDeleteKeySet;
    result |= kHdzbDeleteKeySet;
  }
  if (flags & kVerifyContext) {
    flags &= ~kVerifyContext;
    result |= kHdzbOpen;
  }
  return result | flags;
}

std::uint32_t CProviderHDZB::ConvertCipher(const std::uint8_t* der, std::uint32_t der_len, std::uint8_t* out,
                                           std::uint32_t* out_len) {
  return sm2_convert_ciphertext(der, der_len, Sm2CipherLayout::C1C2C3, out, out_len);
}

std::uint32_t CProviderHDZB::DecodePublicKeyBlob(const std::uint8_t* blob, std::uint32_t blob_len,
                                                 std::uint8_t* out, std::uint32_t* out_len) {
  if (blob == nullptr || out_len == nullptr || blob_len != 72) return 1;
  return decode_point(blob + 8, blob + 40, out, out_len);
}

std::uint32_t CProviderHDZB::BuildPrivateKeyBlob(const std::uint8_t* key, std::uint32_t key_len,
                                                 std::uint8_t* out, std::uint32_t* out_len) {
  if (key == nullptr || out_len == nullptr || key_len < 32) return 1;
  if (out == nullptr) {
    *out_len = kHdzbBlobSize;
    return 0;
  }
  // Here a buffer that is too small leaves *out_len as it was, whereas the base class stores the
  // needed size in that case too. Callers learn the size from a call with a null out.
  if (*out_len < kHdzbBlobSize) return 1;
  // The token takes the exchange identifier of the maker's provider here.
  put32(out, SM2_ALG_EXCHANGE);
  put32(out + 4, 256);
  // Takes the last 32 bytes, so 04 || x || y || d, x || y || d and a bare d all work: with 97
  // bytes the copy starts at 65, with 32 at 0.
  std::memcpy(out + 8, key + key_len - 32, 32);
  *out_len = kHdzbBlobSize;
  return 0;
}

// The result is deleted through a CProvider pointer, which is correct for the derived class
// because the destructor is virtual. A null name gives the general provider.
CProvider* CreateProvider(const char* provider_name) {
  if (provider_name != nullptr && std::strcmp(provider_name, HDZB_PROVIDER_NAME) == 0) return new CProviderHDZB();
  return new CProvider();
}
