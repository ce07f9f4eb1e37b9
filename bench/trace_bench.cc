// One trace line against the bare open, write and close of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/cv.h"
#include "diag/trace.h"

namespace {

// A product directory of the benchmark's own, with a common vector pointing at it.
struct LogDir {
  // MarlinPath ends in "/" and trace level 1 is set. All other common-vector fields are zero.
  LogDir() {
    char pattern[] = "/tmp/qvt-bench-XXXXXX";
    path = mkdtemp(pattern);
    mkdir((path + "/logs").c_str(), 0700);
    std::memset(&cv, 0, sizeof cv);
    cv.TraceLevel = 1;
    cv.OSInfo = kOsFamilyLinux << 10;
    std::strcpy(cv.MarlinPath, (path + "/").c_str());
  }
  ~LogDir() {
    // Removes the two log files first, then the logs directory and the temporary directory,
    // innermost first.
    unlink((path + "/logs/qvt.log").c_str());
    unlink((path + "/logs/bare.log").c_str());
    rmdir((path + "/logs").c_str());
    rmdir(path.c_str());
  }
  std::string path;
  COMMONVECTOR cv;
};

constexpr char kMessage[] = "Setting Marlin directory to /opt/qvt/";

void Trace_line_qvt(benchmark::State& state) {
  LogDir dir;
  // The global points at dir.cv only while this function runs. It is cleared before dir is
  // destroyed at return.
  pCommonVector = &dir.cv;
  qvt::SetTraceSite("cutil", 1617);
  for (auto _ : state) QVT_Trace(kMessage, QVT_LOG_TRACE, 1);
  pCommonVector = nullptr;
}
BENCHMARK(Trace_line_qvt)->Name("trace line/qvt");

void Trace_line_peer(benchmark::State& state) {
  LogDir dir;
  std::string path = dir.path + "/logs/bare.log";
  // The bytes of a trace line with fixed prefix fields and a "\r\n" ending, so the peer writes a
  // comparable line.
  std::string line =
      std::string("cutil,1617(123456,qvt_bench):1[04 09:56:19] ") + kMessage + "\r\n";
  for (auto _ : state) {
    // Each iteration opens, appends and closes, so the peer pays the same per-line file handling
    // it is compared with.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
    close(fd);
  }
}
BENCHMARK(Trace_line_peer)->Name("trace line/peer");

}  // namespace
