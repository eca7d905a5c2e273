// PKCS#12 import of the control.
#include "control/zenq_control.h"

HRESULT CVelmoZenq::ImportPKCS12(VARIANT, VARIANT, VARIANT, ICertificate**) { return E_NOTIMPL; }
