#include "pkcs7/signed_data_builder.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "asn1/decode.h"
#include "certs/certificate.h"
#include "certs/provider_name.h"
#include "encoding/text.h"
#include "platform/bstr.h"
#include "platform/crypt/certs.h"
#include "platform/crypt/msg.h"
#include "platform/crypt/key_prov.h"
#include "platform/csp/handles.h"
#include "platform/ui/windows.h"
#include "sm/provider.h"
#include "sm/sm2.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

constexpr char kDataOid[] = "1.2.840.113549.1.7.1";
constexpr char kSignedDataOid[] = "1.2.840.113549.1.7.2";
constexpr char kSha1Oid[] = "1.3.14.3.2.26";
constexpr char kRsaEncryptionOid[] = "1.2.840.113549.1.1.1";

// "从证书中获取SM2公钥失败!" in GBK, the box shown when an SM2 certificate's
// key is no point of the curve.
constexpr char kNoSm2KeyText[] = "\xb4\xd3\xd6\xa4\xca\xe9\xd6\xd0\xbb\xf1\xc8\xa1SM2\xb9\xab\xd4\xbf\xca\xa7\xb0\xdc!";

constexpr DWORD kNoCertificate = static_cast<DWORD>(E_POINTER);
constexpr DWORD kNoSm2Key = NTE_BAD_PUBLIC_KEY;

// The failing platform call's last error as a failure value: result codes
// pass unchanged, platform error numbers take their result-code form, and a
// call that failed without saying why counts as E_FAIL, so that no failure
// ever reads as success.
DWORD last_failure() {
  const DWORD e = GetLastError();
  if (e == ERROR_SUCCESS) return static_cast<DWORD>(E_FAIL);
  return static_cast<DWORD>(HRESULT_FROM_WIN32(e));
}

using zenq::crypt::KeyProvProperty;
using zenq::csp::ContextHandle;
using zenq::csp::HashHandle;

// The platform's structure encoder into a fresh buffer: size query, then
// the encoding.
DWORD encode_structure(LPCSTR type, const void* info, ByteBuffer& out) {
  DWORD n = 0;
  if (!CryptEncodeObjectEx(kEncoding, type, info, 0, nullptr, nullptr, &n)) return last_failure();
  ByteBuffer encoded;
  encoded.allocate(n);
  if (!CryptEncodeObjectEx(kEncoding, type, info, 0, nullptr, encoded.data(), &n)) return last_failure();
  encoded.resize(n);
  out = std::move(encoded);
  return 0;
}

CRYPT_DATA_BLOB blob_of(const ByteBuffer& b) { return {b.length(), const_cast<BYTE*>(b.data())}; }

// The provider's signature over what was hashed, as the signature value.
DWORD sign_hash(HCRYPTHASH hash, DWORD key_spec, CProvider* sm2_provider, ByteBuffer& value) {
  DWORD n = 0;
  if (!CryptSignHashW(hash, key_spec, nullptr, 0, nullptr, &n)) return last_failure();
  ByteBuffer raw;
  raw.allocate(n + 64);
  DWORD got = n + 64;
  if (!CryptSignHashW(hash, key_spec, nullptr, 0, raw.data(), &got)) return last_failure();
  raw.resize(got);
  if (!sm2_provider) {
    reverse_bytes(raw.data(), raw.length());  // the platform gives RSA least significant byte first
    value = std::move(raw);
    return 0;
  }
  std::uint32_t len = 0;
  if (sm2_provider->EncodeSignature(raw.data(), raw.length(), nullptr, &len) != 0) {
    value = std::move(raw);  // not the 64-byte r || s: used as the provider gave it
    return 0;
  }
  ByteBuffer encoded;
  encoded.allocate(len);
  if (sm2_provider->EncodeSignature(raw.data(), raw.length(), encoded.data(), &len) != 0) {
    value = std::move(raw);
    return 0;
  }
  encoded.resize(len);
  value = std::move(encoded);
  return 0;
}

// Z of the default identity by the certificate's public key: Z follows from
// the public key alone, so that signing again with a key skips the curve and
// the hash. Public data only; a few keys are kept, the oldest going first.
class ZCache {
 public:
  bool find(const CRYPT_BIT_BLOB& key, std::uint8_t z[32]) {
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_) {
      if (e.key.size() == key.cbData && std::memcmp(e.key.data(), key.pbData, key.cbData) == 0) {
        std::memcpy(z, e.z.data(), 32);
        return true;
      }
    }
    return false;
  }
  void add(const CRYPT_BIT_BLOB& key, const std::uint8_t z[32]) {
    Entry e;
    e.key.assign(key.pbData, key.pbData + key.cbData);
    std::memcpy(e.z.data(), z, 32);
    std::lock_guard lock(mu_);
    if (entries_.size() < kKeys) {
      entries_.push_back(std::move(e));
    } else {
      entries_[next_] = std::move(e);
      next_ = (next_ + 1) % kKeys;
    }
  }

 private:
  static constexpr std::size_t kKeys = 8;
  struct Entry {
    std::vector<BYTE> key;
    std::array<std::uint8_t, 32> z;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
  std::size_t next_ = 0;
};

ZCache& z_cache() {
  static ZCache* cache = new ZCache;  // never destroyed: signing threads may outlive static destruction
  return *cache;
}

enum class ZOutcome { made, no_point, failed };

// Z of the default identity for the certificate's SM2 key.
ZOutcome default_z(const CRYPT_BIT_BLOB& key, std::uint8_t z[32]) {
  if (key.cUnusedBits == 0 && z_cache().find(key, z)) return ZOutcome::made;
  Sm2CurvePtr curve(sm2_curve_new());
  EcPointPtr point(curve && key.cUnusedBits == 0 ? sm2_point_from_octets(curve.get(), key.pbData, key.cbData)
                                                 : nullptr);
  if (!point) return ZOutcome::no_point;
  if (sm2_compute_z(curve.get(), kSm2DefaultId, kSm2DefaultIdLength, point.get(), z) != 1) return ZOutcome::failed;
  z_cache().add(key, z);
  return ZOutcome::made;
}

}  // namespace

DWORD BuildSignedData(PCCERT_CONTEXT cert, const ByteBuffer& data, ByteBuffer& out, OPTION options) {
  if (!cert) return kNoCertificate;
  KeyProvProperty prov;
  if (!prov.read(cert)) return last_failure();
  const CRYPT_KEY_PROV_INFO& kpi = prov.get();

  const CRYPT_ALGORITHM_IDENTIFIER& key_alg = cert->pCertInfo->SubjectPublicKeyInfo.Algorithm;
  const bool sm2 = is_sm2_public_key(key_alg.pszObjId, key_alg.Parameters.pbData, key_alg.Parameters.cbData);

  ProviderPtr provider;
  ALG_ID hash_alg = CALG_SHA1;
  DWORD context_flags = 0;
  if (sm2) {
    NarrowString name;
    provider_name_ansi(kpi.pwszProvName, name);
    provider.reset(CreateProvider(name.data()));
    hash_alg = provider->GetHashAlgId();
    context_flags = provider->MapAcquireFlags(0);
  }

  ContextHandle context;
  if (!zenq::csp::open_key_container(kpi, context_flags, context)) return last_failure();
  HashHandle hash;
  if (!CryptCreateHash(context.get(), hash_alg, 0, 0, hash.out())) return last_failure();

  if (sm2) {
    // The provider hashes Z || M: Z first, then the message itself, so that
    // the caller's bytes are neither changed nor copied.
    // The subject public key's bit string as a point of the curve, read
    // from the context the key decision was made on.
    std::uint8_t z[32];
    const ZOutcome made = default_z(cert->pCertInfo->SubjectPublicKeyInfo.PublicKey, z);
    if (made == ZOutcome::no_point) {
      MessageBoxA(nullptr, kNoSm2KeyText, nullptr, MB_OK);
      return kNoSm2Key;
    }
    if (made != ZOutcome::made) return kNoSm2Key;
    if (!CryptHashData(hash.get(), z, sizeof z, 0)) return last_failure();
  }
  if (!CryptHashData(hash.get(), data.data(), data.length(), 0)) return last_failure();

  ByteBuffer signature;
  if (DWORD e = sign_hash(hash.get(), kpi.dwKeySpec, provider.get(), signature)) return e;

  if (options & ONLY_SIGNATURE) {
    out = std::move(signature);
    return 0;
  }

  ByteBuffer content;
  if (options & INNER_CONTENT) {
    const CRYPT_DATA_BLOB message = blob_of(data);
    if (DWORD e = encode_structure(X509_OCTET_STRING, &message, content)) return e;
  }

  CRYPT_DER_BLOB certificate{cert->cbCertEncoded, cert->pbCertEncoded};
  CMSG_SIGNER_INFO signer{};
  signer.dwVersion = 1;
  signer.Issuer = cert->pCertInfo->Issuer;
  signer.SerialNumber = cert->pCertInfo->SerialNumber;
  signer.HashAlgorithm.pszObjId = const_cast<LPSTR>(sm2 ? SM3_OID : kSha1Oid);
  signer.HashEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(sm2 ? SM2_OID : kRsaEncryptionOid);
  signer.EncryptedHash = blob_of(signature);

  SignedInfo info{};
  info.version = 1;
  info.cert_count = 1;
  info.certs = &certificate;
  info.content.pszObjId = const_cast<LPSTR>(kDataOid);
  info.content.Content = blob_of(content);
  info.signer_count = 1;
  info.signers = &signer;

  DWORD n = 0;
  if (!EncodeSignedInfo(&info, nullptr, &n)) return last_failure();
  ByteBuffer signed_data;
  signed_data.allocate(n);
  if (!EncodeSignedInfo(&info, signed_data.data(), &n)) return last_failure();
  signed_data.resize(n);
  content.resize(0);  // the message's copy is inside the SignedData now

  CRYPT_CONTENT_INFO outer{const_cast<LPSTR>(kSignedDataOid), blob_of(signed_data)};
  return encode_structure(PKCS_CONTENT_INFO, &outer, out);
}

DWORD BuildSignedData(const CCertificate& certificate, const ByteBuffer& data, ByteBuffer& out, OPTION options) {
  return BuildSignedData(certificate.GetContext(), data, out, options);
}
