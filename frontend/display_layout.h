// Where the server display's controls stand, in dialog units, for every front end: a
// window turns them into pixels from its font's metrics, a terminal into character
// cells (a base of one cell each way).
//
// A dialog unit is a quarter of the font's average character width across and an
// eighth of its character height down.
#pragma once

#include <cstddef>
#include <span>

#include "engine/display.h"

namespace qvt::frontend {

// The font's average character width and its height, in the units wanted (pixels, or
// 1 and 1 for cells).
struct DialogBase {
  int charWidth = 1;
  int charHeight = 1;
};

struct DuRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const DuRect&) const = default;
};

// Dialog units into the base's units, rounded to the nearest (halves away from zero),
// as dialog templates are converted.
int DuToX(int du, DialogBase base);
int DuToY(int du, DialogBase base);
DuRect DuToUnits(const DuRect& du, DialogBase base);

// The controls of the display that are not the model's (engine/display.h), and the
// buttons by their command numbers.
enum DisplayControlId : int {
  kCloseButton = 2,
  kResetButton = 3,
  kSetupButton = 1018,
  kCompactaPortLabel = 1028,
  kNoCompactaPortLabel = 1027,
  kRemoteHostLabel = -1,
  kNumberOfBytesLabel = -2,
  kPoweredByBanner = -3,
  kNormalSpeedBanner = -4,
  kHostsPicture = -5,
};

enum class DisplayControlKind {
  kBar,          // a TextProgressBar
  kText,         // a status text the engine writes
  kNumberField,  // read-only, disabled: a number the display or the engine writes
  kTextField,    // read-only, disabled: a text the engine writes
  kLabel,        // fixed text
  kButton,       // a command
  kArt,          // a banner or the picture, the front end's to draw
};

struct DisplayControl {
  int id;  // a DemoControl for the model's fields, else a DisplayControlId
  DisplayControlKind kind;
  DuRect rect;
  const char* text;   // a label's or button's text; null otherwise
  bool testModeOnly;  // the port numbers and their labels: shown in test mode only
};

// The display's size and controls.
inline constexpr int kDisplayWidthDu = 507;
inline constexpr int kDisplayHeightDu = 220;
std::span<const DisplayControl> DisplayControls();

// The control with this id, or null.
const DisplayControl* FindDisplayControl(int id);

}  // namespace qvt::frontend
