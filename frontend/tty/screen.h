// The terminal display's drawing with curses: the display's fields, the Setup form,
// the about box, and the notice of a terminal too small for them. Only the terminal
// thread calls these, between the set-up of the screen and its restoring.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "frontend/progress_paint.h"
#include "frontend/tty/setup_editor.h"

namespace qvt::frontend::tty {

// The smallest terminal the display is drawn in.
inline constexpr int kLeastColumns = 80;
inline constexpr int kLeastRows = 20;
inline constexpr char kTooSmall[] = "Make the terminal at least 80x20";

struct PortFrame {
  BarState bar;
  std::string port;    // "" unless the port fields are shown
  std::string status;  // on one line
  std::string rate;    // RateBoard::Describe
  std::vector<double> history;
  bool operator==(const PortFrame& o) const {
    return bar.lower == o.bar.lower && bar.upper == o.bar.upper && bar.pos == o.bar.pos &&
           bar.style == o.bar.style && bar.barColour == o.bar.barColour &&
           bar.backColour == o.bar.backColour && port == o.port && status == o.status &&
           rate == o.rate && history == o.history;
  }
};

// Everything the display shows at one moment; drawn again only when it changes.
struct Frame {
  int columns = 0, rows = 0;
  PortFrame ports[2];   // [0] Compacta, [1] the other
  double traceTop = 0;  // MB/s at the top of both traces
  std::string remoteHost, bytes, statusLine, comparison;
  std::string message;  // the last line the process or its message program wrote
  bool resetEnabled = true;
  bool operator==(const Frame&) const = default;
};

bool TooSmall(int columns, int rows);

// Colours and attributes of the screen set up by curses.
class Look {
 public:
  // After the screen is set up: which colours the terminal has.
  void Start(bool unicode);
  bool unicode() const { return unicode_; }
  int colours() const { return colours_; }
  // The attribute for text colour fg on bg (palette indices), or 0 when the terminal's
  // colour pairs are used up.
  unsigned long Pair(int fg, int bg);

 private:
  bool unicode_ = false;
  int colours_ = 0;  // 0 without colours
  std::map<std::pair<int, int>, int> pairs_;
  int nextPair_ = 1;
};

// Each draws on the whole screen (erased first by the caller) or over it.
void DrawDisplay(const Frame& frame, Look& look);
void DrawTooSmall(int columns, int rows);
void DrawAbout(int columns, int rows);
// Returns where the cursor belongs: the focused control.
std::pair<int, int> DrawSetup(const SetupEditor& editor, int columns, int rows);

}  // namespace qvt::frontend::tty
