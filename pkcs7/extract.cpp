// Content and signer extraction of the control.
#include "control/zenq_control.h"

HRESULT CVelmoZenq::GetContentFromSignFile(BSTR, LONG, BSTR*) { return E_NOTIMPL; }
HRESULT CVelmoZenq::GetContentFromSignStr(BSTR, LONG, BSTR*) { return E_NOTIMPL; }
HRESULT CVelmoZenq::GetContentFromSignEx(BSTR, LONG, BSTR, LONG, BSTR*) { return E_NOTIMPL; }
HRESULT CVelmoZenq::GetCertsFromSignFile(BSTR, LONG, ICertificates**) { return E_NOTIMPL; }
HRESULT CVelmoZenq::GetCertsFromSignStr(BSTR, LONG, ICertificates**) { return E_NOTIMPL; }
