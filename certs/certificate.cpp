#include "certs/certificate.h"

#include "platform/crypt/certs.h"

CCertificate::~CCertificate() {
  if (context_) CertFreeCertificateContext(context_);
}

void CCertificate::SetContext(PCCERT_CONTEXT context) {
  // Duplicate first: the new certificate may be the one already held.
  PCCERT_CONTEXT held = context ? CertDuplicateCertificateContext(context) : nullptr;
  if (context_) CertFreeCertificateContext(context_);
  context_ = held;
}

HRESULT CCertificate::get_CommonName(BSTR*) { return E_NOTIMPL; }
HRESULT CCertificate::get_Subject(BSTR*) { return E_NOTIMPL; }
HRESULT CCertificate::get_Issuer(BSTR*) { return E_NOTIMPL; }
HRESULT CCertificate::get_CSP(BSTR*) { return E_NOTIMPL; }
HRESULT CCertificate::get_KeyContainer(BSTR*) { return E_NOTIMPL; }
HRESULT CCertificate::get_SerialNumber(BSTR*) { return E_NOTIMPL; }
HRESULT CCertificate::get_ValidFrom(DATE*) { return E_NOTIMPL; }
HRESULT CCertificate::get_ValidTo(DATE*) { return E_NOTIMPL; }
HRESULT CCertificate::get_KeyUsage(KEY_USAGE_TYPE*) { return E_NOTIMPL; }
HRESULT CCertificate::SignMessage(BSTR, OPTION, BSTR*) { return E_NOTIMPL; }
HRESULT CCertificate::CreateFromStream(BSTR) { return E_NOTIMPL; }
HRESULT CCertificate::GetEncodedCert(CERT_ENCODING, BSTR*) { return E_NOTIMPL; }
HRESULT CCertificate::Verify(LONG, LONG*) { return E_NOTIMPL; }
HRESULT CCertificate::View() { return E_NOTIMPL; }
HRESULT CCertificate::ExportPKCS12(BSTR, PKCS12_OPTION, BSTR, BSTR*) { return E_NOTIMPL; }
HRESULT CCertificate::SignLogonData(BSTR, OPTION, BSTR*) { return E_NOTIMPL; }
HRESULT CCertificate::SignFile(BSTR, OPTION, BSTR*) { return E_NOTIMPL; }
HRESULT CCertificate::SignFileEx(BSTR, BSTR, OPTION, VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CCertificate::SignMessageEx(BSTR, OPTION, VARIANT_BOOL, BSTR*) { return E_NOTIMPL; }
HRESULT CCertificate::DecryptFileEx(BSTR, BSTR, LONG, VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CCertificate::DecryptMessage(BSTR, LONG, BSTR*) { return E_NOTIMPL; }

HRESULT CCertificate::InterfaceSupportsErrorInfo(REFIID iid) { return iid == IID_ICertificate ? S_OK : S_FALSE; }

void* CCertificate::find_interface(REFIID iid) {
  if (iid == IID_IDispatch || iid == IID_ICertificate) return static_cast<ICertificate*>(this);
  if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
  return nullptr;
}
