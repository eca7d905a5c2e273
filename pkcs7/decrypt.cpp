// Decryption by a certificate object and by the control.
#include "certs/certificate.h"
#include "control/zenq_control.h"

HRESULT CCertificate::DecryptMessage(BSTR, LONG, BSTR*) { return E_NOTIMPL; }
HRESULT CCertificate::DecryptFileEx(BSTR, BSTR, LONG, VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CVelmoZenq::DecryptMessage(BSTR, OPTION, BSTR*) { return E_NOTIMPL; }
HRESULT CVelmoZenq::DecryptFileEx(BSTR, BSTR, OPTION, VARIANT_BOOL*) { return E_NOTIMPL; }
