// SignMessage as a page calls it (IDispatch::GetIDsOfNames by name, then
// Invoke), against the same signature made through the platform calls it
// makes alone (the key-use log's entry written before the key is used and
// completed after, acquire the container, hash, sign, release) and against
// OpenSSL's raw EVP signature, for RSA-2048 and for SM2 through the maker's
// provider, in one run on a private profile. Each round calls the three
// sides once, one after the other; the figures are medians over the rounds.
// The report ends with the method's own overhead (its decoding, prompt
// condition, DER, encoding and dispatch: the median excess of the method
// over the platform work within a round) as a percentage of the platform
// work (target: at most 10%), the key-use log's two commits alone (and the
// overhead with them counted as the method's own), and the end-to-end ratio
// to OpenSSL.
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "certs/certificate.h"
#include "pkcs7/signed_data_builder.h"
#include "platform/com/dispatch.h"
#include "platform/com/guid.h"
#include "platform/crypt/certs.h"
#include "platform/csp/csp.h"
#include "platform/csp/key_blobs.h"
#include "platform/hex.h"
#include "platform/keylog/keylog.h"
#include "sm/sm2.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

double slice(const std::function<void()>& f, int reps) {
  const auto t0 = Clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / reps;
}

struct Result {
  double method_ns, platform_ns, openssl_ns;  // medians
  double excess_ns;                           // median of the method's time less the platform's, per round
  double raw_sign_ns = 0;                     // median of OpenSSL's EVP_PKEY_sign on the digest
  double log_ns = 0;                          // median of the key-use log's entry, written and completed
};

// SM2: the provider's signature with its context kept open against
// OpenSSL's EVP_PKEY_sign on the same digest (medians, paired rounds).
struct KeptResult {
  double provider_ns, openssl_ns;
};
std::map<std::string, KeptResult>& kept_results() {
  static std::map<std::string, KeptResult> r;
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}
std::map<std::string, Result>& results() {
  static std::map<std::string, Result> r;
  return r;
}

bench_util::TempProfile& profile() {
  static bench_util::TempProfile p("sign");
  return p;
}

struct Signer {
  EVP_PKEY* key = nullptr;
  const char16_t* provider = nullptr;
  const char16_t* container = nullptr;
  bool sm2 = false;
  PCCERT_CONTEXT context = nullptr;
  com::Ptr<CCertificate> object;
  Bytes z;  // SM2: Z of the key with the default identity
};

EVP_PKEY* sm2_key() {
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  if (c && EVP_PKEY_keygen_init(c) > 0) EVP_PKEY_generate(c, &k);
  EVP_PKEY_CTX_free(c);
  return k;
}

// The key in its container, a certificate for it (issued by an RSA key of
// the run) with the key-provider property, and a certificate object. Each
// job takes a container of its own.
Signer make_signer(bool sm2, const char16_t* container = nullptr) {
  profile();
  static EVP_PKEY* issuer = EVP_RSA_gen(2048);
  Signer s;
  s.sm2 = sm2;
  s.key = sm2 ? sm2_key() : EVP_RSA_gen(2048);
  s.provider = sm2 ? u"Velmocorp Cryptographic Service Provider v1.0.0" : u"Microsoft Enhanced Cryptographic Provider v1.0";
  s.container = container ? container : sm2 ? u"bench-sm2" : u"bench-rsa";
  const auto blob = sm2 ? zenq::csp::sm2_private_blob(s.key, CALG_SM2_SIGN, CALG_SM2_SIGN)
                        : zenq::csp::rsa_private_blob(s.key, CALG_RSA_SIGN);
  bench_util::import_key(s.container, s.provider, blob);
  const std::vector<BYTE> der = bench_util::certificate_der(s.key, issuer, sm2 ? 2 : 1);
  s.context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), DWORD(der.size()));
  bench_util::set_key_container(s.context, s.container, s.provider, AT_SIGNATURE);
  s.object = com::make_object<CCertificate>();
  s.object->SetContext(s.context);
  if (sm2) {
    Sm2CurvePtr curve(sm2_curve_new());
    EcPointPtr point(sm2_public_key_from_cert_der(curve.get(), s.context->pbCertEncoded, s.context->cbCertEncoded));
    s.z.resize(32);
    sm2_compute_z(curve.get(), kSm2DefaultId, kSm2DefaultIdLength, point.get(), s.z.data());
  }
  return s;
}

// A login challenge of the usual size, as a page passes it.
const std::u16string kMessage = u"LOGIN 2026-12-24T21:00:00Z nonce=6f1c2d9a7b3e4f5061728394a5b6c7d8 user=alice@example.cn";

void job(benchmark::State& state, const char* name, bool sm2) {
  Signer s = make_signer(sm2);
  BSTR msg = SysAllocStringLen(kMessage.data(), ULONG(kMessage.size()));
  Bytes ansi(kMessage.begin(), kMessage.end());  // ASCII: the ANSI bytes are the units

  // As a page calls it: the member by name, then Invoke(msg, OUTPUT_BASE64).
  com::Ptr<IDispatch> disp = s.object.query<IDispatch>();
  auto method = [&] {
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"SignMessage")};
    DISPID id = 0;
    disp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_I4;
    args[0].lVal = 4;
    args[1].vt = VT_BSTR;
    args[1].bstrVal = msg;
    DISPPARAMS params{args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    if (disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr) != S_OK)
      std::abort();
    benchmark::DoNotOptimize(result.bstrVal);
    VariantClear(&result);
  };

  // The key-use log's entry of the call, as the method writes it: before the
  // key is used, then completed with the result.
  zenq::keylog::Entry entry;
  entry.operation = "sign";
  entry.method = "SignMessage";
  {
    BYTE sha1[20];
    DWORD n = sizeof sha1;
    if (!CertGetCertificateContextProperty(s.context, CERT_SHA1_HASH_PROP_ID, sha1, &n)) std::abort();
    entry.thumbprint = zenq::hex::encode(sha1, n, true);
    entry.subject = "C=CN, CN=bench";
  }
  auto log = [&](bool before) {
    zenq::keylog::Entry e = entry;
    if (before) {
      e.time.clear();
      if (zenq::keylog::Append(e) != ERROR_SUCCESS) std::abort();
      entry.id = e.id;
    } else {
      e.result = 0;
      if (zenq::keylog::Complete(e) != ERROR_SUCCESS) std::abort();
    }
  };

  // The platform calls alone, as the method makes them (the log's entry,
  // the key-provider property read, the container, the hash, the
  // signature's size query and the signature, the entry completed), on the
  // bytes the method hashes.
  Bytes hashed = sm2 ? s.z : Bytes();
  hashed.insert(hashed.end(), ansi.begin(), ansi.end());
  Bytes sig(512);
  std::vector<std::uint64_t> prop(256);
  auto platform = [&] {
    log(true);
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(s.context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) ||
        size > prop.size() * 8 ||
        !CertGetCertificateContextProperty(s.context, CERT_KEY_PROV_INFO_PROP_ID, prop.data(), &size))
      std::abort();
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(prop.data());
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    DWORD n = 0;
    if (!CryptAcquireContextW(&prov, info->pwszContainerName, info->pwszProvName, info->dwProvType, 0) ||
        !CryptCreateHash(prov, sm2 ? CALG_SM3 : CALG_SHA1, 0, 0, &hash) ||
        !CryptHashData(hash, hashed.data(), DWORD(hashed.size()), 0) ||
        !CryptSignHashW(hash, info->dwKeySpec, nullptr, 0, nullptr, &n) || n > sig.size() ||
        !CryptSignHashW(hash, info->dwKeySpec, nullptr, 0, sig.data(), &n))
      std::abort();
    CryptDestroyHash(hash);
    CryptReleaseContext(prov, 0);
    benchmark::DoNotOptimize(sig.data());
    log(false);
  };
  // The log's part alone.
  auto log_only = [&] {
    log(true);
    log(false);
  };

  // OpenSSL's raw signature of the message.
  auto openssl = [&] {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    if (sm2) {
      pctx = EVP_PKEY_CTX_new(s.key, nullptr);
      EVP_PKEY_CTX_set1_id(pctx, kSm2DefaultId, kSm2DefaultIdLength);
      EVP_MD_CTX_set_pkey_ctx(md, pctx);
    }
    std::size_t n = sig.size();
    if (EVP_DigestSignInit(md, nullptr, sm2 ? EVP_sm3() : EVP_sha1(), nullptr, s.key) != 1 ||
        EVP_DigestSign(md, sig.data(), &n, ansi.data(), ansi.size()) != 1)
      std::abort();
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    benchmark::DoNotOptimize(sig.data());
  };

  // OpenSSL's EVP_PKEY_sign of the digest alone, on a context made once:
  // what the library's own signature costs with nothing around it.
  Bytes digest(32);
  {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned n = 0;
    EVP_DigestInit(md, sm2 ? EVP_sm3() : EVP_sha1());
    EVP_DigestUpdate(md, hashed.data(), hashed.size());
    EVP_DigestFinal(md, digest.data(), &n);
    digest.resize(n);
    EVP_MD_CTX_free(md);
  }
  EVP_PKEY_CTX* raw_ctx = EVP_PKEY_CTX_new(s.key, nullptr);
  if (!raw_ctx || EVP_PKEY_sign_init(raw_ctx) != 1) std::abort();
  if (!sm2 && EVP_PKEY_CTX_set_signature_md(raw_ctx, EVP_sha1()) != 1) std::abort();
  auto raw_sign = [&] {
    std::size_t n = sig.size();
    if (EVP_PKEY_sign(raw_ctx, sig.data(), &n, digest.data(), digest.size()) != 1) std::abort();
    benchmark::DoNotOptimize(sig.data());
  };

  // Paired rounds: one call of each side after the other, so that the
  // method's excess over the platform work is taken within a round, where
  // the machine's load is the same for both; the two go first in turn, so
  // that neither always finds the caches warmed by the other.
  std::vector<double> method_ns, platform_ns, openssl_ns, excess_ns, raw_ns, log_ns;
  bool method_first = true;
  for (auto _ : state) {
    double m = 0, p = 0;
    if (method_first) {
      m = slice(method, 1);
      p = slice(platform, 1);
    } else {
      p = slice(platform, 1);
      m = slice(method, 1);
    }
    method_first = !method_first;
    const double o = slice(openssl, 1);
    raw_ns.push_back(slice(raw_sign, 1));
    log_ns.push_back(slice(log_only, 1));
    method_ns.push_back(m);
    platform_ns.push_back(p);
    openssl_ns.push_back(o);
    excess_ns.push_back(m - p);
  }
  Result best{median(method_ns), median(platform_ns), median(openssl_ns), median(excess_ns), median(raw_ns),
              median(log_ns)};
  EVP_PKEY_CTX_free(raw_ctx);
  state.counters["method_us"] = best.method_ns / 1e3;
  state.counters["platform_us"] = best.platform_ns / 1e3;
  state.counters["openssl_us"] = best.openssl_ns / 1e3;
  state.counters["excess_us"] = best.excess_ns / 1e3;
  state.counters["log_us"] = best.log_ns / 1e3;
  results()[name] = best;
  SysFreeString(msg);
  s.object.reset();
  CertFreeCertificateContext(s.context);
  EVP_PKEY_free(s.key);
}

// The maker's SM2 provider with its context kept open, as a caller that
// signs many digests does (hash handle, the digest set, the signature, the
// handle gone), against OpenSSL's EVP_PKEY_sign on a context made once.
void BM_sm2_context_kept(benchmark::State& state) {
  Signer s = make_signer(true, u"bench-sm2-kept");
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(&prov, s.container, s.provider, PROV_RSA_FULL, 0)) std::abort();
  Bytes digest(32);
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<unsigned char>(i * 7 + 1);
  Bytes sig(128);
  auto provider = [&] {
    HCRYPTHASH hash = 0;
    DWORD n = DWORD(sig.size());
    if (!CryptCreateHash(prov, CALG_SM3, 0, 0, &hash) || !CryptSetHashParam(hash, HP_HASHVAL, digest.data(), 0) ||
        !CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &n))
      std::abort();
    CryptDestroyHash(hash);
    benchmark::DoNotOptimize(sig.data());
  };
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(s.key, nullptr);
  if (!ctx || EVP_PKEY_sign_init(ctx) != 1) std::abort();
  auto openssl = [&] {
    std::size_t n = sig.size();
    if (EVP_PKEY_sign(ctx, sig.data(), &n, digest.data(), digest.size()) != 1) std::abort();
    benchmark::DoNotOptimize(sig.data());
  };
  std::vector<double> ours, theirs;
  bool ours_first = true;
  for (auto _ : state) {
    if (ours_first) {
      ours.push_back(slice(provider, 1));
      theirs.push_back(slice(openssl, 1));
    } else {
      theirs.push_back(slice(openssl, 1));
      ours.push_back(slice(provider, 1));
    }
    ours_first = !ours_first;
  }
  KeptResult r{median(ours), median(theirs)};
  state.counters["provider_us"] = r.provider_ns / 1e3;
  state.counters["openssl_us"] = r.openssl_ns / 1e3;
  kept_results()["SM2_maker_context_kept"] = r;
  EVP_PKEY_CTX_free(ctx);
  CryptReleaseContext(prov, 0);
  s.object.reset();
  CertFreeCertificateContext(s.context);
  EVP_PKEY_free(s.key);
}

void BM_rsa(benchmark::State& s) { job(s, "SignMessage_RSA2048", false); }
void BM_sm2(benchmark::State& s) { job(s, "SignMessage_SM2_maker", true); }

BENCHMARK(BM_rsa)->Name("sign/SignMessage_RSA2048")->Iterations(300)->UseRealTime();
BENCHMARK(BM_sm2)->Name("sign/SignMessage_SM2_maker")->Iterations(300)->UseRealTime();
BENCHMARK(BM_sm2_context_kept)->Name("sign/SM2_maker_context_kept")->Iterations(600)->UseRealTime();

class Report : public benchmark::ConsoleReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto& out = GetOutputStream();
    char line[200];
    out << "\nSignMessage through dispatch against the platform calls alone and OpenSSL's raw EVP sign\n";
    std::snprintf(line, sizeof line, "  %-24s %10s %10s %10s %10s %s  %10s %10s\n", "job", "method us", "platform",
                  "openssl", "overhead", "(target <= 10%)", "openssl/method", "log us");
    out << line;
    for (const auto& [name, r] : results()) {
      const double overhead = r.excess_ns / r.platform_ns * 100;
      std::snprintf(line, sizeof line, "  %-24s %10.1f %10.1f %10.1f %9.1f%% %-15s  %10.2f %10.1f\n", name.c_str(),
                    r.method_ns / 1e3, r.platform_ns / 1e3, r.openssl_ns / 1e3, overhead,
                    overhead <= 10 ? "met" : "NOT MET", r.openssl_ns / r.method_ns, r.log_ns / 1e3);
      out << line;
    }
    out << "  (platform: the calls the method makes, the key-use log's two commits included; log us: those alone)\n";
    for (const auto& [name, r] : results()) {
      std::snprintf(line, sizeof line, "  %-24s overhead with the log counted as the method's own: %.1f%%\n",
                    name.c_str(), (r.excess_ns + r.log_ns) / (r.platform_ns - r.log_ns) * 100);
      out << line;
    }
    out << "\nAgainst OpenSSL's EVP_PKEY_sign on the digest alone (ratio of medians, above 1: zenq faster)\n";
    for (const auto& [name, r] : results())
      bench_util::put_ratio(out, (name + " (whole method)").c_str(), 40, r.raw_sign_ns / r.method_ns,
                            name.find("SM2") != std::string::npos ? 0.5 : 0);
    for (const auto& [name, r] : kept_results())
      bench_util::put_ratio(out, name.c_str(), 40, r.openssl_ns / r.provider_ns, 0.9);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Report reporter;
  return bench_util::run(argc, argv, reporter);
}
