// The formatter against snprintf on formats that print the same text.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "common/cv.h"
#include "diag/format.h"

namespace {

// Output buffer shared by every benchmark here. Each peer limits its writes to the buffer's 352
// bytes through sizeof. Because the buffer is global, ClobberMemory keeps its writes from being
// dropped as dead stores.
char g_out[352];

// Times the formatter on a negative decimal. DoNotOptimize keeps each call's return value alive,
// and ClobberMemory forces that iteration's buffer writes to be done.
void Format_dec_qvt(benchmark::State& state) {
  // The value is set before the timed loop, so only the formatting call is measured.
  int v = -123456;
  for (auto _ : state) {
    benchmark::DoNotOptimize(QVT_FormatStr(g_out, "%d", v));
    benchmark::ClobberMemory();
  }
}
// The same value and format go through snprintf, giving the reference timing for the benchmark
// above.
void Format_dec_peer(benchmark::State& state) {
  int v = -123456;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(g_out, sizeof g_out, "%d", v));
    benchmark::ClobberMemory();
  }
}
// Each pair is registered under names that differ only in the /qvt or /peer suffix, so the two
// results line up in the report.
BENCHMARK(Format_dec_qvt)->Name("format %d/qvt");
BENCHMARK(Format_dec_peer)->Name("format %d/peer");

void Format_str_qvt(benchmark::State& state) {
  // A fixed string constant, so every iteration copies the same length of text.
  const char* s = "cpa_s.exe running on host";
  for (auto _ : state) {
    benchmark::DoNotOptimize(QVT_FormatStr(g_out, "name %s.", s));
    benchmark::ClobberMemory();
  }
}
void Format_str_peer(benchmark::State& state) {
  const char* s = "cpa_s.exe running on host";
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(g_out, sizeof g_out, "name %s.", s));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Format_str_qvt)->Name("format %s/qvt");
BENCHMARK(Format_str_peer)->Name("format %s/peer");

void Format_hex_qvt(benchmark::State& state) {
  unsigned v = 0xdeadbeef;
  for (auto _ : state) {
    benchmark::DoNotOptimize(QVT_FormatStr(g_out, "%x", v));
    benchmark::ClobberMemory();
  }
}
// Unlike the formatter's call above, the peer's format spells out a literal 0x before %x.
void Format_hex_peer(benchmark::State& state) {
  unsigned v = 0xdeadbeef;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(g_out, sizeof g_out, "0x%x", v));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Format_hex_qvt)->Name("format %x/qvt");
BENCHMARK(Format_hex_peer)->Name("format %x/peer");

// A typical message: the shape of the product's own texts.
void Format_mix_qvt(benchmark::State& state) {
  for (auto _ : state) {
    // One message mixing %s, %d and %x, with all arguments given as literals inside the loop.
    benchmark::DoNotOptimize(QVT_FormatStr(
        g_out, "QVT_E_0003 A socket error occurred with the '%s' function (%d), flags %x.",
        "recvfrom", 10054, 0x1f0u));
    benchmark::ClobberMemory();
  }
}
void Format_mix_peer(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        std::snprintf(g_out, sizeof g_out,
                      "QVT_E_0003 A socket error occurred with the '%s' function (%d), flags 0x%x.",
                      "recvfrom", 10054, 0x1f0u));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Format_mix_qvt)->Name("format mix %s %d %x/qvt");
BENCHMARK(Format_mix_peer)->Name("format mix %s %d %x/peer");

// The trace header, the formatter's busiest format.
void Format_header_qvt(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(QVT_FormatStr(g_out, "%s,%d(%sd,%s):%d[%s] %s", "cutil", 1617, 123456,
                                           "cpa_s", 1, "04 09:56:19",
                                           "Setting Marlin directory to /opt/qvt/"));
    benchmark::ClobberMemory();
  }
}
void Format_header_peer(benchmark::State& state) {
  for (auto _ : state) {
    // Seven arguments, the most of any call in this file.
    benchmark::DoNotOptimize(std::snprintf(g_out, sizeof g_out, "%s,%d(%d,%s):%d[%s] %s", "cutil",
                                           1617, 123456, "cpa_s", 1, "04 09:56:19",
                                           "Setting Marlin directory to /opt/qvt/"));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Format_header_qvt)->Name("format trace header/qvt");
BENCHMARK(Format_header_peer)->Name("format trace header/peer");

// The product's own conversions, which have no snprintf peer.
void Format_ip(benchmark::State& state) {
  for (auto _ : state) {
    // The argument is an unsigned constant, matching the unsigned type the formatter is handed for
    // %i.
    benchmark::DoNotOptimize(QVT_FormatStr(g_out, "%i", 0xC0A80A64u));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Format_ip)->Name("format %i");

void Format_addrpair(benchmark::State& state) {
  const ADDRPAIR pair{0xC0A80A64, 1025, 0xC0A80A65, 8000, 6};
  for (auto _ : state) {
    benchmark::DoNotOptimize(QVT_FormatStr(g_out, "%I", &pair));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Format_addrpair)->Name("format %I");

void Format_rule(benchmark::State& state) {
  for (auto _ : state) {
    // For %r the formatter gets a plain int argument.
    benchmark::DoNotOptimize(QVT_FormatStr(g_out, "%r", 0x1103));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Format_rule)->Name("format %r");

}  // namespace
