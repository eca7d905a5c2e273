// The certificate viewer: the user-interface library that the certificate
// object loads by name when a page asks to see a certificate. It renders
// the certificate's subject, issuer, serial number, validity (local time),
// key usage and SHA-1 thumbprint as named fields and shows them in the
// platform's modal viewer window.
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <string>

#include "platform/cert_types.h"
#include "platform/crypt/certs.h"
#include "platform/crypt/cryptui.h"
#include "platform/filetime.h"
#include "platform/types.h"
#include "platform/ui/viewer.h"

namespace {

constexpr DWORD kCertEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

std::u16string widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::u16string hex(const BYTE* bytes, DWORD n) {
  static const char digits[] = "0123456789abcdef";
  std::u16string out;
  out.reserve(std::size_t{n} * 2);
  for (DWORD i = 0; i < n; ++i) {
    out.push_back(static_cast<char16_t>(digits[bytes[i] >> 4]));
    out.push_back(static_cast<char16_t>(digits[bytes[i] & 15]));
  }
  return out;
}

std::u16string name_text(const CERT_NAME_BLOB& name) {
  DWORD n = CertNameToStrW(kCertEncoding, &name, CERT_X500_NAME_STR, nullptr, 0);
  if (n <= 1) return {};
  std::u16string text(n, u'\0');
  CertNameToStrW(kCertEncoding, &name, CERT_X500_NAME_STR, text.data(), n);
  text.resize(n - 1);
  return text;
}

// "2026-01-31 08:00:00" in local time.
std::u16string time_text(const FILETIME& utc) {
  FILETIME local{};
  SYSTEMTIME st{};
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) return u"?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{st.wYear}, unsigned{st.wMonth},
                unsigned{st.wDay}, unsigned{st.wHour}, unsigned{st.wMinute}, unsigned{st.wSecond});
  return widen(buf);
}

// The key-usage bits by name with their value in hexadecimal, e.g.
// "digitalSignature, nonRepudiation (c0)"; "none" without the extension.
std::u16string key_usage_text(const CERT_INFO* info) {
  static const char* const names[] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                      "dataEncipherment", "keyAgreement",   "keyCertSign",
                                      "cRLSign",          "encipherOnly",   "decipherOnly"};
  BYTE bits[2] = {0, 0};
  bool has = false;
  for (DWORD i = 0; i < info->cExtension; ++i)
    if (std::string(info->rgExtension[i].pszObjId ? info->rgExtension[i].pszObjId : "") == "2.5.29.15") has = true;
  if (!has) return u"none";
  CertGetIntendedKeyUsage(kCertEncoding, info, bits, sizeof bits);
  std::u16string out;
  for (int bit = 0; bit < 9; ++bit) {
    const BYTE octet = bits[bit / 8];
    if (!(octet & (0x80 >> (bit % 8)))) continue;
    if (!out.empty()) out += u", ";
    out += widen(names[bit]);
  }
  if (out.empty()) out = u"none";
  out += u" (" + hex(bits, bits[1] ? 2 : 1) + u")";
  return out;
}

std::u16string thumbprint_text(PCCERT_CONTEXT cert) {
  BYTE digest[20];
  DWORD size = sizeof digest;
  if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, digest, &size) || size != sizeof digest)
    return u"?";
  return hex(digest, size);
}

}  // namespace

extern "C" [[gnu::visibility("default")]] BOOL CryptUIDlgViewCertificateW(
    PCCRYPTUI_VIEWCERTIFICATE_STRUCTW pCertViewInfo, BOOL* pfPropertiesChanged) {
  if (pfPropertiesChanged) *pfPropertiesChanged = FALSE;
  // The request must at least reach the certificate.
  constexpr DWORD kNeeded = offsetof(CRYPTUI_VIEWCERTIFICATE_STRUCTW, pCertContext) + sizeof(PCCERT_CONTEXT);
  if (!pCertViewInfo || pCertViewInfo->dwSize < kNeeded || !pCertViewInfo->pCertContext ||
      !pCertViewInfo->pCertContext->pCertInfo) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  PCCERT_CONTEXT cert = pCertViewInfo->pCertContext;
  const CERT_INFO* info = cert->pCertInfo;

  // The serial number in DER order (the blob is least significant first).
  std::u16string serial;
  for (DWORD i = info->SerialNumber.cbData; i > 0; --i) serial += hex(&info->SerialNumber.pbData[i - 1], 1);

  const std::u16string subject = name_text(info->Subject), issuer = name_text(info->Issuer);
  const std::u16string from = time_text(info->NotBefore), to = time_text(info->NotAfter);
  const std::u16string usage = key_usage_text(info), thumbprint = thumbprint_text(cert);
  const ViewerField fields[] = {
      {u"Subject", subject.c_str()},     {u"Issuer", issuer.c_str()},   {u"Serial number", serial.c_str()},
      {u"Valid from", from.c_str()},     {u"Valid to", to.c_str()},     {u"Key usage", usage.c_str()},
      {u"Thumbprint (SHA-1)", thumbprint.c_str()},
  };
  return ShowViewerFields(pCertViewInfo->hwndParent, pCertViewInfo->szTitle, fields, std::size(fields));
}
