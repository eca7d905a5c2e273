// A certificate's key-provider property (CERT_KEY_PROV_INFO_PROP_ID): read
// as the platform hands it out (a structure followed by its strings) and in
// the decoded form the certificate services keep and the PKCS#12 services
// work with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/cert_types.h"

namespace zenq::crypt {

struct KeyProvParam {
  DWORD param = 0;
  DWORD flags = 0;
  std::vector<std::uint8_t> data;
};

// The property decoded: which container of which provider holds the key.
struct KeyProvInfo {
  std::u16string container;
  std::u16string provider;
  DWORD prov_type = 0;
  DWORD flags = 0;
  DWORD key_spec = 0;
  std::vector<KeyProvParam> params;
};

// The property as the platform hands it out, in a block aligned for its
// pointers.
class KeyProvProperty {
 public:
  // Reads the certificate's property; false, with the platform's reason in
  // the thread's last error, when it has none or it cannot be read.
  bool read(PCCERT_CONTEXT cert);
  // The bytes the platform gave (at least a whole structure only when
  // complete() holds).
  DWORD size() const { return size_; }
  bool complete() const { return size_ >= sizeof(CRYPT_KEY_PROV_INFO); }
  const CRYPT_KEY_PROV_INFO& get() const { return *reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block_.data()); }

 private:
  std::vector<std::max_align_t> block_;
  DWORD size_ = 0;
};

// The certificate's property decoded (without its provider parameters);
// nothing when the certificate has none.
std::optional<KeyProvInfo> key_prov_info(PCCERT_CONTEXT cert);

}  // namespace zenq::crypt
