// Hexadecimal and base64 codecs on 1 MiB, next to OpenSSL's EVP_EncodeBlock
// and EVP_DecodeBlock (and its hex helpers) in the same run, and the output
// and input rules that carry the texts in page strings; the report ends with
// the ratio of OpenSSL's time to ours for each job.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "encoding/codec.h"
#include "platform/bstr.h"

namespace {

constexpr std::size_t kSize = 1 << 20;

const std::vector<unsigned char>& input() {
  static const std::vector<unsigned char> data = [] {
    std::mt19937 gen(42);
    std::vector<unsigned char> v(kSize);
    for (auto& b : v) b = static_cast<unsigned char>(gen());
    return v;
  }();
  return data;
}

const std::string& base64_text() {
  static const std::string text = base64_encode(input().data(), kSize).data();
  return text;
}

const std::string& hex_text() {
  static const std::string text = hex_encode(input().data(), kSize).data();
  return text;
}

void openssl_base64_encode() {
  static std::vector<unsigned char> out(kSize / 3 * 4 + 8);
  int n = EVP_EncodeBlock(out.data(), input().data(), static_cast<int>(kSize));
  benchmark::DoNotOptimize(n);
  benchmark::DoNotOptimize(out.data());
}

void openssl_base64_decode() {
  static std::vector<unsigned char> out(kSize + 8);
  const std::string& t = base64_text();
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
  benchmark::DoNotOptimize(n);
  benchmark::DoNotOptimize(out.data());
}

void openssl_hex_encode() {
  static std::vector<char> out(2 * kSize + 1);
  std::size_t n = 0;
  OPENSSL_buf2hexstr_ex(out.data(), out.size(), &n, input().data(), static_cast<long>(kSize), '\0');
  benchmark::DoNotOptimize(n);
}

void openssl_hex_decode() {
  static std::vector<unsigned char> out(kSize);
  std::size_t n = 0;
  OPENSSL_hexstr2buf_ex(out.data(), out.size(), &n, hex_text().c_str(), '\0');
  benchmark::DoNotOptimize(n);
}

// The output and input rules of a page string: the base64 text of the bytes
// as a page string, and the bytes of that page string back.
const PageString& base64_page() {
  static const PageString page(encode_output(input().data(), kSize, OUTPUT_BASE64));
  return page;
}
void ours_page_base64_encode() {
  PageString page(encode_output(input().data(), kSize, OUTPUT_BASE64));
  benchmark::DoNotOptimize(page.get());
}
void ours_page_base64_decode() { benchmark::DoNotOptimize(decode_input(base64_page().get(), INPUT_BASE64)); }
void ours_page_hex_encode() {
  PageString page(encode_output(input().data(), kSize, OUTPUT_HEX));
  benchmark::DoNotOptimize(page.get());
}

void ours_base64_encode() { benchmark::DoNotOptimize(base64_encode(input().data(), kSize)); }
void ours_base64_decode() { benchmark::DoNotOptimize(base64_decode(base64_text().c_str())); }
void ours_hex_encode() { benchmark::DoNotOptimize(hex_encode(input().data(), kSize)); }
void ours_hex_decode() { benchmark::DoNotOptimize(hex_decode(hex_text().c_str())); }

template <void (*Job)()>
void run(benchmark::State& state) {
  for (auto _ : state) Job();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));
}

BENCHMARK(run<openssl_base64_encode>)->Name("openssl/base64_encode")->Unit(benchmark::kMicrosecond);
BENCHMARK(run<ours_base64_encode>)->Name("zenq/base64_encode")->Unit(benchmark::kMicrosecond);
BENCHMARK(run<openssl_base64_decode>)->Name("openssl/base64_decode")->Unit(benchmark::kMicrosecond);
BENCHMARK(run<ours_base64_decode>)->Name("zenq/base64_decode")->Unit(benchmark::kMicrosecond);
BENCHMARK(run<ours_page_base64_encode>)->Name("zenq/page_base64_encode")->Unit(benchmark::kMicrosecond);
BENCHMARK(run<ours_page_base64_decode>)->Name("zenq/page_base64_decode")->Unit(benchmark::kMicrosecond);
BENCHMARK(run<openssl_hex_encode>)->Name("openssl/hex_encode")->Unit(benchmark::kMicrosecond);
BENCHMARK(run<ours_hex_encode>)->Name("zenq/hex_encode")->Unit(benchmark::kMicrosecond);
BENCHMARK(run<ours_page_hex_encode>)->Name("zenq/page_hex_encode")->Unit(benchmark::kMicrosecond);
BENCHMARK(run<openssl_hex_decode>)->Name("openssl/hex_decode")->Unit(benchmark::kMicrosecond);
BENCHMARK(run<ours_hex_decode>)->Name("zenq/hex_decode")->Unit(benchmark::kMicrosecond);

// The console report, followed by one line per job with OpenSSL's time per
// iteration divided by ours (above 1 means ours is faster).
class RatioReporter : public bench_util::TimesReporter {
 public:
  RatioReporter() : TimesReporter(OO_Tabular) {}
  void Finalize() override {
    TimesReporter::Finalize();
    auto& out = GetOutputStream();
    out << "\nRatio OpenSSL time / zenq time, 1 MiB (above 1: zenq faster)\n";
    for (const char* job : {"base64_encode", "base64_decode", "hex_encode", "hex_decode"})
      if (auto r = ratio(std::string("zenq/") + job, std::string("openssl/") + job))
        bench_util::put_ratio(out, job, 14, *r);
    // The page-string rules against OpenSSL's narrow codecs: what a page's
    // text costs on top of the codec itself.
    out << "Ratio OpenSSL codec time / zenq page-string rule time, 1 MiB\n";
    for (const char* job : {"base64_encode", "base64_decode", "hex_encode"})
      if (auto r = ratio(std::string("zenq/page_") + job, std::string("openssl/") + job))
        bench_util::put_ratio(out, (std::string("page_") + job).c_str(), 19, *r);
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return bench_util::run(argc, argv, reporter);
}
