/*
 * Runs the start-up checks strictly in order, and each failure ends start-up before the next: the
 * product's shared block, its build, a single running instance, the socket layer, then the command
 * line. The arguments are only joined and parsed to spot a help request or a wrong count; their
 * values are not used here.
 */
#include "frontend/startup.h"

#include "common/address.h"
#include "common/cv.h"
#include "common/hash.h"
#include "diag/trace.h"
#include "engine/engine.h"
#include "product/compat.h"
#include "product/start.h"

QVT_TRACE_MODULE("CPA_S");

namespace qvt::frontend {
namespace {

constexpr int kCompactaBuild = 16;
constexpr int kArgumentEntries = 11;
char kInstance[] = "cpa_c";

const char* const kSummary[] = {
    "QVT_I_0032 cpa_s - Demo Program Server Command Summary\n",
    "Run the server side of Compacta demo.\n",
    "cpa_s\tCompactaPort NoCompactaPort Protocol RcvBlockSize SORcvBufferSize OneThread\n",
    nullptr,
};

}  // namespace

Startup StartApplication(const std::vector<std::string>& args) {
  cGlobalHeap = QVT_ProcessHeap();
  // The demo server starts the product: a new shared block begins a fresh log.
  COMMONVECTOR* cv = StartProduct();
  if (cv == nullptr) return Startup::kFailed;
  if (cv->COMPACTABUILD != kCompactaBuild) {
    QVT_MESSAGE(QVT_LOG_INFO,
                "This demo program is incompatible with the installed version of Compacta!");
    return Startup::kFailed;
  }
  if (QVT_SingleInstance(kInstance, 0, 0, 1, 0) == 0) return Startup::kFailed;
  if (QVT_InitSockets(1) == 0) {
    QVT_MESSAGE(QVT_LOG_ERROR, "QVT_E_0032 Unable to initialize the WINSOCK environment!");
    return Startup::kFailed;
  }

  std::string commandLine;
  // Arguments are joined with single blanks: {"8000", "8001"} gives "8000 8001".
  for (const std::string& a : args) commandLine += (commandLine.empty() ? "" : " ") + a;
  char* argv[kArgumentEntries] = {};
  const int count = QVT_Parse(kInstance, commandLine.data(), argv);
  if (QVT_HelpRequested(count, argv, kSummary) != 0) return Startup::kHelp;
  // A count of 1, or of 6 and more, passes; 0 and 2 to 5 report the syntax and fail.
  if (count != 1 && count < 6) {
    QVT_MESSAGE(QVT_LOG_ERROR,
                "Syntax:  demos <compacta port> <NO compacta port> <TCP|UDP> <block size> "
                "<receive buffer size>");
    return Startup::kFailed;
  }
  // A missing Compacta feature is only reported; start-up still returns kRun.
  if ((cv->Features & kFeatureCompacta) == 0) {
    QVT_MESSAGE(QVT_LOG_INFO,
                "Compacta is not installed!\nThe demo will proceed with compression disabled.");
  }
  return Startup::kRun;
}

void EndApplication() {
  // Sockets are closed before the buffers are freed.
  DemoCloseSockets();
  DemoFreeBuffers();
}

}  // namespace qvt::frontend
