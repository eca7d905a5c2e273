// The table of installed service providers.
#include "platform/csp/internal.h"

namespace zenq::csp {
namespace {

// Holds the fixed table of providers and answers lookups on it: by name, by default for a provider
// type, and between key specs and algorithm numbers. Callers get pointers into the table, which
// stay valid and must not be freed. Row order matters, because default_provider picks rows by
// index.
const ProviderInfo kProviders[] = {
    {"Microsoft Base Cryptographic Provider v1.0", PROV_RSA_FULL, "rsa", KeyKind::Rsa, Dialect::Platform, false},
    {"Microsoft Strong Cryptographic Provider", PROV_RSA_FULL, "rsa", KeyKind::Rsa, Dialect::Platform, false},
    {"Microsoft Enhanced Cryptographic Provider v1.0", PROV_RSA_FULL, "rsa", KeyKind::Rsa, Dialect::Platform, false},
    {"Microsoft Enhanced RSA and AES Cryptographic Provider", PROV_RSA_AES, "rsa", KeyKind::Rsa, Dialect::Platform,
     true},
    {"Velmocorp Cryptographic Service Provider v1.0.0", PROV_RSA_FULL, "velmocorp-sm2", KeyKind::Sm2,
     Dialect::Platform, false},
    {"CIDC Cryptographic Service Provider v3.0.0", PROV_RSA_FULL, "cidc-token", KeyKind::Sm2, Dialect::Token, false},
};

// Folds ASCII letters only, whatever the locale; other characters must match exactly.
char16_t lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

}  // namespace

const ProviderInfo* find_provider(std::u16string_view name) {
  for (const auto& p : kProviders) {
    std::string_view n = p.name;
    // Equal lengths are required first, which keeps name[i] in range below.
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size() && same; ++i)
      same = lower(static_cast<char16_t>(static_cast<unsigned char>(n[i]))) == lower(name[i]);
    if (same) return &p;
  }
  return nullptr;
}

const ProviderInfo* default_provider(DWORD type) {
  // Several rows share this type; index 1 is the one chosen, so inserting a row above it changes
  // the default.
  if (type == PROV_RSA_FULL) return &kProviders[1];
  if (type == PROV_RSA_AES) return &kProviders[3];
  return nullptr;
}

ALG_ID key_alg_id(const ProviderInfo& p, DWORD spec) {
  // Any spec other than AT_SIGNATURE is treated as key exchange.
  bool sign = spec == AT_SIGNATURE;
  if (p.kind == KeyKind::Rsa) return sign ? CALG_RSA_SIGN : CALG_RSA_KEYX;
  if (p.dialect == Dialect::Token) return sign ? CIDC_CALG_SM2_SIGN : CIDC_CALG_SM2_KEYX;
  return sign ? CALG_SM2_SIGN : CALG_SM2_KEYX;
}

DWORD spec_of_alg(const ProviderInfo& p, ALG_ID alg) {
  // Callers may pass a key spec directly; otherwise only this provider's own two algorithm numbers
  // match, and 0 means neither did.
  if (alg == AT_KEYEXCHANGE || alg == AT_SIGNATURE) return alg;
  if (alg == key_alg_id(p, AT_SIGNATURE)) return AT_SIGNATURE;
  if (alg == key_alg_id(p, AT_KEYEXCHANGE)) return AT_KEYEXCHANGE;
  return 0;
}

}  // namespace zenq::csp
