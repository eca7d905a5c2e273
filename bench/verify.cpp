// VerifySignature as a page calls it (IDispatch::Invoke by name, base64 in,
// a certificate object out) next to the same verification through the
// platform's and the system's calls alone, and next to OpenSSL's raw verify
// of the signature value, for an RSA/SHA-1 SignedData and an SM2/SM3 one.
// The report ends with the method's own overhead (decoding, DER, dispatch)
// as a share of the direct calls (target at most 10%), and the end-to-end
// ratio against OpenSSL.
#include <benchmark/benchmark.h>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "asn1/decode.h"
#include "bench/bench_util.h"
#include "control/zenq_control.h"
#include "encoding/codec.h"
#include "platform/crypt/certs.h"
#include "platform/crypt/msg.h"
#include "sm/sm2.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kDefaultId[] = "1234567812345678";

template <class T, class F>
Bytes der(T* obj, F i2d) {
  unsigned char* p = nullptr;
  const int n = i2d(obj, &p);
  Bytes b(p, p + (n > 0 ? n : 0));
  OPENSSL_free(p);
  return b;
}

EVP_PKEY* make_key(const char* kind) {
  if (std::strcmp(kind, "rsa") == 0) return EVP_RSA_gen(2048);
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY_keygen_init(c);
  EVP_PKEY_generate(c, &k);
  EVP_PKEY_CTX_free(c);
  return k;
}

X509* self_signed(EVP_PKEY* key, const char* cn, const char* md) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 0x1234);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_get_digestbyname(md));
  return x;
}

// One signature under test: the SignedData, the message, and what the
// direct and raw paths need.
struct Case {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string message = std::string(256, 'm');
  Bytes signed_data;  // attached, no attributes, as the system's builder writes it
  Bytes value;        // the signature value (RSA: PKCS#1; SM2: DER r, s)
  PageString message_page, signature_page;
  bool sm2 = false;
};

Case g_rsa, g_sm2;
com::Ptr<CVelmoZenq> g_control;
DISPID g_verify_id = DISPID_UNKNOWN;

PageString page_of(const std::string& s) {
  std::u16string w(s.begin(), s.end());
  return PageString(SysAllocStringLen(w.data(), static_cast<ULONG>(w.size())));
}

// The decoded SignedData of a ContentInfo, for rewriting.
struct Decoded {
  std::vector<std::max_align_t> ci, sd;
  SignedInfo* info = nullptr;
  explicit Decoded(const Bytes& content_info) {
    DWORD n = 0;
    CryptDecodeObjectEx(kEncoding, PKCS_CONTENT_INFO, content_info.data(), static_cast<DWORD>(content_info.size()), 0,
                        nullptr, nullptr, &n);
    ci.resize(n / sizeof(std::max_align_t) + 1);
    CryptDecodeObjectEx(kEncoding, PKCS_CONTENT_INFO, content_info.data(), static_cast<DWORD>(content_info.size()), 0,
                        nullptr, ci.data(), &n);
    const auto* c = reinterpret_cast<CRYPT_CONTENT_INFO*>(ci.data());
    DecodeSignedInfo(c->Content.pbData, c->Content.cbData, 0, nullptr, nullptr, &n);
    sd.resize(n / sizeof(std::max_align_t) + 1);
    DecodeSignedInfo(c->Content.pbData, c->Content.cbData, 0, nullptr, sd.data(), &n);
    info = reinterpret_cast<SignedInfo*>(sd.data());
  }
  Bytes encode() const {
    DWORD n = 0;
    EncodeSignedInfo(info, nullptr, &n);
    Bytes body(n);
    EncodeSignedInfo(info, body.data(), &n);
    CRYPT_CONTENT_INFO out{};
    char oid[] = "1.2.840.113549.1.7.2";
    out.pszObjId = oid;
    out.Content = {static_cast<DWORD>(body.size()), body.data()};
    DWORD k = 0;
    CryptEncodeObjectEx(kEncoding, PKCS_CONTENT_INFO, &out, 0, nullptr, nullptr, &k);
    Bytes b(k);
    CryptEncodeObjectEx(kEncoding, PKCS_CONTENT_INFO, &out, 0, nullptr, b.data(), &k);
    b.resize(k);
    return b;
  }
};

void setup() {
  // A private profile: verification may open the user's "CA" store.
  static std::string home = (std::filesystem::temp_directory_path() / "zenq-bench-verify-XXXXXX").string();
  if (mkdtemp(home.data())) {
    setenv("ZENQ_HOME", home.c_str(), 1);
    setenv("ZENQ_MACHINE_HOME", (home + "/machine").c_str(), 1);
  }
  // RSA: an attached SignedData without attributes from OpenSSL's signer.
  g_rsa.key = make_key("rsa");
  g_rsa.cert = self_signed(g_rsa.key, "Bench RSA", "SHA256");
  BIO* in = BIO_new_mem_buf(g_rsa.message.data(), static_cast<int>(g_rsa.message.size()));
  const unsigned flags = CMS_BINARY | CMS_NOATTR | CMS_PARTIAL | CMS_NOSMIMECAP;
  CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
  CMS_add1_signer(cms, g_rsa.cert, g_rsa.key, EVP_sha1(), flags);
  CMS_final(cms, in, nullptr, flags);
  BIO_free(in);
  g_rsa.signed_data = der(cms, i2d_CMS_ContentInfo);
  CMS_ContentInfo_free(cms);
  {
    Decoded d(g_rsa.signed_data);
    const CRYPT_DATA_BLOB& v = d.info->signers[0].EncryptedHash;
    g_rsa.value.assign(v.pbData, v.pbData + v.cbData);
  }

  // SM2: the same SignedData with the SM2 certificate, identifiers and an
  // OpenSSL SM2 signature with the default identity in its place.
  g_sm2.sm2 = true;
  g_sm2.key = make_key("sm2");
  g_sm2.cert = self_signed(g_sm2.key, "Bench SM2", "SM3");
  {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(g_sm2.key, nullptr);
    EVP_PKEY_CTX_set1_id(pctx, kDefaultId, 16);
    EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
    EVP_DigestSignInit(ctx, nullptr, EVP_sm3(), nullptr, g_sm2.key);
    std::size_t n = 0;
    EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(g_sm2.message.data()),
                   g_sm2.message.size());
    g_sm2.value.resize(n);
    EVP_DigestSign(ctx, g_sm2.value.data(), &n, reinterpret_cast<const unsigned char*>(g_sm2.message.data()),
                   g_sm2.message.size());
    g_sm2.value.resize(n);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_CTX_free(pctx);
  }
  {
    Decoded d(g_rsa.signed_data);
    Bytes cert = der(g_sm2.cert, i2d_X509);
    PCCERT_CONTEXT c = CertCreateCertificateContext(kEncoding, cert.data(), static_cast<DWORD>(cert.size()));
    CRYPT_DER_BLOB blob{static_cast<DWORD>(cert.size()), cert.data()};
    d.info->certs = &blob;
    CMSG_SIGNER_INFO& s = d.info->signers[0];
    s.Issuer = c->pCertInfo->Issuer;
    s.SerialNumber = c->pCertInfo->SerialNumber;
    char sm3[] = "1.2.156.10197.1.401", sm2[] = "1.2.156.10197.1.301";
    s.HashAlgorithm.pszObjId = sm3;
    s.HashEncryptionAlgorithm.pszObjId = sm2;
    s.HashAlgorithm.Parameters = {};
    s.HashEncryptionAlgorithm.Parameters = {};
    s.EncryptedHash = {static_cast<DWORD>(g_sm2.value.size()), g_sm2.value.data()};
    g_sm2.signed_data = d.encode();
    CertFreeCertificateContext(c);
  }
  for (Case* c : {&g_rsa, &g_sm2}) {
    c->message_page = page_of(c->message);
    c->signature_page = page_of(base64_encode(c->signed_data.data(), static_cast<std::uint32_t>(c->signed_data.size())).data());
  }
  g_control = com::make_object<CVelmoZenq>();
  std::u16string name = u"VerifySignature";
  LPOLESTR names[] = {name.data()};
  g_control->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &g_verify_id);
}

// The page's call: VerifySignature(msg, sign) with its default option.
bool dispatch_once(Case* c) {
  {
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[1].vt = VT_BSTR;  // msg (the last argument comes first)
    args[1].bstrVal = c->message_page.get();
    args[0].vt = VT_BSTR;  // sign
    args[0].bstrVal = c->signature_page.get();
    DISPPARAMS params{args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr = g_control->Invoke(g_verify_id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                                         nullptr, nullptr);
    const bool ok = hr == S_OK && result.vt == VT_DISPATCH;
    VariantClear(&result);
    return ok;
  }
}

void by_dispatch(benchmark::State& state, Case* c) {
  for (auto _ : state)
    if (!dispatch_once(c)) state.SkipWithError("VerifySignature failed");
}

// The same verification through the platform's and the system's calls:
// base64 decoding, then the platform's message verification (RSA) or the
// certificate context, its SM2 key and the SM2 verification (SM2).
bool direct_once(Case* c) {
  static const NarrowString b64_rsa = base64_encode(g_rsa.signed_data.data(), static_cast<std::uint32_t>(g_rsa.signed_data.size()));
  static const NarrowString b64_sm2 = base64_encode(g_sm2.signed_data.data(), static_cast<std::uint32_t>(g_sm2.signed_data.size()));
  {
    const ByteBuffer sig = base64_decode((c->sm2 ? b64_sm2 : b64_rsa).data());
    bool ok;
    if (!c->sm2) {
      CRYPT_VERIFY_MESSAGE_PARA para{};
      para.cbSize = sizeof para;
      para.dwMsgAndCertEncodingType = kEncoding;
      PCCERT_CONTEXT signer = nullptr;
      ok = CryptVerifyMessageSignature(&para, 0, sig.data(), sig.length(), nullptr, nullptr, &signer);
      CertFreeCertificateContext(signer);
    } else {
      const Bytes cert = der(c->cert, i2d_X509);
      PCCERT_CONTEXT ctx = CertCreateCertificateContext(kEncoding, cert.data(), static_cast<DWORD>(cert.size()));
      Sm2CurvePtr curve(sm2_curve_new());
      EcPointPtr point(sm2_public_key_from_cert_der(curve.get(), ctx->pbCertEncoded, ctx->cbCertEncoded));
      ok = sm2_verify_message(curve.get(), point.get(), reinterpret_cast<const std::uint8_t*>(c->message.data()),
                              c->message.size(), c->value.data(), c->value.size()) == 1;
      CertFreeCertificateContext(ctx);
    }
    return ok;
  }
}

void direct(benchmark::State& state, Case* c) {
  for (auto _ : state)
    if (!direct_once(c)) state.SkipWithError("direct verification failed");
}

// The fastest time per call of each side over alternating slices of a few
// calls each, so that both see the same load of a noisy machine.
std::pair<double, double> alternating_minimum(Case* c) {
  using Clock = std::chrono::steady_clock;
  double best[2] = {1e300, 1e300};
  for (int round = 0; round < 60; ++round) {
    for (int side = 0; side < 2; ++side) {
      const auto t0 = Clock::now();
      for (int i = 0; i < 8; ++i) side ? direct_once(c) : dispatch_once(c);
      const double t = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / 8;
      if (t < best[side]) best[side] = t;
    }
  }
  return {best[0], best[1]};
}

// OpenSSL's verification of the signature value alone, key in hand.
void openssl_raw(benchmark::State& state, Case* c) {
  EVP_PKEY* key = X509_get0_pubkey(c->cert);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    if (c->sm2) {
      pctx = EVP_PKEY_CTX_new(key, nullptr);
      EVP_PKEY_CTX_set1_id(pctx, kDefaultId, 16);
      EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
    }
    EVP_DigestVerifyInit(ctx, nullptr, c->sm2 ? EVP_sm3() : EVP_sha1(), nullptr, key);
    const int ok = EVP_DigestVerify(ctx, c->value.data(), c->value.size(),
                                    reinterpret_cast<const unsigned char*>(c->message.data()), c->message.size());
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_CTX_free(pctx);
    if (ok != 1) state.SkipWithError("OpenSSL verification failed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  setup();
  benchmark::RegisterBenchmark("verify_rsa_dispatch", by_dispatch, &g_rsa)->MinTime(0.5);
  benchmark::RegisterBenchmark("verify_rsa_direct", direct, &g_rsa)->MinTime(0.5);
  benchmark::RegisterBenchmark("verify_rsa_openssl", openssl_raw, &g_rsa)->MinTime(0.5);
  benchmark::RegisterBenchmark("verify_sm2_dispatch", by_dispatch, &g_sm2)->MinTime(0.5);
  benchmark::RegisterBenchmark("verify_sm2_direct", direct, &g_sm2)->MinTime(0.5);
  benchmark::RegisterBenchmark("verify_sm2_openssl", openssl_raw, &g_sm2)->MinTime(0.5);
  bench_util::TimesReporter reporter;
  const int rc = bench_util::run(argc, argv, reporter);
  std::cout << "\nVerifySignature overhead over the direct calls, fastest of alternating slices (target at most "
               "10%):\n";
  for (Case* c : {&g_rsa, &g_sm2}) {
    const auto [dispatch, direct] = alternating_minimum(c);
    const double overhead = (dispatch / direct - 1) * 100;
    char line[160];
    std::snprintf(line, sizeof line, "  %-4s %8.1f us  %8.1f us  %6.1f%%  %s\n", c->sm2 ? "sm2" : "rsa", dispatch / 1e3,
                  direct / 1e3, overhead, overhead <= 10 ? "met" : "NOT MET");
    std::cout << line;
  }
  std::cout << "End to end, OpenSSL's raw verify time over VerifySignature's:\n";
  for (const char* kind : {"rsa", "sm2"}) {
    const std::string base = std::string("verify_") + kind;
    if (auto r = reporter.ratio(base + "_dispatch", base + "_openssl")) bench_util::put_ratio(std::cout, kind, 4, *r);
  }
  g_control = nullptr;
  return rc;
}
