// What the commands that work with keys inside the profile's providers
// (zenq key, zenq demo) share: owners of the providers' handles, and the
// public key of a key a provider holds.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/csp/handles.h"
#include "sm/provider.h"

namespace zenq_cli {

// A provider context, released when it goes; a key handle, destroyed when
// it goes (the key stays in its container).
using ProviderContext = zenq::csp::ContextHandle;
using KeyHandle = zenq::csp::KeyHandle;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The RSA provider the four RSA providers' containers are listed under.
inline constexpr char kRsaDefaultProvider[] = "Microsoft Strong Cryptographic Provider";

// A provider named on the command line, and how to speak to it.
struct Provider {
  std::string name;  // as the platform knows it
  std::u16string wide;
  bool sm2 = false;
  ProviderPtr object;  // the system's provider object for an SM2 provider
  DWORD type = PROV_RSA_FULL;
};

// The provider of that name (the SM2 providers in any case); null with
// *error for a name that cannot be one.
std::optional<Provider> provider_of(std::string_view name, std::string* error);
// The simulated USB token's provider.
bool is_token(const Provider& p);
// The platform's context flags, in the provider's own words.
DWORD flags_for(const Provider& p, DWORD flags);
// The words for a provider's error value.
std::string provider_error_text(DWORD e);
bool same_ignoring_case(std::string_view a, std::string_view b);

// The public key of key, from its PUBLICKEYBLOB: read through sm2_object
// (the system's provider object) for an SM2 provider, else as an RSA blob.
// Null when it cannot be had: *export_error is then the platform's error
// when the key could not be exported, 0 when the provider gave a public key
// of an unknown form.
Pkey public_key_of(HCRYPTKEY key, CProvider* sm2_object, DWORD* export_error);

}  // namespace zenq_cli
