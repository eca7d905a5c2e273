// Decoding and decryption of received enveloped data.
//
// Once a recipient's key has been tried, every way of failing (the provider
// refusing the encrypted key, a session key of the wrong length, a bad IV, bad
// padding) ends the same way for the caller, so that a page cannot tell the
// steps apart and use them as an oracle against the user's key.
#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <new>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "certs/provider_name.h"
#include "encoding/text.h"
#include "pkcs7/enveloped_data.h"
#include "platform/bstr.h"
#include "platform/crypt/certs.h"
#include "platform/crypt/key_prov.h"
#include "platform/crypt/owners.h"
#include "platform/csp/handles.h"
#include "sm/provider.h"
#include "sm/sm2.h"
#include "sm/sm4.h"

namespace {

using ContextPtr = zenq::crypt::CertContextPtr;
using StorePtr = zenq::crypt::StoreHandle;

// The thread's last error, never 0 for a failed step.
DWORD last_error() {
  const DWORD e = GetLastError();
  return e ? e : 1;
}

X509Ptr parse_certificate(PCCERT_CONTEXT cert) {
  if (!cert || !cert->pbCertEncoded || cert->cbCertEncoded == 0) return nullptr;
  const unsigned char* p = cert->pbCertEncoded;
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(cert->cbCertEncoded)));
  if (!x) ERR_clear_error();
  return x;
}

// The record names the certificate: same issuer (the library's name
// comparison) and same serial number.
bool names_certificate(const PKCS7_RECIP_INFO* ri, const X509* cert) {
  const PKCS7_ISSUER_AND_SERIAL* ias = ri->issuer_and_serial;
  return ias && ias->issuer && ias->serial && X509_NAME_cmp(ias->issuer, X509_get_issuer_name(cert)) == 0 &&
         ASN1_INTEGER_cmp(ias->serial, X509_get0_serialNumber(cert)) == 0;
}

// One record tried with one certificate's key: true when the key it gives
// decrypts the content. When the provider refuses the encrypted key, or it
// gives a key whose length does not fit the cipher, the content is decrypted
// all the same with a random key of the right length and the result thrown
// away: every failure then costs what a wrong key costs, so that the time a
// call takes does not tell a page whether the key block was well formed
// (which would be the same oracle as a distinct result code).
bool try_record(PCCERT_CONTEXT cert, const PKCS7* envelope, const PKCS7_RECIP_INFO* ri, ByteBuffer& plain) {
  const ContentCipher cipher = envelope_cipher(envelope);
  SecretBytes key;
  const bool unwrapped =
      ri->enc_key && ri->enc_key->length > 0 &&
      recover_session_key(cert, ri->enc_key->data, static_cast<std::size_t>(ri->enc_key->length), key) == 0 &&
      cipher.accepts_key(key.size());
  if (unwrapped) return decrypt_content(envelope, key.data(), key.size(), plain);
  key.resize(cipher.key_len);
  if (!key.size() || !random_bytes(key.data(), key.size())) return false;
  ByteBuffer discarded;
  decrypt_content(envelope, key.data(), key.size(), discarded);
  if (discarded.length()) OPENSSL_cleanse(discarded.data(), discarded.length());
  return false;
}

}  // namespace

EnvelopeDecode decode_envelope(const std::uint8_t* bytes, std::size_t len, Pkcs7Ptr& out) {
  if (!bytes || len == 0 || len > static_cast<std::size_t>(LONG_MAX)) return EnvelopeDecode::not_pkcs7;
  const unsigned char* p = bytes;
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(len)));
  if (!p7) {
    ERR_clear_error();
    return EnvelopeDecode::not_pkcs7;
  }
  if (!PKCS7_type_is_enveloped(p7.get())) return EnvelopeDecode::not_enveloped;
  // The content is optional in a ContentInfo; an envelope without one, or
  // without its content-encryption algorithm, is malformed.
  const PKCS7_ENVELOPE* env = p7->d.enveloped;
  if (!env || !env->recipientinfo || !env->enc_data || !env->enc_data->algorithm ||
      !env->enc_data->algorithm->algorithm)
    return EnvelopeDecode::not_pkcs7;
  out = std::move(p7);
  return EnvelopeDecode::ok;
}

ContentCipher envelope_cipher(const PKCS7* envelope) {
  return CipherForNid(NidForObject(envelope->d.enveloped->enc_data->algorithm->algorithm));
}

std::vector<PKCS7_RECIP_INFO*> envelope_recipients(const PKCS7* envelope) {
  std::vector<PKCS7_RECIP_INFO*> out;
  const STACK_OF(PKCS7_RECIP_INFO)* stack = envelope->d.enveloped->recipientinfo;
  const int n = sk_PKCS7_RECIP_INFO_num(stack);
  for (int i = 0; i < n; ++i) out.push_back(sk_PKCS7_RECIP_INFO_value(stack, i));
  return out;
}

bool decrypt_content(const PKCS7* envelope, const std::uint8_t* key, std::size_t key_len, ByteBuffer& plain) {
  try {
    const PKCS7_ENC_CONTENT* ec = envelope->d.enveloped->enc_data;
    const ContentCipher cipher = envelope_cipher(envelope);
    if (!cipher.evp || !cipher.accepts_key(key_len)) return false;
    // The IV: exactly the cipher's block size, from an OCTET STRING (a
    // shorter one would have the cipher read past its end). Ciphers without
    // an IV ignore the parameter.
    const unsigned char* iv = nullptr;
    if (cipher.iv_len) {
      const ASN1_TYPE* param = ec->algorithm->parameter;
      if (!param || param->type != V_ASN1_OCTET_STRING || !param->value.octet_string ||
          static_cast<std::size_t>(param->value.octet_string->length) != cipher.iv_len)
        return false;
      iv = param->value.octet_string->data;
    }
    const std::uint8_t* in = ec->enc_data ? ec->enc_data->data : nullptr;
    const std::size_t n = ec->enc_data ? static_cast<std::size_t>(ec->enc_data->length) : 0;
    const std::size_t block = static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher.evp));
    if (n > std::numeric_limits<std::uint32_t>::max() - block) return false;

    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || !init_cipher(ctx.get(), cipher, key, key_len, iv, 0)) return false;
    ByteBuffer out;
    out.allocate(static_cast<std::uint32_t>(n + block));
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    std::size_t done = 0, written = 0;
    bool ok = true;
    while (ok && done < n) {
      const std::size_t step = std::min(kChunk, n - done);
      int w = 0;
      ok = EVP_DecryptUpdate(ctx.get(), out.data() + written, &w, in + done, static_cast<int>(step)) == 1;
      done += step;
      written += static_cast<std::size_t>(w);
    }
    int w = 0;
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &w) == 1;
    if (!ok) {
      OPENSSL_cleanse(out.data(), out.length());
      ERR_clear_error();
      return false;
    }
    written += static_cast<std::size_t>(w);
    out.resize(static_cast<std::uint32_t>(written));
    plain = std::move(out);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

DWORD recover_session_key(PCCERT_CONTEXT cert, const std::uint8_t* encrypted_key, std::size_t len,
                          SecretBytes& key) {
  if (!cert) return 1;
  if (!encrypted_key || len == 0 || len > std::numeric_limits<std::uint32_t>::max()) return NTE_BAD_DATA;
  zenq::crypt::KeyProvProperty property;
  if (!property.read(cert)) return last_error();
  if (!property.complete()) return NTE_BAD_KEYSET;
  const CRYPT_KEY_PROV_INFO* info = &property.get();

  // SM2 keys go through the provider object of the provider's name.
  ProviderPtr provider;
  DWORD flags = 0;
  if (is_sm2_public_key_der(cert->pbCertEncoded, cert->cbCertEncoded)) {
    NarrowString narrow;
    if (!provider_name_ansi(info->pwszProvName, narrow)) return NTE_NO_MEMORY;
    provider.reset(CreateProvider(narrow.data()));
    if (!provider) return NTE_NO_MEMORY;
    flags = provider->MapAcquireFlags(0);
  }

  zenq::csp::ContextHandle context;
  zenq::csp::KeyHandle user_key;
  if (!zenq::csp::open_key_container(*info, flags, context)) return last_error();
  if (!CryptGetUserKey(context.get(), info->dwKeySpec, user_key.out())) return last_error();

  // The ciphertext as the provider takes it.
  if (provider) {
    std::uint32_t need = 0;
    provider->ConvertCipher(encrypted_key, static_cast<std::uint32_t>(len), nullptr, &need);
    if (need == 0) return NTE_BAD_DATA;
    key.resize(need);
    if (provider->ConvertCipher(encrypted_key, static_cast<std::uint32_t>(len), key.data(), &need) != 0 ||
        need != key.size())
      return NTE_BAD_DATA;
  } else {
    // RSA providers take the block least significant byte first.
    key.resize(len);
    std::memcpy(key.data(), encrypted_key, len);
    reverse_bytes(key.data(), key.size());
  }
  DWORD n = static_cast<DWORD>(key.size());
  if (!CryptDecrypt(user_key.get(), 0, TRUE, 0, key.data(), &n)) {
    const DWORD e = last_error();
    key.resize(0);
    return e;
  }
  key.resize(n);
  return 0;
}

EnvelopeOpen open_with_certificate(PCCERT_CONTEXT cert, const ByteBuffer& bytes, ByteBuffer& plain) {
  Pkcs7Ptr envelope;
  switch (decode_envelope(bytes.data(), bytes.length(), envelope)) {
    case EnvelopeDecode::not_pkcs7: return EnvelopeOpen::not_pkcs7;
    case EnvelopeDecode::not_enveloped: return EnvelopeOpen::not_enveloped;
    case EnvelopeDecode::ok: break;
  }
  // The certificate's own records first (so that its key is not spent on
  // other people's records first), then every other one: an envelope made
  // for another certificate of the same key still opens.
  std::vector<PKCS7_RECIP_INFO*> records = envelope_recipients(envelope.get());
  if (X509Ptr x = parse_certificate(cert))
    std::stable_partition(records.begin(), records.end(),
                          [&](const PKCS7_RECIP_INFO* ri) { return names_certificate(ri, x.get()); });
  for (const PKCS7_RECIP_INFO* ri : records)
    if (try_record(cert, envelope.get(), ri, plain)) return EnvelopeOpen::ok;
  return EnvelopeOpen::failed;
}

EnvelopeOpen open_with_store(const ByteBuffer& bytes, ByteBuffer& plain, PCCERT_CONTEXT* used) {
  if (used) *used = nullptr;
  Pkcs7Ptr envelope;
  switch (decode_envelope(bytes.data(), bytes.length(), envelope)) {
    case EnvelopeDecode::not_pkcs7: return EnvelopeOpen::not_pkcs7;
    case EnvelopeDecode::not_enveloped: return EnvelopeOpen::not_enveloped;
    case EnvelopeDecode::ok: break;
  }
  // The personal store's certificates in store order, each parsed once
  // (one that does not parse names no record).
  struct Entry {
    ContextPtr context;
    X509Ptr x509;
  };
  std::vector<Entry> entries;
  {
    StorePtr store(CertOpenSystemStoreW(0, u"MY"));
    if (store) {
      for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store.get(), nullptr); c;
           c = CertEnumCertificatesInStore(store.get(), c)) {
        if (X509Ptr x = parse_certificate(c))
          entries.push_back({ContextPtr(CertDuplicateCertificateContext(c)), std::move(x)});
      }
    }
  }
  bool found = false;
  for (const PKCS7_RECIP_INFO* ri : envelope_recipients(envelope.get())) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return names_certificate(ri, e.x509.get()); });
    if (it == entries.end()) continue;
    found = true;
    if (used) {
      if (*used) CertFreeCertificateContext(*used);
      *used = CertDuplicateCertificateContext(it->context.get());
    }
    if (try_record(it->context.get(), envelope.get(), ri, plain)) return EnvelopeOpen::ok;
  }
  return found ? EnvelopeOpen::failed : EnvelopeOpen::no_recipient;
}
