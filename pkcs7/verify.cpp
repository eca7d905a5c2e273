// Signature verification of the control: VerifySignature, VerifySignatureEx
// and VerifySignFromFile, the routine VerifySignedData they end in, and the
// input steps extraction shares with them.
#include <openssl/asn1.h>
#include <openssl/pkcs7.h>

#include <cstring>
#include <vector>

#include "certs/certificate.h"
#include "control/error_table.h"
#include "control/host_check.h"
#include "control/zenq_control.h"
#include "encoding/codec.h"
#include "encoding/file.h"
#include "encoding/text.h"
#include "pkcs7/verify_internal.h"
#include "platform/crypt/certs.h"
#include "platform/crypt/msg.h"
#include "sm/sm2.h"

namespace rows = errors::control;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// How far up the issuers a signature carries are followed into "CA".
constexpr int kMaxIssuerDepth = 8;

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct OctetStringFree {
  void operator()(ASN1_OCTET_STRING* s) const { ASN1_OCTET_STRING_free(s); }
};

// A block of n bytes aligned for any structure a decoder lays out in it.
std::unique_ptr<std::max_align_t[]> aligned_block(DWORD n) {
  const std::size_t units = (static_cast<std::size_t>(n) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  return std::unique_ptr<std::max_align_t[]>(new std::max_align_t[units ? units : 1]);
}

bool same_bytes(const CRYPT_INTEGER_BLOB& a, const CRYPT_INTEGER_BLOB& b) {
  return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

bool is_sm2_signer(const CMSG_SIGNER_INFO& s) {
  auto is = [](const char* oid, const char* a, const char* b) {
    return oid && (std::strcmp(oid, a) == 0 || std::strcmp(oid, b) == 0);
  };
  return is(s.HashAlgorithm.pszObjId, SM3_OID, SM3_OID_MISSPELT) &&
         is(s.HashEncryptionAlgorithm.pszObjId, SM2_OID, SM2_OID_MISSPELT);
}

void release(PCCERT_CONTEXT* cert) {
  if (*cert) CertFreeCertificateContext(*cert);
  *cert = nullptr;
}

// The SM2 path of one signer: the SignedData's certificate with the signer's
// issuer and serial number, its SM2 key, and the signature over Z || M with
// the default identity. 0 with *cert the signer's certificate, else the
// recorded failure's code.
HRESULT verify_sm2_signer(const SignedInfo& info, const CMSG_SIGNER_INFO& signer, const ByteBuffer& message,
                          PCCERT_CONTEXT* cert) {
  *cert = nullptr;
  if (info.cert_count == 0) return ReportFailure(rows::VerifyStep_0936);
  for (DWORD i = 0; i < info.cert_count && !*cert; ++i) {
    PCCERT_CONTEXT c = CertCreateCertificateContext(kEncoding, info.certs[i].pbData, info.certs[i].cbData);
    if (!c) continue;
    if (same_bytes(c->pCertInfo->Issuer, signer.Issuer) && same_bytes(c->pCertInfo->SerialNumber, signer.SerialNumber))
      *cert = c;
    else
      CertFreeCertificateContext(c);
  }
  // No certificate of the SignedData is the signer's.
  if (!*cert) return ReportFailure(rows::VerifyStep_0936);
  Sm2CurvePtr curve(sm2_curve_new());
  EcPointPtr point(curve ? sm2_public_key_from_cert_der(curve.get(), (*cert)->pbCertEncoded, (*cert)->cbCertEncoded)
                         : nullptr);
  if (!point) {
    release(cert);
    return ReportFailure(rows::VerifyStep_0947);
  }
  if (sm2_verify_message(curve.get(), point.get(), message.data(), message.length(), signer.EncryptedHash.pbData,
                         signer.EncryptedHash.cbData) != 1) {
    release(cert);
    return ReportFailure(rows::VerifyStep_0984);
  }
  return S_OK;
}

// The platform path of signer `index`, attached or detached.
HRESULT verify_platform_signer(DWORD index, const std::uint8_t* signature, std::uint32_t signature_length,
                               const ByteBuffer& message, bool attached, PCCERT_CONTEXT* cert) {
  *cert = nullptr;
  CRYPT_VERIFY_MESSAGE_PARA para{};
  para.cbSize = sizeof para;
  para.dwMsgAndCertEncodingType = kEncoding;
  para.pfnGetSignerCertificate = GetSignerCertificate;
  if (attached) {
    if (!CryptVerifyMessageSignature(&para, index, signature, signature_length, nullptr, nullptr, cert)) {
      release(cert);
      return ReportFailure(rows::VerifyStep_1018);
    }
  } else {
    const BYTE* pieces[] = {message.data()};
    DWORD sizes[] = {message.length()};
    if (!CryptVerifyDetachedMessageSignature(&para, index, signature, signature_length, 1, pieces, sizes, cert)) {
      release(cert);
      return ReportFailure(rows::VerifyStep_1007);
    }
  }
  return S_OK;
}

// The first certificate of the message store named as the issuer of below
// whose key verifies below's signature, or null.
PCCERT_CONTEXT real_issuer(HCERTSTORE message_store, PCCERT_CONTEXT below) {
  PCCERT_CONTEXT issuer = nullptr;
  for (;;) {
    DWORD flags = CERT_STORE_SIGNATURE_FLAG;
    issuer = CertGetIssuerCertificateFromStore(message_store, below, issuer, &flags);
    if (!issuer || !(flags & CERT_STORE_SIGNATURE_FLAG)) return issuer;
  }
}

// Copies into the user's "CA" store each issuer the message carries above
// subject, as long as its signature over the certificate below verifies.
void copy_issuers(HCERTSTORE message_store, PCCERT_CONTEXT subject) {
  if (store_read_only.load() == 1) return;
  PCCERT_CONTEXT issuer = real_issuer(message_store, subject);
  if (!issuer) return;  // nothing to copy: the store is not opened
  // Opened for writing only: a location that is read-only by policy (or
  // cannot be written) is left as it is.
  HCERTSTORE ca = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"CA");
  if (!ca) {
    CertFreeCertificateContext(issuer);
    return;
  }
  std::vector<std::vector<BYTE>> seen;
  auto remember = [&](PCCERT_CONTEXT c) { seen.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded); };
  auto was_seen = [&](PCCERT_CONTEXT c) {
    for (const auto& s : seen)
      if (s.size() == c->cbCertEncoded && std::memcmp(s.data(), c->pbCertEncoded, s.size()) == 0) return true;
    return false;
  };
  remember(subject);
  for (int depth = 0; issuer && depth < kMaxIssuerDepth; ++depth) {
    if (was_seen(issuer)) break;
    remember(issuer);
    CertAddCertificateContextToStore(ca, issuer, CERT_STORE_ADD_USE_EXISTING, nullptr);
    PCCERT_CONTEXT next = real_issuer(message_store, issuer);
    CertFreeCertificateContext(issuer);
    issuer = next;
  }
  if (issuer) CertFreeCertificateContext(issuer);
  CertCloseStore(ca, 0);
}

}  // namespace

int ReadParam(BSTR text, std::int32_t flags, ByteBuffer& out) {
  ByteBuffer bytes;
  if (flags & PARAM_FILENAME) {
    try {
      bytes.load_from_file(to_ansi_string(text).data());
    } catch (const FileException&) {
      return 1;
    }
  } else if (flags & PARAM_STRING) {
    to_ansi_bytes(text, bytes);
  } else {
    return 2;
  }
  if (flags & INPUT_BASE64) out = base64_decode(bytes.to_string().data());
  else out = std::move(bytes);
  return 0;
}

int NormalizePkcs7(const std::uint8_t* bytes, std::uint32_t length, ByteBuffer& out) {
  out = ByteBuffer();
  if (!bytes || length == 0) return 0;
  const unsigned char* p = bytes;
  std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(length)));
  if (!p7) return 0;
  const int n = i2d_PKCS7(p7.get(), nullptr);
  if (n <= 0) return 0;
  out.resize(static_cast<std::uint32_t>(n));
  unsigned char* q = out.data();
  if (i2d_PKCS7(p7.get(), &q) != n) out = ByteBuffer();
  return 0;
}

PCCERT_CONTEXT GetSignerCertificate(void*, DWORD encoding, PCERT_INFO signer_id, HCERTSTORE message_store) {
  PCCERT_CONTEXT signer =
      CertFindCertificateInStore(message_store, encoding, 0, CERT_FIND_SUBJECT_CERT, signer_id, nullptr);
  if (!signer) return nullptr;
  copy_issuers(message_store, signer);
  return signer;
}

HRESULT DecodedSignedData::Decode(const std::uint8_t* bytes, std::uint32_t length, const Rows& rows) {
  DWORD size = 0;
  if (!CryptDecodeObjectEx(kEncoding, PKCS_CONTENT_INFO, bytes, length, 0, nullptr, nullptr, &size))
    return ReportFailure(rows.content_info_size);
  content_info_ = aligned_block(size);
  if (!CryptDecodeObjectEx(kEncoding, PKCS_CONTENT_INFO, bytes, length, 0, nullptr, content_info_.get(), &size))
    return ReportFailure(rows.content_info);
  // The content type is not examined: the content is read as SignedData.
  const auto* content_info = reinterpret_cast<const CRYPT_CONTENT_INFO*>(content_info_.get());
  const CRYPT_DER_BLOB& content = content_info->Content;
  if (!DecodeSignedInfo(content.pbData, content.cbData, 0, nullptr, nullptr, &size))
    return ReportFailure(rows.signed_data_size);
  signed_data_ = aligned_block(size);
  if (!DecodeSignedInfo(content.pbData, content.cbData, 0, nullptr, signed_data_.get(), &size))
    return ReportFailure(rows.signed_data);
  return S_OK;
}

bool ReadOctetString(const CRYPT_DER_BLOB& blob, ByteBuffer& out) {
  if (!blob.pbData || blob.cbData == 0) return false;
  // Only an OCTET STRING, primitive or (BER) constructed, is the content.
  if ((blob.pbData[0] & ~0x20) != 0x04) return false;
  const unsigned char* p = blob.pbData;
  std::unique_ptr<ASN1_OCTET_STRING, OctetStringFree> os(
      d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(blob.cbData)));
  if (!os) return false;
  out.assign(ASN1_STRING_get0_data(os.get()), static_cast<std::uint32_t>(ASN1_STRING_length(os.get())));
  return true;
}

HRESULT VerifySignedData(const std::uint8_t* content, std::uint32_t content_length, const std::uint8_t* signature,
                         std::uint32_t signature_length, PCCERT_CONTEXT* signer_out, int mode) {
  *signer_out = nullptr;
  DecodedSignedData decoded;
  if (HRESULT hr = decoded.Decode(signature, signature_length,
                                  {rows::VerifyStep_0814, rows::VerifyStep_0827, rows::VerifyStep_0842,
                                   rows::VerifyStep_0852});
      hr != S_OK)
    return hr;
  const SignedInfo& info = decoded.info();

  // The signed message.
  ByteBuffer message;
  bool attached = false;
  if (mode == kVerifyAttachedOrGiven && info.content.Content.cbData != 0) {
    // Content that is no OCTET STRING is no signed text this system reads.
    if (!ReadOctetString(info.content.Content, message)) return ReportFailure(rows::VerifyStep_0892);
    attached = true;
  } else if (mode == kVerifyAttachedOrGiven || mode == kVerifyGiven) {
    if (content && content_length) message.assign(content, content_length);
  } else {
    return ReportFailure(rows::VerifyStep_0892);
  }
  if (message.empty()) return ReportFailure(rows::VerifyStep_0892);

  // A SignedData without signers verifies nothing.
  if (info.signer_count == 0) return ReportFailure(rows::VerifyStep_0936);

  for (DWORD i = 0; i < info.signer_count; ++i) {
    PCCERT_CONTEXT cert = nullptr;
    const HRESULT hr = is_sm2_signer(info.signers[i])
                           ? verify_sm2_signer(info, info.signers[i], message, &cert)
                           : verify_platform_signer(i, signature, signature_length, message, attached, &cert);
    if (hr != S_OK) {
      release(signer_out);
      return hr;
    }
    // The last signer's certificate is the one delivered.
    release(signer_out);
    *signer_out = cert;
  }
  return S_OK;
}

HRESULT CVelmoZenq::VerifySignature(BSTR msg, BSTR sign, OPTION opt, ICertificate** signers) {
  if (!signers) return E_POINTER;
  ByteBuffer content = decode_input(msg, opt, MSG_BASE64, MSG_HEX, true);
  ByteBuffer signature = decode_input(sign, opt, INPUT_BASE64, INPUT_HEX, false);
  if (opt & PARAM_P7S) {
    ByteBuffer der;
    NormalizePkcs7(signature.data(), signature.length(), der);
    signature = std::move(der);
  }
  PCCERT_CONTEXT signer = nullptr;
  const HRESULT hr = VerifySignedData(content.data(), content.length(), signature.data(), signature.length(), &signer,
                                      kVerifyAttachedOrGiven);
  if (hr != S_OK) return hr;
  if (signer) {
    // A fresh object: language and machine 0 whatever the control's.
    com::Ptr<CCertificate> cert = com::make_object<CCertificate>();
    if (!cert) {
      CertFreeCertificateContext(signer);
      return E_OUTOFMEMORY;
    }
    cert->SetContext(signer);
    CertFreeCertificateContext(signer);
    *signers = com::Ptr<ICertificate>(cert).detach();
  }
  return S_OK;
}

HRESULT CVelmoZenq::VerifySignatureEx(BSTR ContentData, LONG ContentOPT, BSTR SignData, LONG SignOPT, LONG FuncOPT,
                                      VARIANT_BOOL* bVerifyResult) {
  ByteBuffer content;
  if (ContentOPT != 1) {
    const int read = ReadParam(ContentData, static_cast<std::int32_t>(ContentOPT), content);
    if (read == 1) return ReportFailure(rows::VerifySignatureEx_1532);
    if (read == 2) return ReportFailure(rows::VerifySignatureEx_1534);
  }
  ByteBuffer signature;
  // Neither file nor string: the signature stays empty and fails to decode.
  if (ReadParam(SignData, static_cast<std::int32_t>(SignOPT), signature) == 1)
    return ReportFailure(rows::VerifySignatureEx_1543);
  int mode;
  if (FuncOPT == 1 || FuncOPT == 3) {
    mode = kVerifyAttachedOrGiven;
    content = ByteBuffer();  // the signature must carry its content
  } else if (FuncOPT == 2) {
    mode = kVerifyGiven;
  } else {
    return S_OK;  // nothing to verify
  }
  if (SignOPT & PARAM_P7S) {
    ByteBuffer der;
    NormalizePkcs7(signature.data(), signature.length(), der);
    signature = std::move(der);
  }
  PCCERT_CONTEXT signer = nullptr;
  const HRESULT hr =
      VerifySignedData(content.data(), content.length(), signature.data(), signature.length(), &signer, mode);
  if (signer) CertFreeCertificateContext(signer);
  if (hr != S_OK) return hr;
  if (bVerifyResult) *bVerifyResult = 1;
  return S_OK;
}

HRESULT CVelmoZenq::VerifySignFromFile(BSTR SignFileName, LONG opt, VARIANT_BOOL* bVerifyResult) {
  // The failure's code is the last error this call leaves, not one an
  // earlier call left behind.
  SetLastError(ERROR_SUCCESS);
  ByteBuffer file;
  try {
    file.load_from_file(to_ansi_string(SignFileName).data());
  } catch (const FileException&) {
    return ReportFailure(rows::VerifySignFromFile_1212);
  }
  ByteBuffer signature;
  if (opt & INPUT_BASE64) signature = base64_decode(file.to_string().data());
  else if (opt & INPUT_HEX) signature = std::move(file);  // the file's bytes as they are
  PCCERT_CONTEXT signer = nullptr;
  const HRESULT hr =
      VerifySignedData(nullptr, 0, signature.data(), signature.length(), &signer, kVerifyAttachedOrGiven);
  if (signer) CertFreeCertificateContext(signer);
  if (hr != S_OK) {
    // The code is the thread's last error, which a page must read as a
    // failure: a value without the failure bit (0 or a small number left by
    // a step that sets none) becomes DISP_E_EXCEPTION.
    if ((GetLastError() & 0x80000000u) == 0) SetLastError(static_cast<DWORD>(DISP_E_EXCEPTION));
    return ReportSignatureError();
  }
  if (bVerifyResult) *bVerifyResult = 1;
  return S_OK;
}
