// The platform's message services: the structure encoder and decoder for the
// few structures the system writes and reads outside SignedData
// (PKCS_CONTENT_INFO, X509_OCTET_STRING), and the verification of a signer
// of a PKCS#7 SignedData, attached or detached.
//
// Conventions as in platform/crypt/certs.h: TRUE/FALSE with the reason of a
// failure in the calling thread's last error (always a value with the failure
// bit set, CRYPT_E_* or NTE_* or E_INVALIDARG).
#pragma once

#include <cstdint>

#include "platform/cert_types.h"
#include "platform/crypt_types.h"

// Structure types, given as small integers in place of an OID text.
inline const LPCSTR X509_OCTET_STRING = reinterpret_cast<LPCSTR>(std::uintptr_t{25});   // CRYPT_DATA_BLOB
inline const LPCSTR PKCS_CONTENT_INFO = reinterpret_cast<LPCSTR>(std::uintptr_t{33});   // CRYPT_CONTENT_INFO

// Encoder flags.
constexpr DWORD CRYPT_ENCODE_ALLOC_FLAG = 0x8000;  // the encoder allocates the output block

struct CRYPT_ENCODE_PARA {
  DWORD cbSize;  // sizeof(CRYPT_ENCODE_PARA); members past it are not read
  PFN_CRYPT_ALLOC pfnAlloc;
  PFN_CRYPT_FREE pfnFree;
};
using PCRYPT_ENCODE_PARA = CRYPT_ENCODE_PARA*;

// Encodes *pvStructInfo (a CRYPT_CONTENT_INFO for PKCS_CONTENT_INFO, whose
// Content is one complete DER element written unchanged inside [0] EXPLICIT,
// or nothing when empty; a CRYPT_DATA_BLOB for X509_OCTET_STRING) as DER.
// Size protocol: pvEncoded null stores the size in *pcbEncoded and succeeds;
// a short buffer fails with ERROR_MORE_DATA and the needed size; otherwise
// the encoding is written and *pcbEncoded is its length. With
// CRYPT_ENCODE_ALLOC_FLAG, pvEncoded is a BYTE** that receives a block
// allocated by pEncodePara->pfnAlloc (else LocalAlloc; free it with LocalFree).
// Unknown structure types fail with CRYPT_E_BAD_ENCODE; an encoding type
// without X509_ASN_ENCODING or PKCS_7_ASN_ENCODING fails with
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) (no encoder is found for it); a
// ContentInfo whose Content is not exactly one element fails with
// CRYPT_E_ASN1_CORRUPT, an invalid OID text with E_INVALIDARG.
BOOL CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo, DWORD dwFlags,
                         PCRYPT_ENCODE_PARA pEncodePara, void* pvEncoded, DWORD* pcbEncoded);

// Decodes the DER (or BER) at pbEncoded into the structure of the type,
// laid out in one block with the pointed-to data following it (or pointing
// into pbEncoded with CRYPT_DECODE_NOCOPY_FLAG). Same size protocol and
// allocation flag (CRYPT_DECODE_ALLOC_FLAG) as the encoder. Bytes after the
// element are not examined. Malformed input fails with CRYPT_E_ASN1_*. BER
// is accepted: indefinite lengths, and constructed OCTET STRINGs, whose
// pieces are joined (copied even in no-copy mode). OID arcs of any size are
// rendered exactly; one arc longer than 64 base-128 digits fails with
// CRYPT_E_ASN1_LARGE.
BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                         DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara, void* pvStructInfo, DWORD* pcbStructInfo);

// ---------------------------------------------------------------------------
// Message verification

// The signer-certificate callback: given the signer's identifier (its Issuer
// and SerialNumber; the serial least significant byte first) and a store of
// the message's own certificates, returns the signer's certificate (the
// caller's to free) or null.
using PFN_CRYPT_GET_SIGNER_CERTIFICATE = PCCERT_CONTEXT (*)(void* pvGetArg, DWORD dwCertEncodingType,
                                                            PCERT_INFO pSignerId, HCERTSTORE hMsgCertStore);

struct CRYPT_VERIFY_MESSAGE_PARA {
  DWORD cbSize;  // sizeof(CRYPT_VERIFY_MESSAGE_PARA)
  DWORD dwMsgAndCertEncodingType;
  HCRYPTPROV_LEGACY hCryptProv;  // unused
  PFN_CRYPT_GET_SIGNER_CERTIFICATE pfnGetSignerCertificate;  // null: the message's store is searched
  void* pvGetArg;
};
using PCRYPT_VERIFY_MESSAGE_PARA = CRYPT_VERIFY_MESSAGE_PARA*;

// Verifies signer dwSignerIndex of the SignedData (in a ContentInfo) whose
// content is inside the message: its signature over the content, or over its
// authenticated attributes when it has any, which must then carry the
// content's message digest. No chain is checked. pbDecoded/pcbDecoded, when
// given, receive the content by the size protocol. *ppSignerCert (when the
// pointer is given) receives the certificate the callback returned, the
// caller's to free, or null on failure.
// Failures: CRYPT_E_UNEXPECTED_MSG_TYPE, CRYPT_E_NO_SIGNER (index past the
// signers), CRYPT_E_SIGNER_NOT_FOUND (no certificate), NTE_BAD_SIGNATURE,
// CRYPT_E_HASH_VALUE, NTE_BAD_ALGID, CRYPT_E_ASN1_* for malformed input.
BOOL CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                 const BYTE* pbSignedBlob, DWORD cbSignedBlob, BYTE* pbDecoded, DWORD* pcbDecoded,
                                 PCCERT_CONTEXT* ppSignerCert);

// As CryptVerifyMessageSignature for a detached signature: the content is
// the concatenation of the cToBeSigned pieces.
BOOL CryptVerifyDetachedMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                         const BYTE* pbDetachedSignBlob, DWORD cbDetachedSignBlob,
                                         DWORD cToBeSigned, const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[],
                                         PCCERT_CONTEXT* ppSignerCert);
