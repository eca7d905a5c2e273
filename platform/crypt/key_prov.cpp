#include "platform/crypt/key_prov.h"

#include <cstddef>

#include "platform/crypt/certs.h"

namespace zenq::crypt {

bool KeyProvProperty::read(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  block_.clear();
  size_ = 0;
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return false;
  // One element more than the size needs, so that an incomplete property
  // still leaves a whole structure to look at.
  block_.assign(size / sizeof(std::max_align_t) + 1, std::max_align_t{});
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, block_.data(), &size)) return false;
  size_ = size;
  return true;
}

std::optional<KeyProvInfo> key_prov_info(PCCERT_CONTEXT cert) {
  KeyProvProperty property;
  if (!property.read(cert) || !property.complete()) return std::nullopt;
  const CRYPT_KEY_PROV_INFO& info = property.get();
  KeyProvInfo out;
  if (info.pwszContainerName) out.container = info.pwszContainerName;
  if (info.pwszProvName) out.provider = info.pwszProvName;
  out.prov_type = info.dwProvType;
  out.flags = info.dwFlags;
  out.key_spec = info.dwKeySpec;
  return out;
}

}  // namespace zenq::crypt
