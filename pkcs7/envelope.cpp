// Encryption to the certificates of a collection.
#include "certs/certificates.h"

HRESULT CCertificates::EncryptMessage(BSTR, OPTION, BSTR*) { return E_NOTIMPL; }
HRESULT CCertificates::EncryptFileEx(BSTR, BSTR, OPTION, VARIANT_BOOL*) { return E_NOTIMPL; }
