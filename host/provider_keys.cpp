/*
 * Settles provider names into records and turns provider key handles into OpenSSL keys.
 * provider_of checks the typed name, fixes its spelling and type, and creates the provider object
 * for the SM2 names; is_token and flags_for then rely on that record. public_key_of exports a
 * PUBLICKEYBLOB and rebuilds it as an EVP_PKEY, through the SM2 object when one is given and as
 * RSA otherwise. A failed export leaves its code in *export_error, a value of the kind
 * provider_error_text puts into words.
 */
#include "host/provider_keys.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstdint>
#include <vector>

#include "host/cli_util.h"
#include "platform/csp/key_blobs.h"
#include "platform/secret/unlock.h"
#include "platform/utf.h"

namespace zenq_cli {

namespace {

constexpr char kRsaAesProvider[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";

// An SM2 public key of its uncompressed point.
Pkey sm2_public_key(std::uint8_t (&point)[65]) {
  // The parameters point into the caller's array instead of copying it, so point has to outlive
  // EVP_PKEY_fromdata. A length of 0 makes OpenSSL measure the group name itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
                         OSSL_PARAM_END};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> c(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr),
                                                                EVP_PKEY_CTX_free);
  // Stays null when the context, the init or the import fails, so the caller gets an empty Pkey.
  EVP_PKEY* made = nullptr;
  if (c && EVP_PKEY_fromdata_init(c.get()) == 1) EVP_PKEY_fromdata(c.get(), &made, EVP_PKEY_PUBLIC_KEY, params);
  return Pkey(made);
}

}  // namespace

Pkey public_key_of(HCRYPTKEY key, CProvider* sm2_object, DWORD* export_error) {
  *export_error = 0;
  // The call with a null buffer asks for the size, the second one fills the blob.
  DWORD len = 0;
  if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &len)) {
    *export_error = GetLastError();
    return nullptr;
  }
  std::vector<BYTE> blob(len);
  if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &len)) {
    *export_error = GetLastError();
    return nullptr;
  }
  // The second call may report fewer bytes than the first announced; the decoders must not see the
  // unused tail.
  blob.resize(len);
  if (!sm2_object) return Pkey(zenq::csp::rsa_key_from_blob(blob.data(), blob.size(), false, nullptr, nullptr));
  std::uint32_t n = 0;
  std::uint8_t point[65];
  // The size is asked for before point is handed over, so a blob announcing anything but 65 bytes
  // is refused before the buffer is written. That refusal returns null with *export_error still 0.
  if (sm2_object->DecodePublicKeyBlob(blob.data(), len, nullptr, &n) != 0 || n != sizeof point ||
      sm2_object->DecodePublicKeyBlob(blob.data(), len, point, &n) != 0 || n != sizeof point)
    return nullptr;
  return sm2_public_key(point);
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  // Folds A to Z by hand, whatever the locale; other bytes, UTF-8 sequences included, have to
  // match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string provider_error_text(DWORD e) {
  switch (e) {
    case NTE_KEYSET_NOT_DEF: return "no such provider";
    case NTE_PROV_TYPE_NO_MATCH: return "the provider is of another type";
    case NTE_BAD_KEYSET: return "no such container";
    case NTE_EXISTS: return "the container already exists";
    case NTE_BAD_FLAGS: return "the provider refused the request";
    case NTE_BAD_KEYSET_PARAM: return "the container name is not valid";
    case NTE_NO_KEY: return "the container holds no key of that specification";
    case NTE_BAD_KEY_STATE: return "the key may not be exported";
    case NTE_KEYSET_ENTRY_BAD: return "the stored key is damaged or its protection key is missing";
    case NTE_BAD_DATA:
    case NTE_BAD_LEN:
    case NTE_BAD_TYPE:
    case NTE_BAD_ALGID: return "the key does not suit the provider";
    case SCARD_E_NO_SMARTCARD: return "the token is not plugged in";
    case ERROR_ACCESS_DENIED: return "access denied (the profile is read-only)";
    case zenq::secret::kWrongPassphrase: return "the profile's passphrase is wrong";
    case zenq::secret::kPassphraseCancelled: return "the passphrase prompt was cancelled";
    case zenq::secret::kPassphraseNotAsked:
      return "the profile's keys need its passphrase and nothing could ask for it (ZENQ_PASSIN, a terminal or a "
             "desktop)";
    default: return zenq_cli::error_value_text(e);
  }
}

std::optional<Provider> provider_of(std::string_view name, std::string* error) {
  Provider p;
  p.name = std::string(name);
  // The SM2 providers by their exact names, whatever case was typed.
  for (const char* known : {VELMOCORP_PROVIDER_NAME, HDZB_PROVIDER_NAME})
    if (same_ignoring_case(name, known)) {
      p.name = known;
      p.sm2 = true;
    }
  // A NUL inside the name is refused because a terminated wide string would end there: "abc\0def"
  // would be looked up as "abc".
  auto w = zenq::utf::utf8_to_utf16_strict(p.name);
  if (!w || w->empty() || w->find(u'\0') != std::u16string::npos) {
    *error = "invalid provider name '" + std::string(name) + "'";
    return std::nullopt;
  }
  p.wide = *w;
  if (p.sm2) p.object.reset(CreateProvider(p.name.c_str()));
  if (same_ignoring_case(name, kRsaAesProvider)) p.type = PROV_RSA_AES;
  return p;
}

// An exact comparison is enough: provider_of has already replaced the typed spelling with this
// constant.
bool is_token(const Provider& p) { return p.name == HDZB_PROVIDER_NAME; }

// The platform's context flags, in the provider's own words.
DWORD flags_for(const Provider& p, DWORD flags) { return p.object ? p.object->MapAcquireFlags(flags) : flags; }

}  // namespace zenq_cli
