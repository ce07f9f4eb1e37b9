/*
 * Chooses where reports of this process go by installing one of two sinks, each pairing an event
 * handler with a show-to-user handler. The console sink adds standard error output switched by
 * g_everyReport, so that a message is printed once, whether it arrives as an event or as something
 * shown.
 */
#include "product/start.h"

#include <atomic>
#include <cstdio>

#include "diag/trace.h"
#include "product/message.h"
#include "product/report.h"

namespace qvt {
namespace {

void ShowToUser(int type, const char* text) { QVT_ShowMessage(type, text); }

constexpr ReportSink kProductSink{QVT_ReportEvent, ShowToUser};

std::atomic<bool> g_everyReport{false};

// Information is what the console program prints of its own accord.
void ToConsole(int type, const char* text) {
  if (type != QVT_LOG_INFO) std::fprintf(stderr, "%s\n", text);
}

void ConsoleEvent(int type, const char* text) {
  QVT_ReportEvent(type, text);
  if (g_everyReport) ToConsole(type, text);
}

void ConsoleShow(int type, const char* text) {
  if (!g_everyReport) ToConsole(type, text);  // else printed as its event already
  QVT_ShowMessage(type, text);
}

constexpr ReportSink kConsoleSink{ConsoleEvent, ConsoleShow};

}  // namespace

void UseProductReporting() { SetReportSink(&kProductSink); }

void UseConsoleReporting() {
  ShowMessagesAsBoxesOnly();
  SetReportSink(&kConsoleSink);
}

void PrintEveryReport(bool every) { g_everyReport = every; }

// Reporting is set before mapping so that a mapping failure is already reported through the
// product sink.
COMMONVECTOR* StartProduct() {
  UseProductReporting();
  return MapCommonVector(MapRole::kStart);
}

}  // namespace qvt
