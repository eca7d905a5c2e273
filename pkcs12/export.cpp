// PKCS#12 export of a certificate object and the export path.
#include "certs/certificate.h"
#include "control/zenq_control.h"

HRESULT CCertificate::ExportPKCS12(BSTR, PKCS12_OPTION, BSTR, BSTR*) { return E_NOTIMPL; }
HRESULT CVelmoZenq::GetExportPath(BSTR, BSTR*) { return E_NOTIMPL; }
