// The code-page conversions every page string passes through, on 1 MiB of
// 7-bit text and of GBK text (both directions, GBK and UTF-8), next to iconv
// converting the same bytes with one descriptor opened for the run, and next
// to the conversions' general lane (a converter of its own over the whole
// text). The report ends with iconv's time over ours for each job.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "platform/codepage.h"

namespace {

// All buffer sizes below derive from this, so a text generator must not return more than kSize
// bytes.
constexpr std::size_t kSize = 1 << 20;

// Built on the first call and kept for the life of the process. The fixed seed gives the same
// bytes in every run, and the 95 values run from space (0x20) to tilde (0x7E).
const std::string& ascii_text() {
  static const std::string text = [] {
    std::mt19937 gen(3);
    std::string t(kSize, ' ');
    for (auto& c : t) c = static_cast<char>(' ' + gen() % 95);
    return t;
  }();
  return text;
}

// GBK text: Chinese characters with 7-bit words between them, about half
// the bytes each.
const std::string& gbk_text() {
  static const std::string text = [] {
    std::mt19937 gen(5);
    std::string t;
    // Each round adds 16 bytes, 4 two-byte characters and 8 letters, so no character is cut at the
    // end. The loop stops at 1048560 bytes, 16 short of kSize.
    while (t.size() + 16 < kSize) {
      for (int i = 0; i < 4; ++i) {
        // Lead bytes run from 0xB0 to 0xD6 and trail bytes from 0xA1 to 0xFE.
        t += static_cast<char>(0xB0 + gen() % 0x27);
        t += static_cast<char>(0xA1 + gen() % 0x5E);
      }
      for (int i = 0; i < 8; ++i) t += static_cast<char>('a' + gen() % 26);
    }
    return t;
  }();
  return text;
}

// The first call only counts the UTF-16 units and the second fills a string of exactly that size.
// The length is passed explicitly, so no terminator is counted.
std::u16string widened(UINT cp, const std::string& bytes) {
  const int n = MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::u16string out(static_cast<std::size_t>(n), u'\0');
  MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
  return out;
}

// Also serves the UTF-8 jobs, since 7-bit bytes widen to the same units in both code pages.
const std::u16string& ascii_wide() {
  static const std::u16string w = widened(936, ascii_text());
  return w;
}
const std::u16string& gbk_wide() {
  static const std::u16string w = widened(936, gbk_text());
  return w;
}

// For a fair comparison cp and iconv_name must mean the same encoding, and narrow and wide must
// return the same text in its two forms.
struct Job {
  const char* name;
  UINT cp;
  const char* iconv_name;
  bool to_wide;
  const std::string& (*narrow)();
  const std::u16string& (*wide)();
};

// The benchmarks keep pointers to these entries until they run, so the table needs static storage.
const Job kJobs[] = {
    {"ascii_936_to_wide", 936, "GBK", true, ascii_text, ascii_wide},
    {"ascii_936_to_narrow", 936, "GBK", false, ascii_text, ascii_wide},
    {"gbk_936_to_wide", 936, "GBK", true, gbk_text, gbk_wide},
    {"gbk_936_to_narrow", 936, "GBK", false, gbk_text, gbk_wide},
    {"ascii_utf8_to_wide", CP_UTF8, "UTF-8", true, ascii_text, ascii_wide},
    {"ascii_utf8_to_narrow", CP_UTF8, "UTF-8", false, ascii_text, ascii_wide},
};

// Measure, then convert, as the page-string conversions do.
void ours(benchmark::State& state, const Job* job, zenq::codepage::Lane lane) {
  // One unit per input byte is enough: GBK makes one unit from two bytes, UTF-8 at most two from
  // four.
  std::vector<char16_t> wide(kSize + 16);
  std::vector<char> narrow(4 * kSize);
  // Fetched before the loop so that generating the texts is not timed.
  const std::string& in = job->narrow();
  const std::u16string& win = job->wide();
  for (auto _ : state) {
    int n;
    if (job->to_wide) {
      n = zenq::codepage::to_wide(lane, job->cp, in.data(), static_cast<int>(in.size()), nullptr, 0);
      n = zenq::codepage::to_wide(lane, job->cp, in.data(), static_cast<int>(in.size()), wide.data(), n);
    } else {
      n = zenq::codepage::to_narrow(lane, job->cp, win.data(), static_cast<int>(win.size()), nullptr, 0, nullptr,
                                    nullptr);
      n = zenq::codepage::to_narrow(lane, job->cp, win.data(), static_cast<int>(win.size()), narrow.data(), n,
                                    nullptr, nullptr);
    }
    if (n <= 0) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(n);
  }
  // Both directions count the narrow bytes, so their rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(in.size()));
}

// iconv alone, one pass into a buffer large enough, its descriptor opened
// once for the run.
void raw_iconv(benchmark::State& state, const Job* job) {
  // iconv_open takes the target first. Naming the byte order keeps a byte order mark out of the
  // output.
  iconv_t cd = job->to_wide ? iconv_open("UTF-16LE", job->iconv_name) : iconv_open(job->iconv_name, "UTF-16LE");
  std::vector<char> out(4 * kSize);
  const std::string& in = job->narrow();
  const std::u16string& win = job->wide();
  for (auto _ : state) {
    // Puts the descriptor back in its initial state, as it is reused across iterations.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // iconv advances both pointers and lowers both counts, so all four are set anew each time.
    char* src = job->to_wide ? const_cast<char*>(in.data()) : reinterpret_cast<char*>(const_cast<char16_t*>(win.data()));
    // iconv counts bytes, hence two per UTF-16 unit.
    std::size_t left = job->to_wide ? in.size() : 2 * win.size();
    char* dst = out.data();
    std::size_t room = out.size();
    if (iconv(cd, &src, &left, &dst, &room) == static_cast<std::size_t>(-1)) state.SkipWithError("iconv failed");
    benchmark::DoNotOptimize(dst);
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(in.size()));
}

class RatioReporter : public bench_util::TimesReporter {
 public:
  RatioReporter() : TimesReporter(OO_Tabular) {}
  void Finalize() override {
    TimesReporter::Finalize();
    auto& out = GetOutputStream();
    out << "\nRatio iconv time / our time, 1 MiB, measure and convert (above 1: ours faster)\n"
        << "                          fast lane   general lane\n";
    for (const Job& job : kJobs) {
      const std::string theirs = std::string("iconv/") + job.name;
      auto fast = ratio(std::string("fast/") + job.name, theirs);
      auto general = ratio(std::string("general/") + job.name, theirs);
      // A job without both ratios gets no row.
      if (!fast || !general) continue;
      char line[120];
      std::snprintf(line, sizeof line, "  %-22s %9.2f   %9.2f\n", job.name, *fast, *general);
      out << line;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (const Job& job : kJobs) {
    // The prefixes and job names must match the strings RatioReporter::Finalize builds, or its
    // lookups find nothing.
    benchmark::RegisterBenchmark((std::string("iconv/") + job.name).c_str(), raw_iconv, &job)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("fast/") + job.name).c_str(), ours, &job, zenq::codepage::Lane::fast)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("general/") + job.name).c_str(), ours, &job,
                                 zenq::codepage::Lane::general)
        ->Unit(benchmark::kMicrosecond);
  }
  RatioReporter reporter;
  return bench_util::run(argc, argv, reporter);
}
