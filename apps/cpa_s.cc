// cpa_s: the demo server engine at a console. Beyond the engine's own prompts and
// messages it prints a line when the ports are served, one when a port fails (and what
// happens next), and one per completed exchange; a console that nobody reads loses
// lines (and says how many) but never holds up a port.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "common/cv.h"
#include "common/io.h"
#include "common/settings.h"
#include "engine/engine.h"
#include "product/compat.h"
#include "product/start.h"

namespace {

// On a receive thread: handed to the console, never waited for.
void PrintExchange(const DemoExchange& e) {
  const char* role = e.compacta ? "Compacta" : "no Compacta";
  const char* protocol = e.tcp ? "TCP" : "UDP";
  char line[160];
  if (e.bytes == 0) {
    std::snprintf(line, sizeof line, "port %u (%s) %s: compat check, client version %d", e.port,
                  role, protocol, e.word);
  } else {
    const double rate = e.seconds > 0 ? e.bytes / e.seconds / 1e6 : 0.0;
    std::snprintf(line, sizeof line, "port %u (%s) %s: %u bytes in %.4f s, %.1f MB/s", e.port, role,
                  protocol, e.bytes, e.seconds, rate);
  }
  DemoProcessEngine().console().Post(line);
}

// The command summary needs no product installation: it is printed here, then shown as
// the product shows it (a message box where a display server answers) and logged, in
// the product directory's log when there is an installation to start.
int ShowCommandSummary(int argc, char** argv) {
  for (const char* const* line = kDemoCommandSummary; *line != nullptr; ++line) {
    std::fputs(*line, stdout);
  }
  std::fflush(stdout);
  qvt::UseConsoleReporting();
  if (access(qvt::SettingsPath(), F_OK) == 0 &&
      qvt::MapCommonVector(qvt::MapRole::kStart) == nullptr) {
    return 1;
  }
  QVT_HelpRequested(argc, argv, kDemoCommandSummary);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!qvt::OpenClosedStandardDescriptors()) return 1;
  if (QVT_HelpRequested(argc, argv, nullptr) != 0) return ShowCommandSummary(argc, argv);
  if (qvt::StartProduct() == nullptr) return 1;
  DemoProcessEngine().console().UseOutput(STDOUT_FILENO);
  DemoSetExchangeHook(PrintExchange);
  const int result = DemoServerMain(argc, argv);
  // The engine returns only when it does not serve; a thread it had started goes now.
  DemoStopEngine();
  DemoProcessEngine().console().Drain(std::chrono::seconds(1));
  if (result == kDemoHelpShown) return 0;
  // The engine answers 0 when the product's shared state is unusable; a console
  // program says that with a failing status.
  return result == kDemoNoProduct ? 1 : result;
}
