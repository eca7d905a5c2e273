#include "certs/certificate.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/error_table.h"
#include "control/host_check.h"
#include "control/prompts.h"
#include "encoding/codec.h"
#include "encoding/text.h"
#include "platform/crypt/certs.h"
#include "platform/crypt/cryptui.h"
#include "platform/filetime.h"
#include "platform/library.h"

namespace {

// Certificates are X.509 inside PKCS#7-capable calls.
constexpr DWORD kCertEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The viewer's library and entry point, loaded when View runs.
constexpr WCHAR kViewerLibrary[] = u"CryptUI.dll";
constexpr char kViewerEntryPoint[] = "CryptUIDlgViewCertificateW";

// The part of the chain parameters that states the usage requirement
// (match type and identifier count) without identifiers.
constexpr DWORD kChainParaSize = 16;

constexpr char kPemHeader[] = "-----BEGIN CERTIFICATE-----";
constexpr char kPemFooter[] = "-----END CERTIFICATE-----";

// A name in X.500 string form: measure, then render into a page string of
// exactly the text's length.
HRESULT name_to_page_string(const CERT_NAME_BLOB& name, BSTR* out) {
  DWORD needed = CertNameToStrW(kCertEncoding, &name, CERT_X500_NAME_STR, nullptr, 0);
  ULONG length = needed ? needed - 1 : 0;
  BSTR text = SysAllocStringLen(nullptr, length);
  if (!text) return E_OUTOFMEMORY;
  if (needed) CertNameToStrW(kCertEncoding, &name, CERT_X500_NAME_STR, text, needed);
  *out = text;
  return S_OK;
}

// The common name inside a subject in X.500 string form: the value of the
// first element whose key is "CN". The text is read element by element
// ("key=value" joined by ", ", or " + " inside a multi-valued relative
// name), so that "CN=" inside another element's quoted value is not taken
// for the key. A quoted value runs to its closing quote, a doubled quote
// inside it standing for one; an unquoted value (which holds no separator
// and no leading or trailing space) runs to the next separator. False when
// no element has the key.
bool common_name_of(std::u16string_view subject, std::u16string* value) {
  std::size_t i = 0;
  const std::size_t n = subject.size();
  while (i < n) {
    const std::size_t eq = subject.find(u'=', i);
    if (eq == std::u16string_view::npos) return false;
    const std::u16string_view key = subject.substr(i, eq - i);
    std::u16string text;
    i = eq + 1;
    if (i < n && subject[i] == u'"') {
      for (++i; i < n; ++i) {
        if (subject[i] == u'"') {
          if (i + 1 < n && subject[i + 1] == u'"') {
            text.push_back(u'"');
            ++i;
            continue;
          }
          ++i;
          break;
        }
        text.push_back(subject[i]);
      }
    } else {
      const std::size_t start = i;
      while (i < n && subject[i] != u',' && subject[i] != u'+') ++i;
      std::size_t end = i;
      while (end > start && subject[end - 1] == u' ') --end;
      text.assign(subject.substr(start, end - start));
    }
    if (key == u"CN") {
      *value = std::move(text);
      return true;
    }
    // The separator: blanks, one comma or plus sign, blanks.
    while (i < n && subject[i] == u' ') ++i;
    if (i < n && (subject[i] == u',' || subject[i] == u'+')) ++i;
    while (i < n && subject[i] == u' ') ++i;
  }
  return false;
}

// One field of the key-provider property as a page string: empty when the
// certificate has no such property.
HRESULT key_provider_field(PCCERT_CONTEXT context, LPWSTR CRYPT_KEY_PROV_INFO::*field, BSTR* out) {
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) ||
      size < sizeof(CRYPT_KEY_PROV_INFO)) {
    *out = SysAllocString(u"");
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  // The property is a structure followed by its strings; keep it aligned.
  std::vector<std::max_align_t> block((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
  if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size)) {
    *out = SysAllocString(u"");
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
  const WCHAR* text = info->*field;
  *out = SysAllocString(text ? text : u"");
  return *out ? S_OK : E_OUTOFMEMORY;
}

// A file time of the certificate as an automation date in local time.
DATE local_date(const FILETIME& utc) {
  FILETIME local{};
  SYSTEMTIME fields{};
  DATE date = 0;
  FileTimeToLocalFileTime(&utc, &local);
  FileTimeToSystemTime(&local, &fields);
  SystemTimeToVariantTime(&fields, &date);
  return date;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Owns a loaded library.
struct LibraryFree {
  void operator()(void* module) const { FreeLibrary(module); }
};
using Library = std::unique_ptr<void, LibraryFree>;

}  // namespace

CCertificate::~CCertificate() {
  if (context_) CertFreeCertificateContext(context_);
}

void CCertificate::SetContext(PCCERT_CONTEXT context) {
  // Duplicate first: the new certificate may be the one already held.
  PCCERT_CONTEXT held = context ? CertDuplicateCertificateContext(context) : nullptr;
  if (context_) CertFreeCertificateContext(context_);
  context_ = held;
}

HRESULT CCertificate::get_CommonName(BSTR* pVal) {
  if (!pVal || !context_) return E_POINTER;
  PageString subject;
  HRESULT hr = get_Subject(subject.out());
  if (hr != S_OK) return hr;
  std::u16string value;
  if (!common_name_of(std::u16string_view(subject.get(), subject.length()), &value)) {
    *pVal = nullptr;
    return S_OK;
  }
  *pVal = SysAllocStringLen(value.data(), static_cast<ULONG>(value.size()));
  return *pVal ? S_OK : E_OUTOFMEMORY;
}

HRESULT CCertificate::get_Subject(BSTR* pVal) {
  if (!pVal || !context_) return E_POINTER;
  return name_to_page_string(context_->pCertInfo->Subject, pVal);
}

HRESULT CCertificate::get_Issuer(BSTR* pVal) {
  if (!pVal || !context_) return E_POINTER;
  return name_to_page_string(context_->pCertInfo->Issuer, pVal);
}

HRESULT CCertificate::get_CSP(BSTR* pVal) {
  if (!pVal || !context_) return E_POINTER;
  return key_provider_field(context_, &CRYPT_KEY_PROV_INFO::pwszProvName, pVal);
}

HRESULT CCertificate::get_KeyContainer(BSTR* pVal) {
  if (!pVal || !context_) return E_POINTER;
  return key_provider_field(context_, &CRYPT_KEY_PROV_INFO::pwszContainerName, pVal);
}

HRESULT CCertificate::get_SerialNumber(BSTR* pVal) {
  if (!pVal || !context_) return E_POINTER;
  const CRYPT_INTEGER_BLOB& serial = context_->pCertInfo->SerialNumber;
  // The blob is least significant first; the text is in DER order.
  std::vector<std::uint8_t> octets(serial.cbData);
  for (DWORD i = 0; i < serial.cbData; ++i) octets[i] = serial.pbData[serial.cbData - 1 - i];
  // Redundant sign octets of a negative number go; a positive number's
  // leading zero octet stays.
  std::size_t first = 0;
  while (first + 1 < octets.size() && octets[first] == 0xFF && (octets[first + 1] & 0x80)) ++first;
  NarrowString text = hex_encode(octets.data() + first, static_cast<std::uint32_t>(octets.size() - first));
  *pVal = to_page_string(text.data(), NarrowString::npos);
  return S_OK;
}

HRESULT CCertificate::get_ValidFrom(DATE* pVal) {
  if (!pVal || !context_) return E_POINTER;
  *pVal = local_date(context_->pCertInfo->NotBefore);
  return S_OK;
}

HRESULT CCertificate::get_ValidTo(DATE* pVal) {
  if (!pVal || !context_) return E_POINTER;
  *pVal = local_date(context_->pCertInfo->NotAfter);
  return S_OK;
}

HRESULT CCertificate::get_KeyUsage(KEY_USAGE_TYPE* pVal) {
  if (!pVal || !context_) return E_POINTER;
  BYTE first = 0;
  CertGetIntendedKeyUsage(kCertEncoding, context_->pCertInfo, &first, 1);
  *pVal = static_cast<KEY_USAGE_TYPE>(first);
  return S_OK;
}

HRESULT CCertificate::CreateFromStream(BSTR stream) {
  NarrowString text = to_ansi_string(stream);
  const char* chars = text.data();
  ByteBuffer der;
  if (chars && chars[0] == 0x30 && (static_cast<unsigned char>(chars[1]) & 0xF0) == 0x80) {
    // The certificate's DER itself, zero bytes included.
    to_ansi_bytes(stream, der);
  } else if (chars) {
    const char* rest = chars;
    if (std::strncmp(rest, kPemHeader, sizeof kPemHeader - 1) == 0) {
      rest += sizeof kPemHeader - 1;
      while (is_space(*rest)) ++rest;
    }
    der = base64_decode(rest);
  }
  PCCERT_CONTEXT created =
      der.empty() ? nullptr : CertCreateCertificateContext(kCertEncoding, der.data(), der.length());
  if (!created) return ReportFailure(errors::certificate::CreateFromStream_0698);
  SetContext(created);
  CertFreeCertificateContext(created);
  return S_OK;
}

HRESULT CCertificate::GetEncodedCert(CERT_ENCODING enc, BSTR* certEnc) {
  if (!context_) return ReportFailure(errors::certificate::GetEncodedCert_0714);
  if (!certEnc) return E_POINTER;
  if (enc == CERT_ENCODE_DER) {
    *certEnc = to_page_string(context_->pbCertEncoded, context_->cbCertEncoded);
    return S_OK;
  }
  NarrowString base64 = base64_encode(context_->pbCertEncoded, context_->cbCertEncoded);
  if (enc == CERT_ENCODE_PEM) {
    NarrowString pem(kPemHeader);
    pem += "\n";
    pem += base64;
    pem += "\n";
    pem += kPemFooter;
    *certEnc = to_page_string(pem.data(), pem.length());
  } else {
    *certEnc = to_page_string(base64.data(), base64.length());
  }
  return S_OK;
}

HRESULT CCertificate::Verify(LONG checkCRL, LONG* ret) {
  if (!context_) return ReportFailure(errors::certificate::Verify_0754);
  if (!ret) return E_POINTER;
  *ret = 0;
  const DWORD flags = checkCRL ? CERT_CHAIN_REVOCATION_CHECK_END_CERT : 0;
  CERT_CHAIN_PARA para{};
  para.cbSize = kChainParaSize;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(machine_ ? HCCE_LOCAL_MACHINE : HCCE_CURRENT_USER, context_, nullptr, nullptr, &para,
                               flags, nullptr, &chain)) {
    *ret = static_cast<LONG>(GetLastError());
    return ReportFailure(errors::certificate::Verify_0787);
  }
  const DWORD status = chain->TrustStatus.dwErrorStatus;
  if (status & CERT_TRUST_IS_REVOKED) *ret = CERT_E_REVOKED;
  else if (status & CERT_TRUST_IS_NOT_TIME_VALID) *ret = CERT_E_EXPIRED;
  else if (status & CERT_TRUST_REVOCATION_STATUS_UNKNOWN) *ret = CERT_E_REVOCATION_FAILURE;
  else if (status) *ret = CERT_E_CHAINING;
  CertFreeCertificateChain(chain);
  return S_OK;
}

HRESULT CCertificate::View() {
  if (!context_) return ReportFailure(errors::certificate::View_0797);
  CRYPTUI_VIEWCERTIFICATE_STRUCTW request{};
  request.dwSize = sizeof request;
  request.hwndParent = PromptOwnerWindow();
  request.dwFlags = CRYPTUI_DISABLE_EDITPROPERTIES;
  request.szTitle = kViewerTitle;
  request.pCertContext = context_;
  Library library(LoadLibraryW(kViewerLibrary));
  if (!library) return ReportFailure(errors::certificate::View_0816);
  auto view = reinterpret_cast<PFN_CRYPTUIDLGVIEWCERTIFICATEW>(GetProcAddress(library.get(), kViewerEntryPoint));
  if (!view) return ReportFailure(errors::certificate::View_0823);
  // Modal: returns when the user has closed the viewer.
  view(&request, nullptr);
  return S_OK;
}


HRESULT CCertificate::InterfaceSupportsErrorInfo(REFIID iid) { return iid == IID_ICertificate ? S_OK : S_FALSE; }

void* CCertificate::find_interface(REFIID iid) {
  if (iid == IID_IDispatch || iid == IID_ICertificate) return static_cast<ICertificate*>(this);
  if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
  if (iid == IID_IObjectSafety) return static_cast<IObjectSafety*>(this);
  return nullptr;
}
