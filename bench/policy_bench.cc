// The policy file end to end: a file of generated rules (distinct hosts and ports, in
// no particular order) read into the one sorted chain of the policy table, then
// written back. Items are rules; the chain is sorted by insertion, so the rate falls
// as the file grows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "common/cv.h"
#include "common/hash.h"
#include "policy/policy.h"

namespace {

// A product directory of the benchmark's own, with a common vector pointing at it
// for as long as the benchmark runs.
class PolicyDir {
 public:
  PolicyDir() : saved_(pCommonVector) {
    char pattern[] = "/tmp/qvt-policy-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
    std::filesystem::create_directory(path_ + "/logs");
    std::memset(&cv_, 0, sizeof cv_);
    cv_.TraceLevel = 1;
    cv_.OSInfo = kOsFamilyLinux << 10;
    cv_.Features = kFeatureCompacta | kFeatureCloaker;
    cv_.DebugEnableCompress = 1;
    cv_.DebugEnableEncrypt = 1;
    std::strcpy(cv_.MarlinPath, (path_ + "/").c_str());
    pCommonVector = &cv_;
  }
  ~PolicyDir() {
    pCommonVector = saved_;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  COMMONVECTOR* saved_;
  COMMONVECTOR cv_;
  std::string path_;
};

// n rules for distinct hosts and ports, scattered over the order they sort in.
std::string GeneratedPolicy(int n) {
  std::string text = "; generated policy\n";
  for (int i = 0; i < n; ++i) {
    const int j = static_cast<int>((static_cast<long long>(i) * 7919) % n);
    text += "10." + std::to_string(j / 250 % 250 + 1) + "." + std::to_string(j % 250 + 1) + ".1 " +
            std::to_string(1024 + j) + " 6 1 0 2 1\n";
  }
  return text;
}

void Policy_parse_sort_write(benchmark::State& state) {
  const int rules = static_cast<int>(state.range(0));
  PolicyDir dir;
  const std::string in = dir / "policy.cfg";
  const std::string out = dir / "written.cfg";
  std::ofstream(in, std::ios::binary) << GeneratedPolicy(rules);
  const HTABLE templ = QVT_PolicyTableTemplate();
  for (auto _ : state) {
    HTABLE* table = hCreateTable(&templ);
    benchmark::DoNotOptimize(QVT_ReadPolicyFile(in.c_str(), table, 1));
    const int written = QVT_WritePolicyFile(out.c_str(), table);
    hDestroyTable(table);
    if (written != rules) {
      state.SkipWithError("the policy did not round-trip");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * rules);
}
BENCHMARK(Policy_parse_sort_write)
    ->Name("Policy parse+sort+write")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
