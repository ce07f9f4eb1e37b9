#include "tests/test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qvt::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                        "/qvt-test-XXXXXX";
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& contents, int mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    end = end == std::string::npos ? text.size() : end + 2;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

ScopedCommonVector::ScopedCommonVector(const std::string& marlinPath) {
  std::memset(&cv_, 0, sizeof cv_);
  std::memcpy(cv_.Eye, kCommonVectorEye, 4);
  std::memcpy(cv_.Trailer, kCommonVectorEye, 4);
  cv_.VersInfo = kCommonVectorVersion;
  cv_.OSInfo = static_cast<std::uint16_t>(kOsFamilyLinux << 10 | 6);
  cv_.EyeCatchers = 1;
  cv_.TraceLevel = 1;
  cv_.DumpLevel = 1;
  cv_.TraceRecords = 250;
  std::strncpy(cv_.MarlinPath, marlinPath.c_str(), sizeof cv_.MarlinPath - 1);
  pCommonVector = &cv_;
}

ScopedCommonVector::~ScopedCommonVector() { pCommonVector = nullptr; }

namespace {

// Every test runs in UTC, with logs that lack a product directory and registry reads
// kept inside a directory of the run's own.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    setenv("TZ", "UTC", 1);
    tzset();
    setenv("XDG_STATE_HOME", (*dir_ / "state").c_str(), 1);
    setenv("QVT_REGISTRY", (*dir_ / "registry.ini").c_str(), 1);
    WriteFile(*dir_ / "registry.ini",
              "[SYSTEM\\CurrentControlSet\\Services\\Cloaker-Compacta-Driver\\Parameters]\n"
              "Options=0\n");
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<TempDir> dir_;
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace
}  // namespace qvt::test
