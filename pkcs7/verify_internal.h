// The steps that signature verification and content and signer extraction
// share: reading a parameter as a file or as text, rewriting a PKCS#7 as DER,
// decoding a ContentInfo's SignedData, and the verification and extraction
// routines the control's methods end in.
#pragma once

#include <cstdint>
#include <memory>

#include "asn1/decode.h"
#include "encoding/buffer.h"
#include "platform/bstr.h"
#include "platform/cert_types.h"

struct ErrorRow;
class CCertificates;

// Reads a method parameter: with PARAM_FILENAME text names a file (narrow
// through the system's ANSI code page) whose whole contents are read, else
// with PARAM_STRING the text itself through the ANSI code page; then with
// INPUT_BASE64 the bytes are base64 text to decode. Returns 0 read, 1 the
// file could not be read, 2 neither flag (out untouched).
int ReadParam(BSTR text, std::int32_t flags, ByteBuffer& out);

// Reads the bytes as a PKCS#7 structure and writes it back as DER into out
// (BER with indefinite lengths becomes DER); bytes that are no PKCS#7 give
// an empty out. Always 0.
int NormalizePkcs7(const std::uint8_t* bytes, std::uint32_t length, ByteBuffer& out);

// The signer-certificate callback of the platform's message verification:
// the signer's certificate from the message's own store (the caller's to
// free), or null. The issuers the message carries are copied into the
// current user's "CA" store, each only when its signature over the
// certificate below it verifies, the walk stopping at a certificate already
// seen and after a bounded depth; nothing is written while the stores are
// read-only.
PCCERT_CONTEXT GetSignerCertificate(void* arg, DWORD encoding, PCERT_INFO signer_id, HCERTSTORE message_store);

// A ContentInfo's SignedData, decoded with the platform's ContentInfo
// decoder and DecodeSignedInfo (both by the size protocol) into blocks owned
// here.
class DecodedSignedData {
 public:
  // The rows reported when each of the four decoding steps fails.
  struct Rows {
    const ErrorRow& content_info_size;
    const ErrorRow& content_info;
    const ErrorRow& signed_data_size;
    const ErrorRow& signed_data;
  };
  // 0, or the result code of the failure reported with the step's row.
  HRESULT Decode(const std::uint8_t* bytes, std::uint32_t length, const Rows& rows);
  const SignedInfo& info() const { return *reinterpret_cast<const SignedInfo*>(signed_data_.get()); }

 private:
  std::unique_ptr<std::max_align_t[]> content_info_;
  std::unique_ptr<std::max_align_t[]> signed_data_;
};

// The contents of the OCTET STRING (DER or BER) that is the whole of blob;
// false when the blob is no OCTET STRING.
bool ReadOctetString(const CRYPT_DER_BLOB& blob, ByteBuffer& out);

// How VerifySignedData finds the signed message.
enum VerifyMode : int {
  kVerifyAttachedOrGiven = 1,  // the content inside the signature, else the caller's
  kVerifyGiven = 2,            // always the caller's content
};

// Verifies every signer of the signature over the signed message. 0 on
// success with *signer_out the last signer's certificate (the caller's to
// free, or null when none was delivered); otherwise the result code of the
// failure recorded through the control's error channel, *signer_out null.
HRESULT VerifySignedData(const std::uint8_t* content, std::uint32_t content_length, const std::uint8_t* signature,
                         std::uint32_t signature_length, PCCERT_CONTEXT* signer_out, int mode);

// The content of an attached signature by the size protocol: *out_len holds
// the room at out on entry and the content's length on return; the content
// is copied only when out is given and large enough, else the thread's last
// error becomes NTE_BUFFER_TOO_SMALL and the result is still 0. Failures are
// recorded and their code returned.
HRESULT ExtractSignedContent(const std::uint8_t* signature, std::uint32_t length, std::uint8_t* out,
                             std::uint32_t* out_len);

// Adds a certificate object (with the control's language, machine 0) for
// each certificate the SignedData carries, once each and in order, to the
// collection. 0 or the recorded failure's code.
HRESULT CollectSignedCertificates(const std::uint8_t* signature, std::uint32_t length, CCertificates* collection,
                                  std::int32_t language);
