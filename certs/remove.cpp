// Removal of a certificate from the current user's personal store: Remove
// (always under the confirmation rule) and RemoveEx (whose argument can skip
// it). Only the store's copy of the certificate goes; the key container named
// by its key-provider property is left alone.
#include "certs/certificate.h"
#include "control/consent.h"
#include "control/error_table.h"
#include "control/host_check.h"
#include "control/prompts.h"
#include "platform/bstr.h"
#include "platform/crypt/certs.h"

namespace {

namespace rows = errors::certificate;

// The store's copy of the certificate (same issuer and serial number, the
// first in store order) is deleted from the current user's "MY", whatever
// location the certificate was listed from.
HRESULT DeleteFromPersonalStore(PCCERT_CONTEXT cert) {
  HCERTSTORE store = CertOpenSystemStoreW(0, u"MY");
  if (!store) return ReportFailure(rows::DeleteStep_0842);
  PCCERT_CONTEXT found = nullptr;
  while ((found = CertEnumCertificatesInStore(store, found)) != nullptr) {
    if (CertCompareCertificate(X509_ASN_ENCODING, cert->pCertInfo, found->pCertInfo)) break;
  }
  if (!found) {
    CertCloseStore(store, 0);
    return ReportFailure(rows::DeleteStep_0872);
  }
  // The deletion releases the store's context, also when it fails.
  const BOOL deleted = CertDeleteCertificateFromStore(found);
  CertCloseStore(store, 0);
  if (!deleted) return ReportFailure(rows::DeleteStep_0867);
  return S_OK;
}

struct RemoveSites {
  const ErrorRow& no_certificate;
  const ErrorRow& cancelled;
  const ErrorRow& not_shown;
};

}  // namespace

// The steps shared by Remove and RemoveEx; ask says whether the
// confirmation rule applies to this call.
static HRESULT RemoveCertificate(CCertificate* self, bool ask, const RemoveSites& sites, KeyUse& use) {
  if (!self->GetContext()) return ReportFailure(sites.no_certificate);
  if (store_read_only.load() == 1) {
    ShowAccessDenied();
    return ReportAccessDenied();
  }
  if (ask && PromptConditionHolds()) {
    // The subject as the page reads it; a subject that cannot be read shows
    // as an empty name.
    PageString subject;
    if (FAILED(self->get_Subject(subject.out()))) subject.reset();
    const int answer = use.AskYesNo(kRemovePrompt, PromptPiece(subject.get()));
    if (answer == IDNO) return ReportFailure(sites.cancelled);
    if (answer != IDYES) return ReportFailure(sites.not_shown);
  }
  if (!use.Begin()) return ReportFailure(rows::KeyLog_3901);
  HRESULT hr = DeleteFromPersonalStore(self->GetContext());
  if (hr != S_OK) return hr;
  self->ClearContext();
  return S_OK;
}

HRESULT CCertificate::Remove() {
  KeyUse use(KeyOperation::remove, "Remove", GetContext());
  return use.Finish(RemoveCertificate(this, true, {rows::Remove_0878, rows::Remove_0898, rows::Remove_0903}, use));
}

HRESULT CCertificate::RemoveEx(LONG opt) {
  KeyUse use(KeyOperation::remove, "RemoveEx", GetContext());
  return use.Finish(
      RemoveCertificate(this, opt == 0, {rows::RemoveEx_0924, rows::RemoveEx_0946, rows::RemoveEx_0951}, use));
}
