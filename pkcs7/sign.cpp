// Signing operations of the certificate object.
#include "certs/certificate.h"

HRESULT CCertificate::SignMessage(BSTR, OPTION, BSTR*) { return E_NOTIMPL; }
HRESULT CCertificate::SignMessageEx(BSTR, OPTION, VARIANT_BOOL, BSTR*) { return E_NOTIMPL; }
HRESULT CCertificate::SignLogonData(BSTR, OPTION, BSTR*) { return E_NOTIMPL; }
HRESULT CCertificate::SignFile(BSTR, OPTION, BSTR*) { return E_NOTIMPL; }
HRESULT CCertificate::SignFileEx(BSTR, BSTR, OPTION, VARIANT_BOOL*) { return E_NOTIMPL; }
