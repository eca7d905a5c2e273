// The signed-data builder: signs a byte string with the private key that
// belongs to a certificate (through the key provider named by the
// certificate's key-provider property) and returns a PKCS#7 SignedData in a
// ContentInfo, detached or carrying the content, or only the signature value.
//
// RSA keys: SHA-1 and RSASSA-PKCS1-v1_5, the provider's least-significant-
// first signature turned big-endian. SM2 keys (is_sm2_public_key on the
// certificate's key): the provider hashes Z || M with its own SM3, Z being
// the identity digest of the certificate's key for the default identity
// "1234567812345678", and its raw r || s becomes the 70-byte signature value.
//
// The layout: ContentInfo { signedData, [0] SignedData { version 1,
// digestAlgorithms { SHA-1 or SM3 with NULL }, contentInfo { data [, [0]
// OCTET STRING M with INNER_CONTENT] }, [0] { the signer's certificate },
// signerInfos { version 1, issuer and serial number, digest algorithm, no
// authenticated attributes, rsaEncryption or SM2 with NULL, the signature }
// } }.
#pragma once

#include <cstddef>

#include "encoding/buffer.h"
#include "encoding/codec.h"
#include "platform/cert_types.h"

class CCertificate;

// The default identity of an SM2 signer and its length.
inline constexpr char kSm2DefaultId[] = "1234567812345678";
inline constexpr std::size_t kSm2DefaultIdLength = 16;

// Signs data with cert's key. Reads only INNER_CONTENT and ONLY_SIGNATURE
// of options. Returns 0 and fills out (callers pass it empty) on success;
// on failure out is left as it was and the result is a value with the
// failure bit set: the failing platform call's last error (a platform error
// number is given as its result-code form, a missing one as E_FAIL),
// E_POINTER when there is no certificate, NTE_BAD_PUBLIC_KEY when an SM2
// certificate's key is no point of the curve (after the box that says so).
// data is never changed.
DWORD BuildSignedData(PCCERT_CONTEXT cert, const ByteBuffer& data, ByteBuffer& out, OPTION options);
// The same with the certificate a certificate object holds.
DWORD BuildSignedData(const CCertificate& certificate, const ByteBuffer& data, ByteBuffer& out, OPTION options);
