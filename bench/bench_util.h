// What the benchmarks share: each benchmark's time per iteration kept for
// the ratios against OpenSSL, the ratio lines, and the run itself.
#pragma once

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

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

}  // namespace bench_util
