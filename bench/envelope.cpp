// EncryptMessage and DecryptMessage of 1 MiB as a page calls them (the
// member's name through GetIDsOfNames, then IDispatch::Invoke with page
// strings: plain text in, base64 envelope out, and back), next to the bare
// cipher work over the same bytes in OpenSSL's EVP (triple DES and AES-128
// from the library, SM4 through the system's cipher record), in the same
// run. The report ends with each job's time over the cipher's time: what
// the envelope's own work (codecs, conversions, DER, key transport, copies)
// adds on top of the cipher.
//
// The recipient is an RSA-2048 certificate whose key sits in the RSA
// provider of a profile made for the run in a temporary folder.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "certs/certificate.h"
#include "certs/certificates.h"
#include "encoding/codec.h"
#include "platform/crypt/certs.h"
#include "pkcs7/enveloped_data.h"
#include "platform/csp/csp.h"
#include "platform/csp/key_blobs.h"
#include "sm/sm4.h"

namespace {

constexpr std::size_t kSize = 1 << 20;
constexpr char16_t kProvider[] = u"Microsoft Enhanced Cryptographic Provider v1.0";

// 1 MiB of printable text (a page's message goes through the ANSI code page).
const std::u16string& message() {
  static const std::u16string text = [] {
    std::mt19937 gen(7);
    std::u16string t(kSize, u' ');
    for (auto& c : t) c = static_cast<char16_t>(u' ' + gen() % 95);
    return t;
  }();
  return text;
}

const std::vector<unsigned char>& message_bytes() {
  static const std::vector<unsigned char> bytes(message().begin(), message().end());
  return bytes;
}

// The profile: a key in the RSA provider and a self-signed certificate for
// it in MY, and a certificate object and a collection holding it.
struct Recipient {
  bench_util::TempProfile profile{"envelope"};
  com::Ptr<CCertificate> certificate;
  com::Ptr<CCertificates> collection;

  Recipient() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    const std::vector<BYTE> der = bench_util::certificate_der(key, key, 1);
    bench_util::import_key(u"bench", kProvider, zenq::csp::rsa_private_blob(key, CALG_RSA_KEYX));
    HCERTSTORE my = CertOpenSystemStoreW(0, u"MY");
    PCCERT_CONTEXT added = nullptr;
    if (!my || !CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_NEW, &added))
      std::abort();
    bench_util::set_key_container(added, u"bench", kProvider, AT_KEYEXCHANGE);
    certificate = com::make_object<CCertificate>();
    certificate->SetContext(added);
    collection = com::make_object<CCertificates>();
    collection->Add(static_cast<ICertificate*>(certificate.get()));
    CertFreeCertificateContext(added);
    CertCloseStore(my, 0);
    EVP_PKEY_free(key);
  }
};

Recipient& recipient() {
  static Recipient r;
  return r;
}

// A call as a page makes it: the member's identifier by name, then Invoke
// with the arguments last first. The result is cleared by the caller.
HRESULT call(IDispatch* object, const char16_t* member, const std::u16string& text, LONG opt, VARIANT* result) {
  LPOLESTR names[] = {const_cast<LPOLESTR>(member)};
  DISPID id = 0;
  if (object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id) != S_OK) return E_FAIL;
  com::Variant args[2] = {com::Variant::from_long(opt), com::Variant::from_string(text)};
  VARIANTARG raw[2] = {*args[0].get(), *args[1].get()};
  DISPPARAMS params{raw, nullptr, 2, 0};
  return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result, nullptr, nullptr);
}

std::u16string text_of(const VARIANT& v) {
  return v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) : std::u16string();
}

// Each cipher's envelope of the message, made once.
const std::u16string& envelope_of(OPTION cipher) {
  static std::u16string envelopes[3];
  const int slot = cipher == ZENQ_CALG_3DES ? 0 : cipher == ZENQ_CALG_AES ? 1 : 2;
  if (envelopes[slot].empty()) {
    com::Variant out;
    if (call(static_cast<ICertificates*>(recipient().collection.get()), u"EncryptMessage", message(),
             OUTPUT_BASE64 | cipher, out.get()) != S_OK)
      std::abort();
    envelopes[slot] = text_of(*out);
  }
  return envelopes[slot];
}

template <OPTION Cipher>
void zenq_encrypt(benchmark::State& state) {
  IDispatch* col = static_cast<ICertificates*>(recipient().collection.get());
  for (auto _ : state) {
    com::Variant out;
    if (call(col, u"EncryptMessage", message(), OUTPUT_BASE64 | Cipher, out.get()) != S_OK) {
      state.SkipWithError("EncryptMessage failed");
      break;
    }
    benchmark::DoNotOptimize(out.get()->bstrVal);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));
}

template <OPTION Cipher>
void zenq_decrypt(benchmark::State& state) {
  IDispatch* cert = static_cast<ICertificate*>(recipient().certificate.get());
  const std::u16string& env = envelope_of(Cipher);
  for (auto _ : state) {
    com::Variant out;
    if (call(cert, u"DecryptMessage", env, INPUT_BASE64, out.get()) != S_OK ||
        SysStringLen(out.get()->bstrVal) != kSize) {
      state.SkipWithError("DecryptMessage failed");
      break;
    }
    benchmark::DoNotOptimize(out.get()->bstrVal);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));
}

// The envelope alone, bytes in and bytes out, without the page's frame
// (code-page conversions and codecs): the builder, and the decryptor with
// the certificate's key.
template <OPTION Cipher>
void zenq_build(benchmark::State& state) {
  ByteBuffer content;
  content.assign(message_bytes().data(), static_cast<std::uint32_t>(kSize));
  PCCERT_CONTEXT c = recipient().certificate->GetContext();
  const RecipientCert certs[] = {{c->pbCertEncoded, c->cbCertEncoded}};
  for (auto _ : state) {
    ByteBuffer out;
    if (build_envelope(content, certs, Cipher, out) != 0) {
      state.SkipWithError("build failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));
}

template <OPTION Cipher>
void zenq_open(benchmark::State& state) {
  ByteBuffer content, envelope;
  content.assign(message_bytes().data(), static_cast<std::uint32_t>(kSize));
  PCCERT_CONTEXT c = recipient().certificate->GetContext();
  const RecipientCert certs[] = {{c->pbCertEncoded, c->cbCertEncoded}};
  if (build_envelope(content, certs, Cipher, envelope) != 0) std::abort();
  for (auto _ : state) {
    ByteBuffer plain;
    if (open_with_certificate(c, envelope, plain) != EnvelopeOpen::ok || plain.length() != kSize) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));
}

const EVP_CIPHER* evp_cipher(OPTION cipher) {
  if (cipher == ZENQ_CALG_SM4) return GetSm4Cipher();
  return cipher == ZENQ_CALG_AES ? EVP_aes_128_cbc() : EVP_des_ede3_cbc();
}

// The same cipher over the same bytes in one pass, nothing else.
template <OPTION Cipher, int Encrypt>
void evp(benchmark::State& state) {
  const EVP_CIPHER* c = evp_cipher(Cipher);
  unsigned char key[32] = {1, 2, 3}, iv[16] = {4, 5, 6};
  std::vector<unsigned char> in = message_bytes(), out(kSize + 32), back(kSize + 32);
  int n = 0, m = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!Encrypt) {
    EVP_EncryptInit_ex(ctx, c, nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(kSize));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    in.assign(out.begin(), out.begin() + n + m);
  }
  for (auto _ : state) {
    EVP_CipherInit_ex(ctx, c, nullptr, key, iv, Encrypt);
    EVP_CipherUpdate(ctx, back.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, back.data() + n, &m);
    benchmark::DoNotOptimize(back.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));
}

BENCHMARK(evp<ZENQ_CALG_3DES, 1>)->Name("evp/encrypt_3des")->Unit(benchmark::kMillisecond);
BENCHMARK(zenq_encrypt<ZENQ_CALG_3DES>)->Name("page/encrypt_3des")->Unit(benchmark::kMillisecond);
BENCHMARK(zenq_build<ZENQ_CALG_3DES>)->Name("envelope/encrypt_3des")->Unit(benchmark::kMillisecond);
BENCHMARK(evp<ZENQ_CALG_3DES, 0>)->Name("evp/decrypt_3des")->Unit(benchmark::kMillisecond);
BENCHMARK(zenq_decrypt<ZENQ_CALG_3DES>)->Name("page/decrypt_3des")->Unit(benchmark::kMillisecond);
BENCHMARK(zenq_open<ZENQ_CALG_3DES>)->Name("envelope/decrypt_3des")->Unit(benchmark::kMillisecond);
BENCHMARK(evp<ZENQ_CALG_AES, 1>)->Name("evp/encrypt_aes")->Unit(benchmark::kMillisecond);
BENCHMARK(zenq_encrypt<ZENQ_CALG_AES>)->Name("page/encrypt_aes")->Unit(benchmark::kMillisecond);
BENCHMARK(zenq_build<ZENQ_CALG_AES>)->Name("envelope/encrypt_aes")->Unit(benchmark::kMillisecond);
BENCHMARK(evp<ZENQ_CALG_AES, 0>)->Name("evp/decrypt_aes")->Unit(benchmark::kMillisecond);
BENCHMARK(zenq_decrypt<ZENQ_CALG_AES>)->Name("page/decrypt_aes")->Unit(benchmark::kMillisecond);
BENCHMARK(zenq_open<ZENQ_CALG_AES>)->Name("envelope/decrypt_aes")->Unit(benchmark::kMillisecond);
BENCHMARK(evp<ZENQ_CALG_SM4, 1>)->Name("evp/encrypt_sm4")->Unit(benchmark::kMillisecond);
BENCHMARK(zenq_encrypt<ZENQ_CALG_SM4>)->Name("page/encrypt_sm4")->Unit(benchmark::kMillisecond);
BENCHMARK(zenq_build<ZENQ_CALG_SM4>)->Name("envelope/encrypt_sm4")->Unit(benchmark::kMillisecond);
BENCHMARK(evp<ZENQ_CALG_SM4, 0>)->Name("evp/decrypt_sm4")->Unit(benchmark::kMillisecond);
BENCHMARK(zenq_decrypt<ZENQ_CALG_SM4>)->Name("page/decrypt_sm4")->Unit(benchmark::kMillisecond);
BENCHMARK(zenq_open<ZENQ_CALG_SM4>)->Name("envelope/decrypt_sm4")->Unit(benchmark::kMillisecond);

// The console report, then each job's time over its cipher's, for the whole
// page call and for the envelope alone: 1 would be the cipher alone; below 2
// the added work costs less than the cipher.
class RatioReporter : public bench_util::TimesReporter {
 public:
  RatioReporter() : TimesReporter(OO_Tabular) {}
  void Finalize() override {
    TimesReporter::Finalize();
    auto& out = GetOutputStream();
    out << "\nTime / EVP cipher time, 1 MiB (added work < cipher work when below 2)\n"
        << "                  page call   envelope alone\n";
    for (const char* job :
         {"encrypt_3des", "decrypt_3des", "encrypt_aes", "decrypt_aes", "encrypt_sm4", "decrypt_sm4"}) {
      auto page = ratio(std::string("page/") + job, std::string("evp/") + job);
      auto alone = ratio(std::string("envelope/") + job, std::string("evp/") + job);
      if (!page || !alone) continue;
      char line[120];
      std::snprintf(line, sizeof line, "  %-14s %9.2f   %9.2f\n", job, 1 / *page, 1 / *alone);
      out << line;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  recipient();
  return bench_util::run(argc, argv, reporter);
}
