// Message verification: one signer of a PKCS#7 SignedData checked with
// OpenSSL's PKCS#7 code, against the certificate the caller's callback picks
// from the message's own certificates. The signature is checked over the
// content, or over the signer's authenticated attributes, which must then
// carry the content's message digest. No chain is built or judged.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "platform/crypt/certs.h"
#include "platform/crypt/der_reader.h"
#include "platform/crypt/internal.h"
#include "platform/crypt/msg.h"
#include "platform/csp/csp.h"

using namespace zenq::crypt;

namespace {

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct BioFreeAll {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
using BioPtr = std::unique_ptr<BIO, BioFreeAll>;

// A store handle closed at the end of the scope.
class ScopedStore {
 public:
  explicit ScopedStore(HCERTSTORE h) : h_(h) {}
  ScopedStore(const ScopedStore&) = delete;
  ScopedStore& operator=(const ScopedStore&) = delete;
  ~ScopedStore() {
    if (h_) CertCloseStore(h_, 0);
  }
  HCERTSTORE get() const { return h_; }

 private:
  HCERTSTORE h_;
};

BOOL fail(DWORD error) {
  ERR_clear_error();
  SetLastError(error);
  return FALSE;
}

// The DER of an OpenSSL object.
template <class T, class I2d>
bool der_of(T* obj, I2d i2d, Bytes* out) {
  unsigned char* buf = nullptr;
  const int n = i2d(obj, &buf);
  if (n <= 0) return false;
  out->assign(buf, buf + n);
  OPENSSL_free(buf);
  return true;
}

// The signer's identifier as the callback takes it: the issuer Name's DER
// and the serial number's content octets, least significant first.
struct SignerId {
  Bytes issuer;
  Bytes serial;
  CERT_INFO info{};
};

bool signer_id_of(PKCS7_SIGNER_INFO* si, SignerId* id) {
  if (!si->issuer_and_serial) return false;
  Bytes serial;
  if (!der_of(si->issuer_and_serial->issuer, i2d_X509_NAME, &id->issuer) ||
      !der_of(si->issuer_and_serial->serial, i2d_ASN1_INTEGER, &serial) || serial.size() < 3)
    return false;
  // Past the INTEGER's identifier and length octets.
  std::size_t head = 2;
  if (serial[1] & 0x80) head += serial[1] & 0x7F;
  if (head >= serial.size()) return false;
  id->serial.assign(serial.rbegin(), serial.rend() - static_cast<long>(head));
  id->info.Issuer = {static_cast<DWORD>(id->issuer.size()), id->issuer.data()};
  id->info.SerialNumber = {static_cast<DWORD>(id->serial.size()), id->serial.data()};
  return true;
}

// A DER ContentInfo { OID, [0] SignedData } split into the same message
// without the SignedData's certificates field and the certificates it held,
// so that only the certificate services read them (once, and with the
// serial-number forms OpenSSL refuses). Nothing for any other form (BER
// among them): OpenSSL then reads the message as it is.
struct SplitMessage {
  Bytes message;
  std::vector<std::span<const std::uint8_t>> certs;
};
std::optional<SplitMessage> split_certificates(std::span<const std::uint8_t> blob) {
  DerReader top(blob);
  auto info = top.next();
  if (!info || info->tag != 0x30) return std::nullopt;
  DerReader in_info(info->content);
  auto type = in_info.next();
  auto explicit_content = in_info.next();
  if (!type || type->tag != 0x06 || !explicit_content || explicit_content->tag != 0xA0 || !in_info.at_end())
    return std::nullopt;
  DerReader in_explicit(explicit_content->content);
  auto signed_data = in_explicit.next();
  if (!signed_data || signed_data->tag != 0x30 || !in_explicit.at_end()) return std::nullopt;
  SplitMessage out;
  Bytes body;
  DerReader items(signed_data->content);
  for (int index = 0; !items.at_end(); ++index) {
    auto e = items.next();
    if (!e) return std::nullopt;
    // version, digestAlgorithms, contentInfo, then [0] certificates.
    if (index == 3 && e->tag == 0xA0) {
      DerReader certs(e->content);
      while (!certs.at_end()) {
        auto c = certs.next();
        if (!c) return std::nullopt;
        out.certs.push_back(c->whole);
      }
      continue;
    }
    body.insert(body.end(), e->whole.begin(), e->whole.end());
  }
  Bytes inner(type->whole.begin(), type->whole.end());
  const Bytes wrapped = tlv(0xA0, tlv(0x30, body));
  inner.insert(inner.end(), wrapped.begin(), wrapped.end());
  out.message = tlv(0x30, inner);
  return out;
}

// An in-memory store of the message's certificates, in message order: the
// split-off blobs, or what OpenSSL read from the message.
HCERTSTORE message_store(PKCS7* p7, const std::optional<SplitMessage>& split) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!store) return nullptr;
  // A certificate the certificate services cannot take is left out: it
  // cannot be any signer's.
  auto add = [&](std::span<const std::uint8_t> der) {
    CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                     CERT_STORE_ADD_USE_EXISTING, nullptr);
  };
  if (split) {
    for (auto c : split->certs) add(c);
    return store;
  }
  STACK_OF(X509)* certs = p7->d.sign->cert;
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    Bytes der;
    if (der_of(sk_X509_value(certs, i), i2d_X509, &der)) add(der);
  }
  return store;
}

// The OCTET STRING inside the SignedData's content, or null when there is
// none (a detached signature, or content of another form).
const ASN1_OCTET_STRING* inner_content(PKCS7* p7) {
  PKCS7* c = p7->d.sign->contents;
  if (!c || !c->d.ptr) return nullptr;
  if (PKCS7_type_is_data(c)) return c->d.data;
  if (PKCS7_type_is_other(c) && c->d.other && c->d.other->type == V_ASN1_OCTET_STRING)
    return c->d.other->value.octet_string;
  return nullptr;
}

// The platform error for OpenSSL's reason of a failed signer check.
DWORD signature_error() {
  const unsigned long e = ERR_peek_last_error();
  if (ERR_GET_LIB(e) == ERR_LIB_PKCS7) {
    switch (ERR_GET_REASON(e)) {
      case PKCS7_R_DIGEST_FAILURE:
      case PKCS7_R_UNABLE_TO_FIND_MESSAGE_DIGEST:
        return CRYPT_E_HASH_VALUE;
      case PKCS7_R_UNKNOWN_DIGEST_TYPE:
      case PKCS7_R_UNABLE_TO_FIND_MEM_BIO:
        return NTE_BAD_ALGID;
      default:
        break;
    }
  }
  return NTE_BAD_SIGNATURE;
}

// Verifies signer `index`. content: the detached content, or null for the
// content inside the message.
BOOL verify_signer(PCRYPT_VERIFY_MESSAGE_PARA para, DWORD index, const BYTE* blob, DWORD size,
                   const Bytes* content, BYTE* decoded, DWORD* decoded_size, PCCERT_CONTEXT* signer_cert) {
  if (signer_cert) *signer_cert = nullptr;
  ERR_clear_error();
  if (!para || para->cbSize < offsetof(CRYPT_VERIFY_MESSAGE_PARA, pfnGetSignerCertificate) ||
      !(para->dwMsgAndCertEncodingType & PKCS_7_ASN_ENCODING))
    return fail(static_cast<DWORD>(E_INVALIDARG));
  auto member_given = [&](std::size_t end) { return para->cbSize >= end; };
  const PFN_CRYPT_GET_SIGNER_CERTIFICATE callback =
      member_given(offsetof(CRYPT_VERIFY_MESSAGE_PARA, pvGetArg)) ? para->pfnGetSignerCertificate : nullptr;
  void* callback_arg = member_given(sizeof(CRYPT_VERIFY_MESSAGE_PARA)) ? para->pvGetArg : nullptr;
  if (!blob || size == 0) return fail(CRYPT_E_ASN1_EOD);

  const std::optional<SplitMessage> split = split_certificates(std::span<const std::uint8_t>(blob, size));
  const unsigned char* p = split ? split->message.data() : blob;
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(split ? split->message.size() : size)));
  if (!p7) return fail(blob[0] == 0x30 ? CRYPT_E_ASN1_CORRUPT : CRYPT_E_ASN1_BADTAG);
  if (!PKCS7_type_is_signed(p7.get()) || !p7->d.sign || !p7->d.sign->contents)
    return fail(CRYPT_E_UNEXPECTED_MSG_TYPE);
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
  if (!signers || index >= static_cast<DWORD>(sk_PKCS7_SIGNER_INFO_num(signers))) return fail(CRYPT_E_NO_SIGNER);
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(signers, static_cast<int>(index));

  // The content: given, or the message's own (an attached verification of a
  // message without content has nothing to check the signature over).
  const ASN1_OCTET_STRING* inner = inner_content(p7.get());
  if (!content && !inner) return fail(CRYPT_E_UNEXPECTED_MSG_TYPE);

  // Every digest the message announces must be one OpenSSL knows, so that
  // the digest chain below cannot fail half-built.
  for (int i = 0; i < sk_X509_ALGOR_num(p7->d.sign->md_algs); ++i)
    if (!EVP_get_digestbyobj(sk_X509_ALGOR_value(p7->d.sign->md_algs, i)->algorithm)) return fail(NTE_BAD_ALGID);
  if (!EVP_get_digestbyobj(si->digest_alg->algorithm)) return fail(NTE_BAD_ALGID);

  SignerId id;
  if (!signer_id_of(si, &id)) return fail(CRYPT_E_ASN1_CORRUPT);
  ScopedStore store(message_store(p7.get(), split));
  if (!store.get()) return fail(ERROR_NOT_ENOUGH_MEMORY);
  PCCERT_CONTEXT cert =
      callback ? callback(callback_arg, para->dwMsgAndCertEncodingType, &id.info, store.get())
               : CertFindCertificateInStore(store.get(), para->dwMsgAndCertEncodingType, 0, CERT_FIND_SUBJECT_CERT,
                                            &id.info, nullptr);
  if (!cert) return fail(CRYPT_E_SIGNER_NOT_FOUND);
  // From here on the certificate is released on every failure.
  auto fail_with_cert = [&](DWORD error) {
    CertFreeCertificateContext(cert);
    return fail(error);
  };
  X509Ptr parsed;
  X509* x = nullptr;
  if (CertEntry* e = cert_entry_of(cert)) {
    x = e->data->x509.get();
  } else {
    // Not one of the certificate services' own contexts: its encoding.
    if (!cert->pbCertEncoded || cert->cbCertEncoded == 0)
      return fail_with_cert(static_cast<DWORD>(E_INVALIDARG));
    const unsigned char* q = cert->pbCertEncoded;
    parsed.reset(d2i_X509(nullptr, &q, static_cast<long>(cert->cbCertEncoded)));
    x = parsed.get();
    if (!x) return fail_with_cert(CRYPT_E_ASN1_CORRUPT);
  }

  // The content through the digests of the message.
  BIO* source = nullptr;
  if (content) {
    source = BIO_new_mem_buf(content->empty() ? "" : reinterpret_cast<const char*>(content->data()),
                             static_cast<int>(content->size()));
    if (!source) return fail_with_cert(ERROR_NOT_ENOUGH_MEMORY);
  }
  BioPtr chain(PKCS7_dataInit(p7.get(), source));
  if (!chain) {
    BIO_free(source);
    return fail_with_cert(ERROR_NOT_ENOUGH_MEMORY);
  }
  char buf[4096];
  while (BIO_read(chain.get(), buf, sizeof buf) > 0) {
  }
  if (PKCS7_signatureVerify(chain.get(), p7.get(), si, x) <= 0) return fail_with_cert(signature_error());

  if (decoded_size) {
    // The content inside the message, by the size protocol.
    const DWORD n = inner ? static_cast<DWORD>(inner->length) : 0;
    const DWORD room = *decoded_size;
    *decoded_size = n;
    if (decoded) {
      if (room < n) return fail_with_cert(ERROR_MORE_DATA);
      if (n) std::memcpy(decoded, inner->data, n);
    }
  }
  ERR_clear_error();
  if (signer_cert) *signer_cert = cert;
  else CertFreeCertificateContext(cert);
  return TRUE;
}

}  // namespace

BOOL CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                 const BYTE* pbSignedBlob, DWORD cbSignedBlob, BYTE* pbDecoded, DWORD* pcbDecoded,
                                 PCCERT_CONTEXT* ppSignerCert) {
  try {
    return verify_signer(pVerifyPara, dwSignerIndex, pbSignedBlob, cbSignedBlob, nullptr, pbDecoded, pcbDecoded,
                         ppSignerCert);
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL CryptVerifyDetachedMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                         const BYTE* pbDetachedSignBlob, DWORD cbDetachedSignBlob,
                                         DWORD cToBeSigned, const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[],
                                         PCCERT_CONTEXT* ppSignerCert) {
  if (ppSignerCert) *ppSignerCert = nullptr;
  try {
    if (cToBeSigned && (!rgpbToBeSigned || !rgcbToBeSigned)) return fail(static_cast<DWORD>(E_INVALIDARG));
    Bytes content;
    for (DWORD i = 0; i < cToBeSigned; ++i) {
      if (rgcbToBeSigned[i] == 0) continue;
      if (!rgpbToBeSigned[i]) return fail(static_cast<DWORD>(E_INVALIDARG));
      if (rgcbToBeSigned[i] > static_cast<std::size_t>(INT_MAX) - content.size()) return fail(CRYPT_E_ASN1_LARGE);
      content.insert(content.end(), rgpbToBeSigned[i], rgpbToBeSigned[i] + rgcbToBeSigned[i]);
    }
    return verify_signer(pVerifyPara, dwSignerIndex, pbDetachedSignBlob, cbDetachedSignBlob, &content, nullptr,
                         nullptr, ppSignerCert);
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}
