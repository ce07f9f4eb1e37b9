// Runs the benchmarks, then prints, for every pair named "<case>/qvt" and
// "<case>/peer", how many times faster the product's code is than its peer measured
// in the same run (peer time / qvt time; 1.0 or more means at least as fast).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      std::string name = run.benchmark_name();
      const std::string suffix = "/real_time";
      if (name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        name.resize(name.size() - suffix.size());
      }
      std::size_t slash = name.rfind('/');
      if (slash == std::string::npos) continue;
      times_[name.substr(0, slash)][name.substr(slash + 1)] = run.GetAdjustedRealTime();
    }
  }
  void PrintRatios() const {
    std::printf("\n%-40s %12s %12s %8s\n", "case", "qvt", "peer", "ratio");
    for (const auto& [name, sides] : times_) {
      auto qvt = sides.find("qvt");
      auto peer = sides.find("peer");
      if (qvt == sides.end() || peer == sides.end() || qvt->second <= 0) continue;
      std::printf("%-40s %12.1f %12.1f %8.2f\n", name.c_str(), qvt->second, peer->second,
                  peer->second / qvt->second);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
