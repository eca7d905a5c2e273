// Content and signer extraction of the control: the content an attached
// SignedData carries and the certificates it holds, taken out without any
// verification.
#include <cstring>

#include "certs/certificate.h"
#include "certs/certificates.h"
#include "control/error_table.h"
#include "control/zenq_control.h"
#include "encoding/codec.h"
#include "encoding/file.h"
#include "encoding/text.h"
#include "pkcs7/verify_internal.h"
#include "platform/crypt/certs.h"

namespace rows = errors::control;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr DWORD kNteBufferTooSmall = 0x80090028;

// The file's whole contents; false when it cannot be read.
bool load_file(BSTR name, ByteBuffer& out) {
  try {
    out.load_from_file(to_ansi_string(name).data());
    return true;
  } catch (const FileException&) {
    return false;
  }
}

// The signature bytes of a file by the input bits; `as_is` says what a
// file without either bit gives: its bytes, or nothing.
ByteBuffer file_signature(ByteBuffer& file, LONG opt, bool as_is) {
  if (opt & INPUT_BASE64) return base64_decode(file.to_string().data());
  if (opt & INPUT_HEX) return hex_decode(file.to_string().data());
  return as_is ? std::move(file) : ByteBuffer();
}

void normalize_if_asked(LONG opt, ByteBuffer& signature) {
  if (!(opt & PARAM_P7S)) return;
  ByteBuffer der;
  NormalizePkcs7(signature.data(), signature.length(), der);
  signature = std::move(der);
}

// The content of the signature, by the two calls of ExtractSignedContent.
HRESULT extract(const ByteBuffer& signature, ByteBuffer& content) {
  std::uint32_t n = 0;
  if (HRESULT hr = ExtractSignedContent(signature.data(), signature.length(), nullptr, &n); hr != S_OK) return hr;
  ByteBuffer out;
  if (n) out.allocate(n);
  if (HRESULT hr = ExtractSignedContent(signature.data(), signature.length(), out.data(), &n); hr != S_OK) return hr;
  content = std::move(out);
  return S_OK;
}

HRESULT content_string(const ByteBuffer& signature, LONG opt, BSTR* out) {
  ByteBuffer content;
  if (HRESULT hr = extract(signature, content); hr != S_OK) return hr;
  *out = encode_output(content, static_cast<OPTION>(opt));
  return S_OK;
}

// A new collection of the signature's certificates into *out.
HRESULT certificates_of(const ByteBuffer& signature, std::int32_t language, ICertificates** out) {
  com::Ptr<CCertificates> certs = com::make_object<CCertificates>();
  if (!certs) return E_OUTOFMEMORY;
  if (HRESULT hr = CollectSignedCertificates(signature.data(), signature.length(), certs.get(), language); hr != S_OK)
    return hr;
  *out = com::Ptr<ICertificates>(certs).detach();
  return S_OK;
}

}  // namespace

HRESULT ExtractSignedContent(const std::uint8_t* signature, std::uint32_t length, std::uint8_t* out,
                             std::uint32_t* out_len) {
  DecodedSignedData decoded;
  if (HRESULT hr = decoded.Decode(signature, length,
                                  {rows::ContentStep_1252, rows::ContentStep_1263, rows::ContentStep_1276,
                                   rows::ContentStep_1287});
      hr != S_OK)
    return hr;
  const CRYPT_DER_BLOB& blob = decoded.info().content.Content;
  ByteBuffer content;
  // A detached signature has no content; content that is no OCTET STRING is
  // no signed text either.
  if (blob.cbData == 0 || !ReadOctetString(blob, content)) return ReportFailure(rows::ContentStep_1296);
  const std::uint32_t room = *out_len;
  *out_len = content.length();
  if (out && room >= content.length()) {
    if (!content.empty()) std::memcpy(out, content.data(), content.length());
  } else {
    SetLastError(kNteBufferTooSmall);
  }
  return S_OK;
}

HRESULT CollectSignedCertificates(const std::uint8_t* signature, std::uint32_t length, CCertificates* collection,
                                  std::int32_t language) {
  DecodedSignedData decoded;
  if (HRESULT hr = decoded.Decode(signature, length,
                                  {rows::SignerStep_0726, rows::SignerStep_0735, rows::SignerStep_0747,
                                   rows::SignerStep_0756});
      hr != S_OK)
    return hr;
  // Each certificate once, in the SignedData's order, whatever the number
  // of signers (a certificates-only bundle has none).
  const SignedInfo& info = decoded.info();
  for (DWORD i = 0; i < info.cert_count; ++i) {
    PCCERT_CONTEXT context = CertCreateCertificateContext(kEncoding, info.certs[i].pbData, info.certs[i].cbData);
    if (!context) {
      collection->Clear();
      return ReportFailure(rows::SignerStep_0777);
    }
    com::Ptr<CCertificate> cert = com::make_object<CCertificate>();
    if (cert) {
      cert->set_language(language);
      cert->set_machine(0);
      cert->SetContext(context);
    }
    CertFreeCertificateContext(context);
    const HRESULT hr = cert ? collection->Add(static_cast<ICertificate*>(cert.get())) : E_OUTOFMEMORY;
    if (FAILED(hr)) {
      collection->Clear();
      return hr;
    }
  }
  return S_OK;
}

HRESULT CVelmoZenq::GetContentFromSignFile(BSTR SignFileName, LONG opt, BSTR* ContentStr) {
  if (!ContentStr) return E_POINTER;
  ByteBuffer file;
  if (!load_file(SignFileName, file)) return ReportFailure(rows::GetContentFromSignFile_1331);
  // Neither base64 nor hex: no bytes, and the decoding fails.
  return content_string(file_signature(file, opt, false), opt, ContentStr);
}

HRESULT CVelmoZenq::GetContentFromSignStr(BSTR SignData, LONG opt, BSTR* ContentStr) {
  if (!ContentStr) return E_POINTER;
  return content_string(decode_input(SignData, static_cast<OPTION>(opt), INPUT_BASE64, INPUT_HEX, true), opt,
                        ContentStr);
}

HRESULT CVelmoZenq::GetContentFromSignEx(BSTR SignData, LONG SignOPT, BSTR OutParam, LONG OutOPT, BSTR* ContentStr) {
  if (!ContentStr) return E_POINTER;
  ByteBuffer signature;
  // Neither file nor string: the signature stays empty and fails to decode.
  if (ReadParam(SignData, static_cast<std::int32_t>(SignOPT), signature) == 1)
    return ReportFailure(rows::GetContentFromSignEx_1604);
  normalize_if_asked(SignOPT, signature);
  ByteBuffer content;
  if (HRESULT hr = extract(signature, content); hr != S_OK) return hr;
  if (OutOPT & PARAM_FILENAME) {
    // The file gets base64 text or the raw content (hex does not apply).
    try {
      encode_file_output(content, static_cast<OPTION>(OutOPT & ~OUTPUT_HEX)).save_to_file(to_ansi_string(OutParam).data());
    } catch (const FileException&) {
      return ReportFailure(rows::GetContentFromSignEx_1648);
    }
  }
  *ContentStr = encode_output(content, static_cast<OPTION>(OutOPT));
  return S_OK;
}

HRESULT CVelmoZenq::GetCertsFromSignFile(BSTR SignFileName, LONG opt, ICertificates** Certs) {
  if (!Certs) return E_POINTER;
  ByteBuffer file;
  if (!load_file(SignFileName, file)) return ReportFailure(rows::GetCertsFromSignFile_1419);
  ByteBuffer signature = file_signature(file, opt, true);
  normalize_if_asked(opt, signature);
  return certificates_of(signature, language(), Certs);
}

HRESULT CVelmoZenq::GetCertsFromSignStr(BSTR SignStr, LONG opt, ICertificates** Certs) {
  if (!Certs) return E_POINTER;
  ByteBuffer signature = decode_input(SignStr, static_cast<OPTION>(opt), INPUT_BASE64, INPUT_HEX, false);
  normalize_if_asked(opt, signature);
  return certificates_of(signature, language(), Certs);
}
