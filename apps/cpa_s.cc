// cpa_s: the demo server engine at a console. Beyond the engine's own prompts and
// messages it prints one line per completed exchange.
#include <cstdio>

#include "engine/engine.h"
#include "product/start.h"

namespace {

void PrintExchange(const DemoExchange& e) {
  const char* role = e.compacta ? "Compacta" : "no Compacta";
  const char* protocol = e.tcp ? "TCP" : "UDP";
  if (e.bytes == 0) {
    std::printf("port %u (%s) %s: compat check, client version %d\n", e.port, role, protocol,
                e.word);
  } else {
    const double rate = e.seconds > 0 ? e.bytes / e.seconds / 1e6 : 0.0;
    std::printf("port %u (%s) %s: %u bytes in %.4f s, %.1f MB/s\n", e.port, role, protocol, e.bytes,
                e.seconds, rate);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (qvt::StartProduct() == nullptr) return 1;
  DemoSetExchangeHook(PrintExchange);
  const int result = DemoServerMain(argc, argv);
  // The engine returns only when it does not serve; a thread it had started goes now.
  DemoStopEngine();
  if (result == kDemoHelpShown) return 0;
  // The engine answers 0 when the product's shared state is unusable; a console
  // program says that with a failing status.
  return result == kDemoNoProduct ? 1 : result;
}
