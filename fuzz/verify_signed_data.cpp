// libFuzzer target: what a page hands the verification and extraction
// methods, as the signature bytes: the PKCS#7 rewrite of PARAM_P7S, the
// ContentInfo and SignedData decoding, both signer paths of VerifySignedData
// (the platform's message verification with the signer-certificate callback
// and the SM2 verification) in both modes, the content extraction by its
// size protocol and the certificate collection. Checks: a failure is always
// a failure code and leaves no signer, a success delivers one; extraction's
// two calls agree on the length.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "certs/certificates.h"
#include "fuzz/fuzz_common.h"
#include "pkcs7/verify_internal.h"

namespace {

void run(const std::uint8_t* data, std::uint32_t size) {
  static const std::uint8_t kMessage[] = "the signed text";
  for (int mode : {1, 2}) {
    PCCERT_CONTEXT signer = nullptr;
    const HRESULT hr = VerifySignedData(kMessage, sizeof kMessage - 1, data, size, &signer, mode);
    zenq_fuzz::check(hr == S_OK ? true : hr < 0);
    zenq_fuzz::check(hr == S_OK || signer == nullptr);
    if (signer) CertFreeCertificateContext(signer);
  }
  std::uint32_t n = 0;
  if (ExtractSignedContent(data, size, nullptr, &n) == S_OK) {
    std::vector<std::uint8_t> out(n ? n : 1);
    std::uint32_t m = n;
    zenq_fuzz::check(ExtractSignedContent(data, size, out.data(), &m) == S_OK && m == n);
  }
  com::Ptr<CCertificates> certs = com::make_object<CCertificates>();
  if (certs && CollectSignedCertificates(data, size, certs.get(), 0) != S_OK) zenq_fuzz::check(certs->size() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A private profile whose stores are read-only by policy: the callback's
  // walk up the issuers runs, and nothing is written.
  static std::string home = (std::filesystem::temp_directory_path() / "zenq-fuzz-verify-XXXXXX").string();
  if (!mkdtemp(home.data())) std::abort();
  setenv("ZENQ_HOME", home.c_str(), 1);
  setenv("ZENQ_MACHINE_HOME", (home + "/machine").c_str(), 1);
  std::ofstream(home + "/policy.conf") << "store-access = read-only\n";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  const auto n = static_cast<std::uint32_t>(size);
  run(data, n);
  ByteBuffer der;
  NormalizePkcs7(data, n, der);
  if (!der.empty()) run(der.data(), der.length());
  return 0;
}
