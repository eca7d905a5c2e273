// Structures and constants of the platform's message services that PKCS#7
// signed data is described with: attributes, content info, signer
// information, and the decoders' flags and allocation routines. The blobs,
// algorithm identifiers, encoding types and ASN.1 result codes they are built
// from live in platform/cert_types.h.
//
// Every structure here is plain data. In a decoded structure the pointers
// point into the block the decoder filled, or into the caller's input in
// no-copy mode.
#pragma once

#include <cstddef>

#include "platform/cert_types.h"
#include "platform/types.h"

// An Attribute: dotted OID text and its values, each the complete DER of one
// value.
struct CRYPT_ATTRIBUTE {
  LPSTR pszObjId;
  DWORD cValue;
  CRYPT_ATTR_BLOB* rgValue;
};
using PCRYPT_ATTRIBUTE = CRYPT_ATTRIBUTE*;

struct CRYPT_ATTRIBUTES {
  DWORD cAttr;
  CRYPT_ATTRIBUTE* rgAttr;
};
using PCRYPT_ATTRIBUTES = CRYPT_ATTRIBUTES*;

// A ContentInfo: dotted content-type text and the complete DER element of the
// content (empty when there is none).
struct CRYPT_CONTENT_INFO {
  LPSTR pszObjId;
  CRYPT_DER_BLOB Content;
};
using PCRYPT_CONTENT_INFO = CRYPT_CONTENT_INFO*;

// One PKCS#7 SignerInfo. Issuer is the complete DER of the issuer Name; the
// serial number holds the INTEGER's content octets least significant first;
// EncryptedHash is the OCTET STRING's content.
struct CMSG_SIGNER_INFO {
  DWORD dwVersion;
  CERT_NAME_BLOB Issuer;
  CRYPT_INTEGER_BLOB SerialNumber;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  CRYPT_DATA_BLOB EncryptedHash;
  CRYPT_ATTRIBUTES AuthAttrs;
  CRYPT_ATTRIBUTES UnauthAttrs;
};
using PCMSG_SIGNER_INFO = CMSG_SIGNER_INFO*;

constexpr DWORD CMSG_ENCODING_TYPE_MASK = 0xFFFF0000;

// Decoder flags.
constexpr DWORD CRYPT_DECODE_NOCOPY_FLAG = 0x1;    // blobs point into the caller's input
constexpr DWORD CRYPT_DECODE_ALLOC_FLAG = 0x8000;  // the decoder allocates the output block

// Allocation routines a caller may hand to a decoder with CRYPT_DECODE_ALLOC_FLAG.
using PFN_CRYPT_ALLOC = void* (*)(std::size_t size);
using PFN_CRYPT_FREE = void (*)(void* block);

struct CRYPT_DECODE_PARA {
  DWORD cbSize;  // sizeof(CRYPT_DECODE_PARA); members past it are not read
  PFN_CRYPT_ALLOC pfnAlloc;
  PFN_CRYPT_FREE pfnFree;
};
using PCRYPT_DECODE_PARA = CRYPT_DECODE_PARA*;

// An inconsistency inside an encoder or decoder (never expected).
constexpr DWORD CRYPT_E_ASN1_INTERNAL = 0x80093101;
