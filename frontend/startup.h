// The demo server application's start-up, before any window: the installed product
// checked, the shared state and the socket layer brought up, the command line looked
// at only for a help request or a malformed argument list.
#pragma once

#include <string>
#include <vector>

namespace qvt::frontend {

enum class Startup {
  kRun,     // open the display
  kHelp,    // the command summary was shown: end, successfully
  kFailed,  // a check failed (reported): end without a window, unsuccessfully
};

// Runs the start-up checks in order. args are the command line's arguments (without
// the program's name and without the front end's own options).
Startup StartApplication(const std::vector<std::string>& args);

// After the display has closed: what the engine left behind is released.
void EndApplication();

}  // namespace qvt::frontend
