// The platform's certificate services: certificate stores (system stores of
// the current user and of the local machine, kept in each location's profile
// database, and in-memory stores), certificate and CRL contexts with their
// reference counts and properties, name rendering, key usage, and chain
// building with revocation.
//
// Conventions: functions return TRUE/FALSE or a handle/context, and leave the
// reason of a failure in the calling thread's last error. Contexts are
// reference counted: every context a function returns is the caller's to
// free (CertFreeCertificateContext / CertFreeCRLContext), except where a
// function is said to consume one. A context keeps its store's contents
// alive after the store's last handle is closed.
#pragma once

#include "platform/cert_types.h"

// ---------------------------------------------------------------------------
// Stores

// lpszStoreProvider: CERT_STORE_PROV_MEMORY or "Memory" (pvPara unused), or
// CERT_STORE_PROV_SYSTEM_W / CERT_STORE_PROV_SYSTEM_A / "System" (pvPara the
// store name, UTF-16 or narrow, e.g. "MY", "CA", "ROOT"; names compare
// without regard to letter case). dwFlags: the location
// (CERT_SYSTEM_STORE_CURRENT_USER, the default, or
// CERT_SYSTEM_STORE_LOCAL_MACHINE) with CERT_STORE_READONLY_FLAG,
// CERT_STORE_OPEN_EXISTING_FLAG, CERT_STORE_CREATE_NEW_FLAG,
// CERT_STORE_MAXIMUM_ALLOWED_FLAG (writable when possible, else read-only).
//
// A writable open of a system store fails with ERROR_ACCESS_DENIED when the
// location cannot be written (see platform/crypt/database.h); it creates the
// store on first use. A read-only open of a store or location that does not
// exist yet gives an empty store unless CERT_STORE_OPEN_EXISTING_FLAG is set.
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv,
                         DWORD dwFlags, const void* pvPara);
// The current user's system store of that name, writable when the location
// allows it and read-only otherwise.
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol);
HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY hProv, LPCSTR szSubsystemProtocol);
HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore);
// Closes one handle. With CERT_CLOSE_STORE_CHECK_FLAG, FALSE with
// CRYPT_E_PENDING_CLOSE tells that contexts of the store are still held
// (the handle is closed all the same). Contexts stay valid after the close,
// with or without CERT_CLOSE_STORE_FORCE_FLAG.
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

// ---------------------------------------------------------------------------
// Certificates in stores

// The certificate after pPrevCertContext (the first when null), in store
// order; the previous context is released. Null with CRYPT_E_NOT_FOUND at
// the end.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);

// Find types:
//   CERT_FIND_ANY                                  pvFindPara unused
//   CERT_FIND_SHA1_HASH, CERT_FIND_MD5_HASH        const CRYPT_HASH_BLOB*
//   CERT_FIND_SUBJECT_NAME, CERT_FIND_ISSUER_NAME  const CERT_NAME_BLOB* (same encoding)
//   CERT_FIND_SUBJECT_STR_A/W, CERT_FIND_ISSUER_STR_A/W
//                                                  text found in the name's X.500 form, letter case ignored
//   CERT_FIND_SUBJECT_CERT                         const CERT_INFO* (its Issuer and SerialNumber)
//   CERT_FIND_EXISTING                             PCCERT_CONTEXT (same issuer and serial number)
//   CERT_FIND_ISSUER_OF                            PCCERT_CONTEXT (certificates that may have issued it)
//   CERT_FIND_PUBLIC_KEY                           const CERT_PUBLIC_KEY_INFO*
//   CERT_FIND_PROPERTY                             const DWORD* property id the certificate has
//   CERT_FIND_KEY_SPEC                             const DWORD* key spec of its key-provider property
// The search starts after pPrevCertContext, which is released.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                          DWORD dwFindType, const void* pvFindPara,
                                          PCCERT_CONTEXT pPrevCertContext);

// A certificate of the store whose subject is the subject certificate's
// issuer. *pdwFlags asks for checks (CERT_STORE_SIGNATURE_FLAG,
// CERT_STORE_TIME_VALIDITY_FLAG, CERT_STORE_REVOCATION_FLAG); on return a
// flag stays set when its check failed (CERT_STORE_NO_CRL_FLAG joins the
// revocation flag when the store holds no CRL of the issuer). A self-signed
// subject gives null with CRYPT_E_SELF_SIGNED.
PCCERT_CONTEXT CertGetIssuerCertificateFromStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pSubjectContext,
                                                 PCCERT_CONTEXT pPrevIssuerContext, DWORD* pdwFlags);

// Adds a copy of the certificate (with its properties) to the store. A
// certificate with the same encoding already in the store is handled by the
// disposition:
//   CERT_STORE_ADD_NEW               fails with CRYPT_E_EXISTS
//   CERT_STORE_ADD_USE_EXISTING      keeps the stored one, adding only the properties it lacks
//   CERT_STORE_ADD_REPLACE_EXISTING  the stored one takes the new one's properties, in its place
//   CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES
//                                    the new properties are set on the stored one, others kept
//   CERT_STORE_ADD_ALWAYS            adds another copy
//   CERT_STORE_ADD_NEWER(_INHERIT_PROPERTIES)
//                                    fails with CRYPT_E_EXISTS (an identical copy is not newer)
// The change is one transaction. ppStoreContext, when given, receives the
// store's context (the caller's to free).
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppStoreContext);
BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                      DWORD cbCertEncoded, DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext);
// Removes the context's certificate from its store and always releases the
// context, also when the removal fails (ERROR_ACCESS_DENIED for a read-only
// store).
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);

// ---------------------------------------------------------------------------
// Certificate contexts

// A context for one DER certificate (X.509 encoding), in a store of its own.
// Bytes after the certificate's DER element are ignored. Fails with
// CRYPT_E_ASN1_BADTAG or CRYPT_E_ASN1_CORRUPT for what is no certificate.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);

// Properties. Get follows the size protocol: pvData null stores the size;
// a short buffer fails with ERROR_MORE_DATA and the needed size; a missing
// property fails with CRYPT_E_NOT_FOUND. CERT_KEY_PROV_INFO_PROP_ID reads a
// CRYPT_KEY_PROV_INFO followed by its strings; CERT_SHA1_HASH_PROP_ID and
// CERT_MD5_HASH_PROP_ID are the digests of the encoding; CERT_KEY_SPEC_PROP_ID
// a DWORD (from the key-provider property unless set of its own).
// Set: pvData is a CRYPT_KEY_PROV_INFO* for CERT_KEY_PROV_INFO_PROP_ID, a
// DWORD* for CERT_KEY_SPEC_PROP_ID, else a CRYPT_DATA_BLOB*; null removes the
// property. A context of a system store keeps its properties in the
// location's database unless CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG is set.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData);
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void* pvData);
// The property ids the context has, in ascending order, after dwPropId (the
// first for 0); 0 at the end.
DWORD CertEnumCertificateContextProperties(PCCERT_CONTEXT pCertContext, DWORD dwPropId);

// Same issuer name (same encoding) and same serial number (as integers).
BOOL CertCompareCertificate(DWORD dwCertEncodingType, const CERT_INFO* pCertId1, const CERT_INFO* pCertId2);
BOOL CertCompareCertificateName(DWORD dwCertEncodingType, const CERT_NAME_BLOB* pCertName1,
                                const CERT_NAME_BLOB* pCertName2);
// Equal numeric values: leading 0x00 of a positive and leading 0xFF of a
// negative number do not count.
BOOL CertCompareIntegerBlob(const CRYPT_INTEGER_BLOB* pInt1, const CRYPT_INTEGER_BLOB* pInt2);
BOOL CertComparePublicKeyInfo(DWORD dwCertEncodingType, const CERT_PUBLIC_KEY_INFO* pPublicKey1,
                              const CERT_PUBLIC_KEY_INFO* pPublicKey2);
// -1 before NotBefore, 1 after NotAfter, 0 inside; pTimeToVerify null = now.
LONG CertVerifyTimeValidity(const FILETIME* pTimeToVerify, const CERT_INFO* pCertInfo);

// The key-usage extension's bits: the first cbKeyUsage octets of its bit
// string, zero filled. FALSE with last error 0 (and a zeroed buffer) when
// the certificate has no key-usage extension.
BOOL CertGetIntendedKeyUsage(DWORD dwCertEncodingType, const CERT_INFO* pCertInfo, BYTE* pbKeyUsage,
                             DWORD cbKeyUsage);

// Renders a name (CERT_SIMPLE_NAME_STR, CERT_OID_NAME_STR or
// CERT_X500_NAME_STR, with the CERT_NAME_STR_* flags). Returns the number of
// characters including the terminator; with psz null or csz 0 the number
// needed. A short buffer receives as much as fits, terminated.
DWORD CertNameToStrW(DWORD dwCertEncodingType, const CERT_NAME_BLOB* pName, DWORD dwStrType, LPWSTR psz,
                     DWORD csz);

// ---------------------------------------------------------------------------
// CRLs

PCCRL_CONTEXT CertCreateCRLContext(DWORD dwCertEncodingType, const BYTE* pbCrlEncoded, DWORD cbCrlEncoded);
PCCRL_CONTEXT CertDuplicateCRLContext(PCCRL_CONTEXT pCrlContext);
BOOL CertFreeCRLContext(PCCRL_CONTEXT pCrlContext);
// Same dispositions as for certificates; a CRL "already there" is one with
// the same encoding, and for CERT_STORE_ADD_NEWER one of the same issuer
// whose ThisUpdate is not older (a newer CRL replaces an older one).
BOOL CertAddCRLContextToStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pCrlContext, DWORD dwAddDisposition,
                              PCCRL_CONTEXT* ppStoreContext);
BOOL CertAddEncodedCRLToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCrlEncoded,
                              DWORD cbCrlEncoded, DWORD dwAddDisposition, PCCRL_CONTEXT* ppCrlContext);
PCCRL_CONTEXT CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext);
BOOL CertDeleteCRLFromStore(PCCRL_CONTEXT pCrlContext);

// ---------------------------------------------------------------------------
// Chains

// Builds the certificate's chain with the engine of a location
// (HCCE_CURRENT_USER or HCCE_LOCAL_MACHINE). Trust anchors are the
// self-signed certificates of the location's "ROOT" store (the current
// user's engine also trusts the local machine's); issuers come from the
// "CA" and "MY" stores, the certificate's own store and hAdditionalStore.
// pTime null = now. With CERT_CHAIN_REVOCATION_CHECK_END_CERT the
// certificate is checked against the CRLs held in the location's stores;
// CERT_CHAIN_REVOCATION_CHECK_CHAIN(_EXCLUDE_ROOT) checks every element.
// pChainPara->cbSize says how much of the structure is given; a requested
// usage with identifiers is checked against the elements' extended key
// usages. The chain's TrustStatus combines the error bits of every element.
BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, const FILETIME* pTime,
                             HCERTSTORE hAdditionalStore, const CERT_CHAIN_PARA* pChainPara, DWORD dwFlags,
                             void* pvReserved, PCCERT_CHAIN_CONTEXT* ppChainContext);
PCCERT_CHAIN_CONTEXT CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);
