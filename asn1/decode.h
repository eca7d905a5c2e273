// The DER codec for PKCS#7 SignedData (RFC 2315): DecodeSignedInfo turns a
// DER (or BER) SignedData into a SignedInfo laid out in one block, and
// EncodeSignedInfo writes a SignedInfo back as DER.
//
// Both follow the platform's conventions: they return TRUE on success and
// FALSE on failure with the reason as the thread's last-error value
// (CRYPT_E_ASN1_* of platform/cert_types.h, ERROR_MORE_DATA, E_INVALIDARG).
// Size protocol: a null `out` stores the needed size in *out_len and
// succeeds; an *out_len that is too small receives the needed size and the
// call fails with ERROR_MORE_DATA; otherwise the output is written and
// *out_len holds the bytes used, which is exactly what the size query gave.
#pragma once

#include "platform/crypt_types.h"

// PKCS#7 SignedData in the platform's in-memory layout. Every count is
// followed by the pointer to its array.
struct SignedInfo {
  LONG version;
  DWORD cert_count;
  CRYPT_DER_BLOB* certs;  // each a complete DER certificate from the [0] field
  DWORD crl_count;
  CRYPT_DER_BLOB* crls;   // each a complete DER CRL from the [1] field
  CRYPT_CONTENT_INFO content;  // content blob: the element inside [0], empty when detached
  DWORD signer_count;
  CMSG_SIGNER_INFO* signers;
};

// Decodes the SignedData SEQUENCE at data[0, len). Bytes after the SEQUENCE
// are not examined.
//
// flags: CRYPT_DECODE_NOCOPY_FLAG makes the blobs point into `data` (which
// must then outlive the result) instead of copying them; OID texts, serial
// numbers and arrays always live in the output block.
// CRYPT_DECODE_ALLOC_FLAG makes the function allocate the block itself:
// `out` is then a SignedInfo** that receives it, allocated with
// decode_para->pfnAlloc when given (free it with the matching routine), else
// with LocalAlloc(LMEM_FIXED) (free it with LocalFree).
// Without the allocate flag `out` is a caller block of *out_len bytes, which
// must be aligned for a pointer (as any allocator's block is).
//
// The block starts with the SignedInfo; every array, OID text and copied byte
// string it refers to follows inside the same block, each piece rounded up to
// a multiple of the pointer alignment (8 bytes here, so a multiple of 4).
BOOL DecodeSignedInfo(const BYTE* data, DWORD len, DWORD flags,
                      const CRYPT_DECODE_PARA* decode_para, void* out, DWORD* out_len);

// Encodes `info` as DER (encoding type X509_ASN_ENCODING | PKCS_7_ASN_ENCODING).
// Blobs that hold complete elements (issuer, parameters, content,
// certificates, CRLs, attribute values) are written as they are and must each
// be exactly one complete element. An empty parameters blob is written as NULL.
BOOL EncodeSignedInfo(const SignedInfo* info, BYTE* out, DWORD* out_len);
