// What the benchmarks share: each benchmark's time per iteration kept for
// the ratios against OpenSSL, the ratio lines, and the run itself.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/crypt/certs.h"
#include "platform/csp/csp.h"

namespace bench_util {

// A private profile for the run (both locations in a fresh temporary
// folder, named after the benchmark), removed at the end.
class TempProfile {
 public:
  explicit TempProfile(const std::string& name) {
    std::string tmpl = "/tmp/zenq-bench-" + name + "-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data()) ? tmpl : "/tmp/zenq-bench-" + name;
    ::setenv("ZENQ_HOME", (dir_ + "/user").c_str(), 1);
    ::setenv("ZENQ_MACHINE_HOME", (dir_ + "/machine").c_str(), 1);
  }
  TempProfile(const TempProfile&) = delete;
  TempProfile& operator=(const TempProfile&) = delete;
  ~TempProfile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// The console report, keeping each benchmark's time per iteration by name:
// a single run's time, or the median of repeated runs.
class TimesReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (single || median) times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
  }

  // The time of theirs over the time of ours (above 1: ours is faster);
  // nothing when either did not run.
  std::optional<double> ratio(const std::string& ours, const std::string& theirs) const {
    auto a = times_.find(ours), b = times_.find(theirs);
    if (a == times_.end() || b == times_.end() || a->second <= 0) return std::nullopt;
    return b->second / a->second;
  }

 private:
  std::map<std::string, double> times_;
};

// "  NAME  RATIO", with the target and whether it is met when there is one.
inline void put_ratio(std::ostream& out, const char* name, int width, double ratio, double target = 0) {
  char line[160];
  if (target > 0)
    std::snprintf(line, sizeof line, "  %-*s %6.2f   target >= %.2f  %s\n", width, name, ratio, target,
                  ratio >= target ? "met" : "NOT MET");
  else
    std::snprintf(line, sizeof line, "  %-*s %6.2f\n", width, name, ratio);
  out << line;
}

// The whole run of a benchmark program through reporter.
inline int run(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// ---- the profile's keys and certificates ------------------------------------

// A private-key blob in a new container of the provider; the run stops when
// it cannot be put there.
inline void import_key(const char16_t* container, const char16_t* provider, const std::vector<BYTE>& blob) {
  HCRYPTPROV prov = 0;
  HCRYPTKEY k = 0;
  if (!CryptAcquireContextW(&prov, container, provider, PROV_RSA_FULL, CRYPT_NEWKEYSET) ||
      !CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k))
    std::abort();
  CryptDestroyKey(k);
  CryptReleaseContext(prov, 0);
}

// The DER of a certificate "CN=Bench" for key, signed by issuer (key itself
// for a self-signed one), valid from an hour ago for a day.
inline std::vector<BYTE> certificate_der(EVP_PKEY* key, EVP_PKEY* issuer, long serial) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Bench"), -1, -1, 0);
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, name);
  X509_NAME_free(name);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_sign(x, issuer, EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  X509_free(x);
  if (n <= 0) std::abort();
  std::vector<BYTE> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// Names the container as the certificate's key-provider property; the run
// stops when it cannot be set.
inline void set_key_container(PCCERT_CONTEXT cert, const char16_t* container, const char16_t* provider,
                              DWORD key_spec) {
  std::u16string c(container), p(provider);
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = c.data();
  info.pwszProvName = p.data();
  info.dwProvType = PROV_RSA_FULL;
  info.dwKeySpec = key_spec;
  if (!cert || !CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) std::abort();
}

}  // namespace bench_util
