// The certificate viewer of the platform's user-interface library: the
// request it takes and the signature of its entry point. The library is
// loaded by name (platform/library.h) and its entry point looked up, so that
// a system without it still runs.
#pragma once

#include "platform/cert_types.h"
#include "platform/ui/windows.h"  // HWND

// Flags of the request.
constexpr DWORD CRYPTUI_HIDE_HIERARCHYPAGE = 0x00000001;
constexpr DWORD CRYPTUI_HIDE_DETAILPAGE = 0x00000002;
constexpr DWORD CRYPTUI_DISABLE_EDITPROPERTIES = 0x00000004;
constexpr DWORD CRYPTUI_ENABLE_EDITPROPERTIES = 0x00000008;
constexpr DWORD CRYPTUI_DISABLE_ADDTOSTORE = 0x00000010;
constexpr DWORD CRYPTUI_ENABLE_ADDTOSTORE = 0x00000020;

// Which certificate to show, over which window, with what title. dwSize is
// the size of the structure as the caller knows it; members it does not
// cover are taken as zero.
struct CRYPTUI_VIEWCERTIFICATE_STRUCTW {
  DWORD dwSize;
  HWND hwndParent;
  DWORD dwFlags;
  LPCWSTR szTitle;
  PCCERT_CONTEXT pCertContext;
  LPCSTR* rgszPurposes;
  DWORD cPurposes;
  const void* pCryptProviderData;  // trust-verification state; unused here
  BOOL fpCryptProviderDataTrustedUsage;
  DWORD idxSigner;
  DWORD idxCert;
  BOOL fCounterSigner;
  DWORD idxCounterSigner;
  DWORD cStores;
  HCERTSTORE* rghStores;
  DWORD cPropSheetPages;
  const void* rgPropSheetPages;
  DWORD nStartPage;
};
using PCRYPTUI_VIEWCERTIFICATE_STRUCTW = CRYPTUI_VIEWCERTIFICATE_STRUCTW*;
using PCCRYPTUI_VIEWCERTIFICATE_STRUCTW = const CRYPTUI_VIEWCERTIFICATE_STRUCTW*;

// The viewer is modal: the call returns when the user has closed it. TRUE
// when it was shown; *pfPropertiesChanged (when given) tells whether the
// user changed the certificate's properties.
using PFN_CRYPTUIDLGVIEWCERTIFICATEW = BOOL (*)(PCCRYPTUI_VIEWCERTIFICATE_STRUCTW pCertViewInfo,
                                                BOOL* pfPropertiesChanged);
