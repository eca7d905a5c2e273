// Pieces the PKCS#12 import and export share: owners of library objects,
// store handles and wiped key blobs.
#pragma once

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>

#include "platform/crypt/certs.h"
#include "platform/crypt/owners.h"
#include "platform/crypt/pfx.h"
#include "sm/sm2.h"

// A file read as PKCS#12 and parsed with a password.
struct ParsedPkcs12 {
  zenq::pfx::Pkcs12Ptr p12;
  zenq::pfx::PkeyPtr key;
  zenq::pfx::X509Ptr cert;
  zenq::pfx::X509StackPtr chain;
};

// Empties the library's error queue when a step ends, so that one step's
// failures are not taken for a later caller's.
struct ClearLibraryErrors {
  ~ClearLibraryErrors() { ERR_clear_error(); }
};

// A certificate's DER (empty for none or when it does not encode).
class DerBytes {
 public:
  explicit DerBytes(const X509* cert) {
    if (cert) len_ = i2d_X509(cert, &der_);
    if (len_ < 0) len_ = 0;
  }
  DerBytes(const DerBytes&) = delete;
  DerBytes& operator=(const DerBytes&) = delete;
  ~DerBytes() { OPENSSL_free(der_); }
  const BYTE* data() const { return der_; }
  DWORD size() const { return static_cast<DWORD>(len_); }
  bool empty() const { return len_ == 0; }

 private:
  unsigned char* der_ = nullptr;
  int len_ = 0;
};

// An open store handle, closed when dropped.
using zenq::crypt::StoreHandle;

// An SM2 private-key blob, overwritten when dropped.
struct WipedBlob {
  Sm2PrivateKeyBlob value{};
  ~WipedBlob() { sm2_blob_wipe(&value); }
};

// Whether the blob's public point is the SM2 public key of the certificate.
bool key_matches_certificate(const Sm2PrivateKeyBlob& blob, const BYTE* cert_der, std::size_t cert_len);
