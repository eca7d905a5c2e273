// Data structures and constants of the platform's certificate services: the
// blobs and algorithm identifiers every cryptographic structure is built
// from, certificate and CRL contexts with their decoded views, store and
// chain vocabulary, and the key-provider property.
//
// The blob and algorithm types here (CRYPT_*_BLOB, CRYPT_ALGORITHM_IDENTIFIER,
// FILETIME) are the shared ones: other platform headers include this file
// rather than declaring them again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

using ULONG_PTR = std::uintptr_t;
using HCRYPTPROV = ULONG_PTR;         // a key-container handle
using HCRYPTPROV_LEGACY = ULONG_PTR;  // the same, where only legacy providers are taken
using HCERTSTORE = void*;             // an open certificate store
using HCERTCHAINENGINE = void*;       // a chain engine; see HCCE_* below

// A point in time: 100-nanosecond intervals since 1 January 1601 (UTC unless
// a call says otherwise), split in two 32-bit halves.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

// Counted bytes. Integer blobs keep their octets least significant first.
struct CRYPT_INTEGER_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using CRYPT_DATA_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_OBJID_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_DER_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_HASH_BLOB = CRYPT_INTEGER_BLOB;
using CERT_NAME_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_ATTR_BLOB = CRYPT_INTEGER_BLOB;
using CERT_RDN_VALUE_BLOB = CRYPT_INTEGER_BLOB;
using PCRYPT_INTEGER_BLOB = CRYPT_INTEGER_BLOB*;
using PCRYPT_DATA_BLOB = CRYPT_INTEGER_BLOB*;
using PCERT_NAME_BLOB = CRYPT_INTEGER_BLOB*;

// A BIT STRING's content: the octets and the number of unused bits in the last.
struct CRYPT_BIT_BLOB {
  DWORD cbData;
  BYTE* pbData;
  DWORD cUnusedBits;
};

// Object identifiers travel as dotted text ("1.2.840.113549.1.1.5").
struct CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Parameters;  // complete DER of the parameters, empty when absent
};

struct CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_BLOB PublicKey;
};

struct CERT_EXTENSION {
  LPSTR pszObjId;
  BOOL fCritical;
  CRYPT_OBJID_BLOB Value;  // the extension value's DER (the OCTET STRING's content)
};
using PCERT_EXTENSION = CERT_EXTENSION*;

// Encoding types.
constexpr DWORD X509_ASN_ENCODING = 0x00000001;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;
constexpr DWORD CERT_ENCODING_TYPE_MASK = 0x0000FFFF;

// ---------------------------------------------------------------------------
// Certificates

constexpr DWORD CERT_V1 = 0;
constexpr DWORD CERT_V2 = 1;
constexpr DWORD CERT_V3 = 2;

// The decoded certificate. Every pointer points into memory owned by the
// context that carries it.
struct CERT_INFO {
  DWORD dwVersion;
  CRYPT_INTEGER_BLOB SerialNumber;  // content octets, least significant first
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;  // complete DER of the Name
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  CRYPT_BIT_BLOB IssuerUniqueId;
  CRYPT_BIT_BLOB SubjectUniqueId;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
};
using PCERT_INFO = CERT_INFO*;

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  PCERT_INFO pCertInfo;
  HCERTSTORE hCertStore;  // the store the context belongs to
};
using PCERT_CONTEXT = CERT_CONTEXT*;
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// ---------------------------------------------------------------------------
// CRLs

struct CRL_ENTRY {
  CRYPT_INTEGER_BLOB SerialNumber;  // least significant first
  FILETIME RevocationDate;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
};
using PCRL_ENTRY = CRL_ENTRY*;

struct CRL_INFO {
  DWORD dwVersion;
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;
  FILETIME ThisUpdate;
  FILETIME NextUpdate;  // zero when the CRL names none
  DWORD cCRLEntry;
  PCRL_ENTRY rgCRLEntry;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
};
using PCRL_INFO = CRL_INFO*;

struct CRL_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCrlEncoded;
  DWORD cbCrlEncoded;
  PCRL_INFO pCrlInfo;
  HCERTSTORE hCertStore;
};
using PCRL_CONTEXT = CRL_CONTEXT*;
using PCCRL_CONTEXT = const CRL_CONTEXT*;

// ---------------------------------------------------------------------------
// Stores

// Store providers for CertOpenStore.
inline const LPCSTR CERT_STORE_PROV_MEMORY = reinterpret_cast<LPCSTR>(std::uintptr_t{2});
inline const LPCSTR CERT_STORE_PROV_SYSTEM_A = reinterpret_cast<LPCSTR>(std::uintptr_t{9});
inline const LPCSTR CERT_STORE_PROV_SYSTEM_W = reinterpret_cast<LPCSTR>(std::uintptr_t{10});
inline const LPCSTR CERT_STORE_PROV_SYSTEM = CERT_STORE_PROV_SYSTEM_W;
// The same providers by name.
inline constexpr const char sz_CERT_STORE_PROV_MEMORY[] = "Memory";
inline constexpr const char sz_CERT_STORE_PROV_SYSTEM[] = "System";

// Open flags.
constexpr DWORD CERT_STORE_NO_CRYPT_RELEASE_FLAG = 0x00000001;
constexpr DWORD CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG = 0x00000004;
constexpr DWORD CERT_STORE_DELETE_FLAG = 0x00000010;
constexpr DWORD CERT_STORE_MAXIMUM_ALLOWED_FLAG = 0x00001000;
constexpr DWORD CERT_STORE_CREATE_NEW_FLAG = 0x00002000;
constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;

// System-store locations (the high word of the open flags).
constexpr DWORD CERT_SYSTEM_STORE_LOCATION_SHIFT = 16;
constexpr DWORD CERT_SYSTEM_STORE_LOCATION_MASK = 0x00FF0000;
constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER_ID = 1;
constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE_ID = 2;
constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = CERT_SYSTEM_STORE_CURRENT_USER_ID << CERT_SYSTEM_STORE_LOCATION_SHIFT;
constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = CERT_SYSTEM_STORE_LOCAL_MACHINE_ID
                                                  << CERT_SYSTEM_STORE_LOCATION_SHIFT;

// Close flags.
constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x00000001;
constexpr DWORD CERT_CLOSE_STORE_CHECK_FLAG = 0x00000002;

// Add dispositions.
constexpr DWORD CERT_STORE_ADD_NEW = 1;
constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;
constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES = 5;
constexpr DWORD CERT_STORE_ADD_NEWER = 6;
constexpr DWORD CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES = 7;

// Verification flags of CertGetIssuerCertificateFromStore (in and out).
constexpr DWORD CERT_STORE_SIGNATURE_FLAG = 0x00000001;
constexpr DWORD CERT_STORE_TIME_VALIDITY_FLAG = 0x00000002;
constexpr DWORD CERT_STORE_REVOCATION_FLAG = 0x00000004;
constexpr DWORD CERT_STORE_NO_CRL_FLAG = 0x00010000;
constexpr DWORD CERT_STORE_NO_ISSUER_FLAG = 0x00020000;

// Find types of CertFindCertificateInStore: a comparison in the high word,
// the part of the certificate compared in the low word.
constexpr DWORD CERT_COMPARE_SHIFT = 16;
constexpr DWORD CERT_COMPARE_ANY = 0;
constexpr DWORD CERT_COMPARE_SHA1_HASH = 1;
constexpr DWORD CERT_COMPARE_NAME = 2;
constexpr DWORD CERT_COMPARE_MD5_HASH = 4;
constexpr DWORD CERT_COMPARE_PROPERTY = 5;
constexpr DWORD CERT_COMPARE_PUBLIC_KEY = 6;
constexpr DWORD CERT_COMPARE_NAME_STR_A = 7;
constexpr DWORD CERT_COMPARE_NAME_STR_W = 8;
constexpr DWORD CERT_COMPARE_KEY_SPEC = 9;
constexpr DWORD CERT_COMPARE_SUBJECT_CERT = 11;
constexpr DWORD CERT_COMPARE_ISSUER_OF = 12;
constexpr DWORD CERT_COMPARE_EXISTING = 13;
constexpr DWORD CERT_INFO_ISSUER_FLAG = 4;
constexpr DWORD CERT_INFO_SUBJECT_FLAG = 7;

constexpr DWORD CERT_FIND_ANY = CERT_COMPARE_ANY << CERT_COMPARE_SHIFT;
constexpr DWORD CERT_FIND_SHA1_HASH = CERT_COMPARE_SHA1_HASH << CERT_COMPARE_SHIFT;
constexpr DWORD CERT_FIND_HASH = CERT_FIND_SHA1_HASH;
constexpr DWORD CERT_FIND_MD5_HASH = CERT_COMPARE_MD5_HASH << CERT_COMPARE_SHIFT;
constexpr DWORD CERT_FIND_PROPERTY = CERT_COMPARE_PROPERTY << CERT_COMPARE_SHIFT;
constexpr DWORD CERT_FIND_PUBLIC_KEY = CERT_COMPARE_PUBLIC_KEY << CERT_COMPARE_SHIFT;
constexpr DWORD CERT_FIND_SUBJECT_NAME = CERT_COMPARE_NAME << CERT_COMPARE_SHIFT | CERT_INFO_SUBJECT_FLAG;
constexpr DWORD CERT_FIND_ISSUER_NAME = CERT_COMPARE_NAME << CERT_COMPARE_SHIFT | CERT_INFO_ISSUER_FLAG;
constexpr DWORD CERT_FIND_SUBJECT_STR_A = CERT_COMPARE_NAME_STR_A << CERT_COMPARE_SHIFT | CERT_INFO_SUBJECT_FLAG;
constexpr DWORD CERT_FIND_SUBJECT_STR_W = CERT_COMPARE_NAME_STR_W << CERT_COMPARE_SHIFT | CERT_INFO_SUBJECT_FLAG;
constexpr DWORD CERT_FIND_ISSUER_STR_A = CERT_COMPARE_NAME_STR_A << CERT_COMPARE_SHIFT | CERT_INFO_ISSUER_FLAG;
constexpr DWORD CERT_FIND_ISSUER_STR_W = CERT_COMPARE_NAME_STR_W << CERT_COMPARE_SHIFT | CERT_INFO_ISSUER_FLAG;
constexpr DWORD CERT_FIND_KEY_SPEC = CERT_COMPARE_KEY_SPEC << CERT_COMPARE_SHIFT;
constexpr DWORD CERT_FIND_SUBJECT_CERT = CERT_COMPARE_SUBJECT_CERT << CERT_COMPARE_SHIFT;
constexpr DWORD CERT_FIND_ISSUER_OF = CERT_COMPARE_ISSUER_OF << CERT_COMPARE_SHIFT;
constexpr DWORD CERT_FIND_EXISTING = CERT_COMPARE_EXISTING << CERT_COMPARE_SHIFT;

// ---------------------------------------------------------------------------
// Context properties

constexpr DWORD CERT_KEY_PROV_HANDLE_PROP_ID = 1;
constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;
constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
constexpr DWORD CERT_MD5_HASH_PROP_ID = 4;
constexpr DWORD CERT_HASH_PROP_ID = CERT_SHA1_HASH_PROP_ID;
constexpr DWORD CERT_KEY_CONTEXT_PROP_ID = 5;
constexpr DWORD CERT_KEY_SPEC_PROP_ID = 6;
constexpr DWORD CERT_FRIENDLY_NAME_PROP_ID = 11;
constexpr DWORD CERT_KEY_IDENTIFIER_PROP_ID = 20;
constexpr DWORD CERT_FIRST_USER_PROP_ID = 0x8000;
constexpr DWORD CERT_LAST_USER_PROP_ID = 0xFFFF;

// Flags of CertSetCertificateContextProperty.
constexpr DWORD CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG = 0x40000000;

// Key specs (AT_KEYEXCHANGE, AT_SIGNATURE).
constexpr DWORD AT_KEYEXCHANGE = 1;
constexpr DWORD AT_SIGNATURE = 2;

struct CRYPT_KEY_PROV_PARAM {
  DWORD dwParam;
  BYTE* pbData;
  DWORD cbData;
  DWORD dwFlags;
};
using PCRYPT_KEY_PROV_PARAM = CRYPT_KEY_PROV_PARAM*;

// The key-provider property: which provider and key container hold the
// certificate's private key. Read back as one block, the strings and
// parameters following the structure in the same buffer.
struct CRYPT_KEY_PROV_INFO {
  LPWSTR pwszContainerName;
  LPWSTR pwszProvName;
  DWORD dwProvType;
  DWORD dwFlags;
  DWORD cProvParam;
  PCRYPT_KEY_PROV_PARAM rgProvParam;
  DWORD dwKeySpec;
};
using PCRYPT_KEY_PROV_INFO = CRYPT_KEY_PROV_INFO*;

// ---------------------------------------------------------------------------
// Names

constexpr DWORD CERT_SIMPLE_NAME_STR = 1;
constexpr DWORD CERT_OID_NAME_STR = 2;
constexpr DWORD CERT_X500_NAME_STR = 3;
constexpr DWORD CERT_NAME_STR_SEMICOLON_FLAG = 0x40000000;
constexpr DWORD CERT_NAME_STR_NO_PLUS_FLAG = 0x20000000;
constexpr DWORD CERT_NAME_STR_NO_QUOTING_FLAG = 0x10000000;
constexpr DWORD CERT_NAME_STR_CRLF_FLAG = 0x08000000;
constexpr DWORD CERT_NAME_STR_COMMA_FLAG = 0x04000000;
constexpr DWORD CERT_NAME_STR_REVERSE_FLAG = 0x02000000;

// ---------------------------------------------------------------------------
// Chains

inline const HCERTCHAINENGINE HCCE_CURRENT_USER = nullptr;
inline const HCERTCHAINENGINE HCCE_LOCAL_MACHINE = reinterpret_cast<HCERTCHAINENGINE>(std::uintptr_t{1});

// Error status bits of a chain, its simple chains and their elements.
constexpr DWORD CERT_TRUST_NO_ERROR = 0x00000000;
constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x00000001;
constexpr DWORD CERT_TRUST_IS_NOT_TIME_NESTED = 0x00000002;
constexpr DWORD CERT_TRUST_IS_REVOKED = 0x00000004;
constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x00000008;
constexpr DWORD CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x00000010;
constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x00000020;
constexpr DWORD CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x00000040;
constexpr DWORD CERT_TRUST_IS_CYCLIC = 0x00000080;
constexpr DWORD CERT_TRUST_INVALID_EXTENSION = 0x00000100;
constexpr DWORD CERT_TRUST_INVALID_POLICY_CONSTRAINTS = 0x00000200;
constexpr DWORD CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x00000400;
constexpr DWORD CERT_TRUST_INVALID_NAME_CONSTRAINTS = 0x00000800;
constexpr DWORD CERT_TRUST_IS_OFFLINE_REVOCATION = 0x01000000;
constexpr DWORD CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT = 0x08000000;
constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x00010000;

// Information status bits.
constexpr DWORD CERT_TRUST_HAS_EXACT_MATCH_ISSUER = 0x00000001;
constexpr DWORD CERT_TRUST_HAS_KEY_MATCH_ISSUER = 0x00000002;
constexpr DWORD CERT_TRUST_HAS_NAME_MATCH_ISSUER = 0x00000004;
constexpr DWORD CERT_TRUST_IS_SELF_SIGNED = 0x00000008;

// Chain-building flags.
constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_END_CERT = 0x10000000;
constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN = 0x20000000;
constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x40000000;
constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY = 0x80000000;

constexpr DWORD USAGE_MATCH_TYPE_AND = 0;
constexpr DWORD USAGE_MATCH_TYPE_OR = 1;

struct CERT_ENHKEY_USAGE {
  DWORD cUsageIdentifier;
  LPSTR* rgpszUsageIdentifier;
};

struct CERT_USAGE_MATCH {
  DWORD dwType;
  CERT_ENHKEY_USAGE Usage;
};

// Callers give cbSize; only the members it covers are read.
struct CERT_CHAIN_PARA {
  DWORD cbSize;
  CERT_USAGE_MATCH RequestedUsage;
};
using PCERT_CHAIN_PARA = CERT_CHAIN_PARA*;

struct CERT_TRUST_STATUS {
  DWORD dwErrorStatus;
  DWORD dwInfoStatus;
};

struct CERT_REVOCATION_INFO;
struct CERT_TRUST_LIST_INFO;

struct CERT_CHAIN_ELEMENT {
  DWORD cbSize;
  PCCERT_CONTEXT pCertContext;
  CERT_TRUST_STATUS TrustStatus;
  CERT_REVOCATION_INFO* pRevocationInfo;
  CERT_ENHKEY_USAGE* pIssuanceUsage;
  CERT_ENHKEY_USAGE* pApplicationUsage;
  LPCWSTR pwszExtendedErrorInfo;
};
using PCERT_CHAIN_ELEMENT = CERT_CHAIN_ELEMENT*;

// One path from the certificate (element 0) towards its root.
struct CERT_SIMPLE_CHAIN {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cElement;
  PCERT_CHAIN_ELEMENT* rgpElement;
  CERT_TRUST_LIST_INFO* pTrustListInfo;
  BOOL fHasRevocationFreshnessTime;
  DWORD dwRevocationFreshnessTime;
};
using PCERT_SIMPLE_CHAIN = CERT_SIMPLE_CHAIN*;

struct CERT_CHAIN_CONTEXT;
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

struct CERT_CHAIN_CONTEXT {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;  // the combined status of every element
  DWORD cChain;
  PCERT_SIMPLE_CHAIN* rgpChain;
  DWORD cLowerQualityChainContext;
  PCCERT_CHAIN_CONTEXT* rgpLowerQualityChainContext;
  BOOL fHasRevocationFreshnessTime;
  DWORD dwRevocationFreshnessTime;
};

// ---------------------------------------------------------------------------
// Result codes of the certificate services (the thread's last error).

constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
constexpr DWORD CRYPT_E_EXISTS = 0x80092005;
constexpr DWORD CRYPT_E_SELF_SIGNED = 0x80092007;
constexpr DWORD CRYPT_E_DELETED_PREV = 0x80092008;
constexpr DWORD CRYPT_E_PENDING_CLOSE = 0x8009200F;
constexpr DWORD CRYPT_E_NO_MATCH = 0x80092009;
constexpr DWORD CRYPT_E_UNEXPECTED_MSG_TYPE = 0x8009200A;
constexpr DWORD CRYPT_E_BAD_ENCODE = 0x80092002;
constexpr DWORD CRYPT_E_HASH_VALUE = 0x80091007;
constexpr DWORD CRYPT_E_SIGNER_NOT_FOUND = 0x8009100E;
constexpr DWORD CRYPT_E_NO_SIGNER = 0x8009200E;
constexpr DWORD CRYPT_E_ASN1_ERROR = 0x80093100;
constexpr DWORD CRYPT_E_ASN1_EOD = 0x80093102;
constexpr DWORD CRYPT_E_ASN1_CORRUPT = 0x80093103;
constexpr DWORD CRYPT_E_ASN1_LARGE = 0x80093104;
constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;
constexpr DWORD CRYPT_E_FILE_ERROR = 0x80092003;
constexpr DWORD CRYPT_E_REVOKED = 0x80092010;
constexpr DWORD CRYPT_E_NO_REVOCATION_CHECK = 0x80092012;
constexpr DWORD CRYPT_E_REVOCATION_OFFLINE = 0x80092013;

// Verdicts that callers derive from a chain's status.
constexpr HRESULT CERT_E_EXPIRED = hresult(0x800B0101);
constexpr HRESULT CERT_E_CHAINING = hresult(0x800B010A);
constexpr HRESULT CERT_E_REVOKED = hresult(0x800B010C);
constexpr HRESULT CERT_E_UNTRUSTEDROOT = hresult(0x800B0109);
constexpr HRESULT CERT_E_REVOCATION_FAILURE = hresult(0x800B010E);
