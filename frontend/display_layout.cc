/*
 * Holds the display's control table in dialog units and turns dialog units into a front end's
 * units. X and width are scaled by a quarter of the average character width, and y and height by
 * an eighth of the character height. FindDisplayControl searches the same table that
 * DisplayControls exposes.
 */
#include "frontend/display_layout.h"

namespace qvt::frontend {
namespace {

using Kind = DisplayControlKind;

// The positions are the display's; the sizes, which it leaves open, are chosen so that
// nothing overlaps and the status texts have three lines.
constexpr DisplayControl kControls[] = {
    {CompactaProgress, Kind::kBar, {15, 16, 476, 14}, nullptr, false},
    {kPoweredByBanner, Kind::kArt, {16, 33, 200, 42}, nullptr, false},
    {kCompactaPortLabel, Kind::kLabel, {227, 37, 24, 8}, "Port", true},
    {CompactaPortField, Kind::kNumberField, {254, 35, 40, 12}, nullptr, true},
    {CompactaStatus, Kind::kText, {325, 35, 166, 26}, nullptr, false},
    {NoCompactaProgress, Kind::kBar, {15, 81, 476, 14}, nullptr, false},
    {kNormalSpeedBanner, Kind::kArt, {16, 98, 200, 24}, nullptr, false},
    {kNoCompactaPortLabel, Kind::kLabel, {228, 101, 24, 8}, "Port", true},
    {NoCompactaPortField, Kind::kNumberField, {255, 99, 40, 12}, nullptr, true},
    {NoCompactaStatus, Kind::kText, {325, 100, 166, 26}, nullptr, false},
    {kHostsPicture, Kind::kArt, {16, 127, 200, 44}, nullptr, false},
    {kRemoteHostLabel, Kind::kLabel, {300, 177, 57, 8}, "Remote Host", false},
    {RemoteHostField, Kind::kTextField, {359, 175, 132, 12}, nullptr, false},
    {kNumberOfBytesLabel, Kind::kLabel, {300, 195, 57, 12}, "Number of Bytes", false},
    {NumberOfBytesField, Kind::kNumberField, {359, 195, 132, 12}, nullptr, false},
    {StatusLine, Kind::kText, {16, 202, 280, 10}, nullptr, false},
    {kCloseButton, Kind::kButton, {110, 176, 50, 14}, "Close", false},
    {kResetButton, Kind::kButton, {172, 176, 50, 14}, "Reset", false},
    {kSetupButton, Kind::kButton, {234, 176, 50, 14}, "Setup", false},
};

int Scaled(int du, int base, int per) {
  // Multiplied in long long, so a large unit count times a pixel base cannot overflow int.
  const long long product = static_cast<long long>(du) * base;
  const long long half = per / 2;
  // Halves go away from zero: du 1 at width 6 gives 6/4 = 1.5, and (6 + 2) / 4 = 2; du -1 gives
  // -((6 + 2) / 4) = -2.
  return static_cast<int>(product >= 0 ? (product + half) / per : -((-product + half) / per));
}

}  // namespace

int DuToX(int du, DialogBase base) { return Scaled(du, base.charWidth, 4); }
// A control at y 35 with a character height of 13 comes to (455 + 4) / 8 = 57.
int DuToY(int du, DialogBase base) { return Scaled(du, base.charHeight, 8); }

DuRect DuToUnits(const DuRect& du, DialogBase base) {
  return {DuToX(du.x, base), DuToY(du.y, base), DuToX(du.width, base), DuToY(du.height, base)};
}

std::span<const DisplayControl> DisplayControls() { return kControls; }

const DisplayControl* FindDisplayControl(int id) {
  for (const DisplayControl& entry : kControls) {
    // A linear scan of the nineteen entries; the first entry with a matching id wins.
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

}  // namespace qvt::frontend
