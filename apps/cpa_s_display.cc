// cpa_s_display: the demo server application. After the start-up checks it shows the
// server display: a window when a display server answers, else the terminal display
// when it runs in a terminal.
//
//   cpa_s_display [--window | --terminal | --can-show] [/? | /h | /help | --help]
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/display_probe.h"
#include "common/io.h"
#include "engine/engine.h"
#include "frontend/front_ends.h"
#include "frontend/startup.h"
#include "product/message.h"

namespace {

enum class Show { kChoose, kWindow, kTerminal };

const char* const kUsage[] = {
    "",
    "Usage: cpa_s_display [--window | --terminal | --can-show]",
    "  --window    show the display in a window (a display server must answer)",
    "  --terminal  show the display in this terminal",
    "  --can-show  only say (by the exit status) whether either can be shown here",
    "Without either, a window when a display server answers, else the terminal.",
    "The settings are kept in $XDG_CONFIG_HOME/qvt/cpa_s.ini; for a console without a",
    "display use cpa_s.",
};

// The product's own forms, answered after the start-up checks as the product answers
// them; --help is answered at once, in the usual way.
bool AsksForHelp(const std::string& a) {
  return strcasecmp(a.c_str(), "/?") == 0 || strcasecmp(a.c_str(), "/h") == 0 ||
         strcasecmp(a.c_str(), "/help") == 0;
}

// A Qt platform that draws into memory (tests, screenshots) needs no display server.
bool DrawsWithoutAServer() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  return platform != nullptr &&
         (std::strcmp(platform, "offscreen") == 0 || std::strcmp(platform, "minimal") == 0);
}

int PrintUsage() {
  for (const char* const* line = kDemoCommandSummary; *line != nullptr; ++line) {
    std::fputs(*line, stdout);
  }
  for (const char* line : kUsage) std::printf("%s\n", line);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!qvt::OpenClosedStandardDescriptors()) return 1;
  Show show = Show::kChoose;
  std::vector<std::string> args;
  bool help = false;
  bool probe = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) return PrintUsage();
    if (std::strcmp(argv[i], "--can-show") == 0) {
      probe = true;
      continue;
    }
    if (std::strcmp(argv[i], "--window") == 0) {
      show = Show::kWindow;
    } else if (std::strcmp(argv[i], "--terminal") == 0) {
      show = Show::kTerminal;
    } else {
      args.emplace_back(argv[i]);
      help = help || AsksForHelp(args.back());
    }
  }
  const bool display = DrawsWithoutAServer() || qvt::DisplayServerReachable();
  const bool terminal = isatty(0) != 0 && isatty(1) != 0;
  if (probe) return display || terminal ? 0 : 1;
  if (!help) {
    const char* missing = nullptr;
    if (show == Show::kWindow && !display) missing = "no display server answers";
    if (show == Show::kTerminal && !terminal) missing = "standard input and output are no terminal";
    if (show == Show::kChoose && !display && !terminal) {
      missing = "no display server answers and this is no terminal";
    }
    if (missing != nullptr) {
      std::fprintf(stderr, "cpa_s_display: %s; for a console, run cpa_s\n", missing);
      return 1;
    }
    if (show == Show::kChoose) show = display ? Show::kWindow : Show::kTerminal;
  }

  // The summary is printed below: the message program shows it only as a box, where a
  // display server answers, not a second time on this terminal.
  if (help) qvt::ShowMessagesAsBoxesOnly();
  switch (qvt::frontend::StartApplication(args)) {
    case qvt::frontend::Startup::kFailed:
      return 1;
    case qvt::frontend::Startup::kHelp:
      return PrintUsage();
    case qvt::frontend::Startup::kRun:
      break;
  }
  // The engine's console lines go where the display's own output goes: the terminal
  // display catches them and shows them on its message line.
  DemoProcessEngine().console().UseOutput(STDOUT_FILENO);
  const int status = show == Show::kWindow ? qvt::frontend::RunWindow(argc, argv)
                                           : qvt::frontend::RunTerminal();
  qvt::frontend::EndApplication();
  return status;
}
