// The two front ends of the demo server application. Each draws the display model
// (engine/display.h) and forwards the user's commands to a DisplayController
// (frontend/display.h), and returns once the display has closed: 0, or 1 when it could
// not show itself.
#pragma once

namespace qvt::frontend {

// A Qt window; the display server must be reachable (common/display_probe.h).
int RunWindow(int argc, char** argv);

// The terminal display (curses); standard input and output must be a terminal.
int RunTerminal();

}  // namespace qvt::frontend
