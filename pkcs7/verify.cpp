// Signature verification of the control.
#include "control/zenq_control.h"

HRESULT CVelmoZenq::VerifySignature(BSTR, BSTR, OPTION, ICertificate**) { return E_NOTIMPL; }
HRESULT CVelmoZenq::VerifySignFromFile(BSTR, LONG, VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CVelmoZenq::VerifySignatureEx(BSTR, LONG, BSTR, LONG, LONG, VARIANT_BOOL*) { return E_NOTIMPL; }
