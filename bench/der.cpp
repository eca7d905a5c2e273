// The DER codec against OpenSSL on a SignedData carrying 1 MiB of content and
// ten certificates: DecodeSignedInfo (copy and no-copy mode, each with the
// size query and one allocation, as callers use it) against d2i_PKCS7, and
// EncodeSignedInfo against i2d_PKCS7. The ratios are printed after the runs.
#include <benchmark/benchmark.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "asn1/decode.h"
#include "bench/bench_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::size_t kContentBytes = 1 << 20;
constexpr int kCertificates = 10;

// Throwing rather than aborting lets main report the failed step by name and exit with 1 when the
// sample cannot be built.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// One deleter serves every Ptr because the overload is picked by pointer type. The stack overload
// frees only the stack, not its certificates, which stay owned by their own Ptr.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(PKCS7* p) const { PKCS7_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(STACK_OF(X509)* p) const { sk_X509_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Deleter>;

// Self-signed: the subject name is edited in place inside the certificate, then copied as the
// issuer. Signing comes last because the signature covers every field set before it.
Ptr<X509> make_cert(EVP_PKEY* key, int serial) {
  Ptr<X509> cert(X509_new());
  check(cert && X509_set_version(cert.get(), 2), "X509_new");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn = "Benchmark certificate " + std::to_string(serial);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Zenq"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  check(X509_sign(cert.get(), key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

// One signed message, built once: the ContentInfo for OpenSSL, the SignedData
// inside it for DecodeSignedInfo, and both decoded forms for the encoders.
struct Sample {
  Bytes content_info;
  Bytes signed_data;
  Ptr<PKCS7> p7;
  // 64-bit words keep the block aligned for the structure. Its pointers lead into signed_data,
  // which must therefore stay unchanged and live as long as the block.
  std::vector<std::uint64_t> block;  // a no-copy SignedInfo of signed_data

  Sample() {
    std::vector<Ptr<EVP_PKEY>> keys;
    std::vector<Ptr<X509>> certs;
    Ptr<STACK_OF(X509)> extra(sk_X509_new_null());
    for (int i = 0; i < kCertificates; ++i) {
      keys.emplace_back(EVP_EC_gen("P-256"));
      check(keys.back() != nullptr, "EVP_EC_gen");
      certs.push_back(make_cert(keys.back().get(), 1000 + i));
      // The first certificate is left out because PKCS7_sign adds the signer's own: 1 signer and 9
      // extras give the 10 checked below.
      if (i > 0) sk_X509_push(extra.get(), certs.back().get());
    }
    Bytes content(kContentBytes);
    // The product alone would repeat every 256 bytes; the shifted term moves the pattern on every
    // 512, so byte 0 is 0 and byte 512 is 1.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    Ptr<BIO> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // The BIO reads content in place, so the vector must outlive this call. PKCS7_BINARY keeps the
    // bytes as they are, with no line-end translation.
    p7.reset(PKCS7_sign(certs[0].get(), keys[0].get(), extra.get(), in.get(), PKCS7_BINARY));
    check(p7 != nullptr, "PKCS7_sign");
    unsigned char* der = nullptr;
    const int n = i2d_PKCS7(p7.get(), &der);
    check(n > 0, "i2d_PKCS7");
    content_info.assign(der, der + n);
    OPENSSL_free(der);

    // The SignedData is the element inside the ContentInfo's [0].
    const unsigned char* p = content_info.data();
    long len;
    int tag, cls;
    // Each call moves p past one header and leaves the body's length in len. The two wrappers are
    // entered this way, while contentType is stepped over by adding its length.
    ASN1_get_object(&p, &len, &tag, &cls, n);  // ContentInfo
    ASN1_get_object(&p, &len, &tag, &cls, n);  // contentType
    p += len;
    ASN1_get_object(&p, &len, &tag, &cls, n);  // [0]
    // The body of [0] is the whole SignedData element, its own tag and length included.
    signed_data.assign(p, p + len);

    // Re-parse so that OpenSSL's encoder works from a decoded message, as ours does.
    const unsigned char* q = content_info.data();
    p7.reset(d2i_PKCS7(nullptr, &q, n));
    check(p7 != nullptr, "d2i_PKCS7");

    // The first call, with no output block, only asks for the size; the second fills the block.
    // Both pass the same flags, so the size fits the mode.
    DWORD size = 0;
    check(DecodeSignedInfo(signed_data.data(), static_cast<DWORD>(signed_data.size()), CRYPT_DECODE_NOCOPY_FLAG,
                           nullptr, nullptr, &size),
          "DecodeSignedInfo");
    // Rounds up to whole words: 20 bytes give 3 words, or 24 bytes. An exact multiple gets one
    // spare word.
    block.resize(size / 8 + 1);
    check(DecodeSignedInfo(signed_data.data(), static_cast<DWORD>(signed_data.size()), CRYPT_DECODE_NOCOPY_FLAG,
                           nullptr, block.data(), &size),
          "DecodeSignedInfo");
    const SignedInfo* si = info();
    // The comparison is strict because the content is expected to keep its OCTET STRING header: 5
    // bytes for this length, so 1048581 against 1048576.
    check(si->cert_count == kCertificates && si->content.Content.cbData > kContentBytes, "sample layout");
  }

  const SignedInfo* info() const { return reinterpret_cast<const SignedInfo*>(block.data()); }
};

// Built on the first call and shared from then on. main makes that call before the runs, so no
// benchmark's time includes key generation or signing.
const Sample& sample() {
  static const Sample s;
  return s;
}

// The timed loop covers the size query, the allocation, the decoding and the release, so the two
// modes differ only in flags.
void decode_ours(benchmark::State& state, DWORD flags) {
  const Sample& s = sample();
  const BYTE* data = s.signed_data.data();
  const auto len = static_cast<DWORD>(s.signed_data.size());
  for (auto _ : state) {
    DWORD size = 0;
    if (!DecodeSignedInfo(data, len, flags, nullptr, nullptr, &size)) state.SkipWithError("size query failed");
    void* block = std::malloc(size);
    if (!DecodeSignedInfo(data, len, flags, nullptr, block, &size)) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(static_cast<SignedInfo*>(block)->signer_count);
    std::free(block);
  }
  // Counts the input once per iteration, although it is passed to the decoder twice.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.signed_data.size()));
}

void BM_DecodeSignedInfo_Copy(benchmark::State& state) { decode_ours(state, 0); }
void BM_DecodeSignedInfo_NoCopy(benchmark::State& state) { decode_ours(state, CRYPT_DECODE_NOCOPY_FLAG); }

void BM_OpenSSL_d2i_PKCS7(benchmark::State& state) {
  const Sample& s = sample();
  for (auto _ : state) {
    // Set afresh in each iteration because d2i_PKCS7 advances the pointer past what it has read.
    const unsigned char* p = s.content_info.data();
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(s.content_info.size()));
    if (!p7) state.SkipWithError("d2i_PKCS7 failed");
    benchmark::DoNotOptimize(p7);
    PKCS7_free(p7);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.content_info.size()));
}

// Encodes from the no-copy form, so the source bytes are read through pointers into the sample's
// signed_data.
void BM_EncodeSignedInfo(benchmark::State& state) {
  const Sample& s = sample();
  const SignedInfo* si = s.info();
  for (auto _ : state) {
    DWORD size = 0;
    if (!EncodeSignedInfo(si, nullptr, &size)) state.SkipWithError("size query failed");
    auto* out = static_cast<BYTE*>(std::malloc(size));
    if (!EncodeSignedInfo(si, out, &size)) state.SkipWithError("encoding failed");
    benchmark::DoNotOptimize(out[0]);
    std::free(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.signed_data.size()));
}

void BM_OpenSSL_i2d_PKCS7(benchmark::State& state) {
  const Sample& s = sample();
  for (auto _ : state) {
    // Must be null each time: i2d_PKCS7 then allocates the buffer itself, which matches the
    // allocation timed in our encoder. Given a buffer, it would write there and advance the
    // pointer.
    unsigned char* out = nullptr;
    const int n = i2d_PKCS7(s.p7.get(), &out);
    if (n <= 0) state.SkipWithError("i2d_PKCS7 failed");
    benchmark::DoNotOptimize(out[0]);
    OPENSSL_free(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.content_info.size()));
}

// The function names become the benchmark names under which the reporter keeps times, so the
// strings passed to print_ratio in main must match them exactly.
BENCHMARK(BM_DecodeSignedInfo_Copy);
BENCHMARK(BM_DecodeSignedInfo_NoCopy);
BENCHMARK(BM_OpenSSL_d2i_PKCS7);
BENCHMARK(BM_EncodeSignedInfo);
BENCHMARK(BM_OpenSSL_i2d_PKCS7);

// Prints nothing if either benchmark has no recorded time, for instance when a filter left it out.
// With ours at 2 ms and theirs at 3 ms it shows 1.50x.
void print_ratio(const bench_util::TimesReporter& reporter, const char* what, const char* ours, const char* theirs) {
  if (auto r = reporter.ratio(ours, theirs)) std::printf("%-44s %6.2fx  (%s vs %s)\n", what, *r, ours, theirs);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    // Placed after the argument check, so a mistyped flag ends the program before the costly
    // setup.
    sample();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_der: cannot build the sample: %s\n", e.what());
    return 1;
  }
  bench_util::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The ratios can only be read here, since the reporter collects the times while the benchmarks
  // run.
  std::printf("\nSpeed relative to OpenSSL (higher is faster):\n");
  print_ratio(reporter, "decode, copy mode", "BM_DecodeSignedInfo_Copy", "BM_OpenSSL_d2i_PKCS7");
  print_ratio(reporter, "decode, no-copy mode", "BM_DecodeSignedInfo_NoCopy", "BM_OpenSSL_d2i_PKCS7");
  print_ratio(reporter, "encode", "BM_EncodeSignedInfo", "BM_OpenSSL_i2d_PKCS7");
  benchmark::Shutdown();
  return 0;
}
