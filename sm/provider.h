// Provider objects: what the system must know about an SM2 key provider to
// sign and decrypt with it — the identifier of its SM3 hash and of its key
// algorithms, the flags for opening a key container, and the byte layouts of
// signatures, ciphertexts and key blobs it speaks.
//
// CProvider serves every provider that has no class of its own (the maker's
// provider among them); CProviderHDZB serves the token provider named
// HDZB_PROVIDER_NAME. A caller makes one with CreateProvider for one
// operation and deletes it afterwards.
//
// Every operation returns 0 for success and 1 for a refused input. Size
// queries: the operation stores the size it needs in *out_len and writes the
// output only when out is not null and *out_len was large enough (a buffer
// too small is refused).
#pragma once

#include <cstdint>
#include <memory>

inline constexpr char HDZB_PROVIDER_NAME[] = "CIDC Cryptographic Service Provider v3.0.0";
inline constexpr char VELMOCORP_PROVIDER_NAME[] = "Velmocorp Cryptographic Service Provider v1.0.0";

class CProvider {
 public:
  CProvider();
  CProvider(const CProvider&) = delete;
  CProvider& operator=(const CProvider&) = delete;

  // The order of these operations is fixed: callers reach them by slot.

  // The algorithm identifier of the provider's SM3 hash.
  virtual std::uint32_t GetHashAlgId();
  // The key algorithm identifier of a key specification: 2 (signature) and
  // 1 (exchange) map to the provider's identifiers, anything else is
  // returned unchanged.
  virtual std::uint32_t GetKeyAlgId(std::uint32_t key_spec);
  // The flags the provider expects for opening a key container, from the
  // platform's context flags.
  virtual std::uint32_t MapAcquireFlags(std::uint32_t flags);
  // The provider's raw r || s (64 bytes) as the 70-byte signature value
  // 30 44 02 20 r 02 20 s.
  virtual std::uint32_t EncodeSignature(const std::uint8_t* raw, std::uint32_t raw_len, std::uint8_t* out,
                                        std::uint32_t* out_len);
  // A DER SM2 ciphertext (SEQUENCE of INTEGER x, INTEGER y, OCTET STRING C3,
  // OCTET STRING C2) in the layout the provider decrypts: x || y || C3 || C2,
  // x and y as 32 bytes each.
  virtual std::uint32_t ConvertCipher(const std::uint8_t* der, std::uint32_t der_len, std::uint8_t* out,
                                      std::uint32_t* out_len);
  // The provider's public-key blob (80 bytes, x at 16, y at 48) as the
  // 65-byte point 04 || x || y.
  virtual std::uint32_t DecodePublicKeyBlob(const std::uint8_t* blob, std::uint32_t blob_len, std::uint8_t* out,
                                            std::uint32_t* out_len);
  // A key pair, 04 || x || y || d (97 bytes) or x || y || d (96 bytes), as the
  // 120-byte Sm2PrivateKeyBlob of an exchange key.
  virtual std::uint32_t BuildPrivateKeyBlob(const std::uint8_t* key, std::uint32_t key_len, std::uint8_t* out,
                                            std::uint32_t* out_len);
  virtual ~CProvider();

  std::uint32_t hash_alg_id() const { return hash_alg_id_; }
  std::uint32_t sign_alg_id() const { return sign_alg_id_; }
  std::uint32_t exchange_alg_id() const { return exchange_alg_id_; }

 protected:
  CProvider(std::uint32_t hash_alg_id, std::uint32_t sign_alg_id, std::uint32_t exchange_alg_id);

  std::uint32_t hash_alg_id_;
  std::uint32_t sign_alg_id_;
  std::uint32_t exchange_alg_id_;
};

// The token provider: hash 0xE7, keys 0x3400 / 0xB400, its own flag words,
// ciphertexts as x || y || C2 || C3, a 72-byte public-key blob and a 40-byte
// private-key blob.
class CProviderHDZB : public CProvider {
 public:
  CProviderHDZB();

  // key_spec unchanged.
  std::uint32_t GetKeyAlgId(std::uint32_t key_spec) override;
  // 0 gives 0xFFFF0003; otherwise new-key-set (0x8) gives 0xFFFF0001,
  // delete-key-set (0x10) ORs in 0xFFFF0002, the verification bits
  // (0xF0000000) OR in 0xFFFF0003, and the remaining flags are kept.
  std::uint32_t MapAcquireFlags(std::uint32_t flags) override;
  // x || y || C2 || C3.
  std::uint32_t ConvertCipher(const std::uint8_t* der, std::uint32_t der_len, std::uint8_t* out,
                              std::uint32_t* out_len) override;
  // 72-byte blob, x at 8, y at 40.
  std::uint32_t DecodePublicKeyBlob(const std::uint8_t* blob, std::uint32_t blob_len, std::uint8_t* out,
                                    std::uint32_t* out_len) override;
  // A key of at least 32 bytes ending in d: 0xB401 and 256 (4 bytes
  // little-endian each) then d, 40 bytes.
  std::uint32_t BuildPrivateKeyBlob(const std::uint8_t* key, std::uint32_t key_len, std::uint8_t* out,
                                    std::uint32_t* out_len) override;
  ~CProviderHDZB() override;
};

// A new provider object for the narrow provider name of a certificate's
// key-provider information, owned by the caller: CProviderHDZB for exactly
// HDZB_PROVIDER_NAME (letter case counts), CProvider for every other name.
CProvider* CreateProvider(const char* provider_name);

using ProviderPtr = std::unique_ptr<CProvider>;
