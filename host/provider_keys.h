// What the commands that work with keys inside the profile's providers
// (zenq key, zenq demo) share: owners of the providers' handles, and the
// public key of a key a provider holds.
#pragma once

#include <openssl/evp.h>

#include <memory>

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

// The public key of key, from its PUBLICKEYBLOB: read through sm2_object
// (the system's provider object) for an SM2 provider, else as an RSA blob.
// Null when it cannot be had: *export_error is then the platform's error
// when the key could not be exported, 0 when the provider gave a public key
// of an unknown form.
Pkey public_key_of(HCRYPTKEY key, CProvider* sm2_object, DWORD* export_error);

}  // namespace zenq_cli
