// The display's layout in dialog units and the rate traces, as both front ends take
// them, without a toolkit.
#include "frontend/display_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "frontend/rate_trace.h"
#include "frontend/rates.h"

namespace {

using qvt::frontend::DialogBase;
using qvt::frontend::DisplayControl;
using qvt::frontend::DisplayControlKind;
using qvt::frontend::DuRect;

TEST(DialogUnits, RoundToTheNearest) {
  struct Case {
    int du;
    DialogBase base;
    int x, y;
  };
  // Each case has x as du times base.x over 4 and y as du times base.y over 8, rounded to the
  // nearest: 507 with base {7, 15} is 887.25 and 950.625, so 887 and 951.
  const Case cases[] = {
      {0, {7, 15}, 0, 0},       {1, {7, 15}, 2, 2},  // 1.75 and 1.875
      {2, {6, 13}, 3, 3},                            // 3 and 3.25
      {507, {7, 15}, 887, 951},                      // 887.25 and 950.625
      {220, {7, 15}, 385, 413},                      // 385 and 412.5: a half goes up
      {507, {1, 1}, 127, 63},                        // cells: 126.75 and 63.375
      {220, {1, 1}, 55, 28},                         // 55 and 27.5
      {-6, {6, 13}, -9, -10},                        // -9 and -9.75
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvt::frontend::DuToX(c.du, c.base), c.x) << c.du;
    EXPECT_EQ(qvt::frontend::DuToY(c.du, c.base), c.y) << c.du;
  }
  // The rectangle converts field by field: x 15*7/4 = 26.25 gives 26, y 16*15/8 = 30, width
  // 476*7/4 = 833 and height 14*15/8 = 26.25 gives 26.
  EXPECT_EQ(qvt::frontend::DuToUnits({15, 16, 476, 14}, {7, 15}), (DuRect{26, 30, 833, 26}));
}

// Rectangles are half-open, so ones that only touch do not overlap: a at x 0 with width 10 and b
// at x 10.
bool Overlap(const DuRect& a, const DuRect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

TEST(DisplayLayout, EveryFieldOnceInsideTheDisplayWithoutOverlaps) {
  const auto controls = qvt::frontend::DisplayControls();
  std::set<int> ids;
  for (const DisplayControl& entry : controls) {
    // A failed insert means an id appears twice.
    EXPECT_TRUE(ids.insert(entry.id).second) << entry.id;
    EXPECT_GT(entry.rect.width, 0) << entry.id;
    EXPECT_GT(entry.rect.height, 0) << entry.id;
    EXPECT_LE(entry.rect.x + entry.rect.width, qvt::frontend::kDisplayWidthDu) << entry.id;
    EXPECT_LE(entry.rect.y + entry.rect.height, qvt::frontend::kDisplayHeightDu) << entry.id;
    const bool texted =
        entry.kind == DisplayControlKind::kLabel || entry.kind == DisplayControlKind::kButton;
    // Text is set exactly for labels and buttons; any other kind must carry none.
    EXPECT_EQ(entry.text != nullptr, texted) << entry.id;
    // Compares every pair, each one twice, skipping only the entry itself by address.
    for (const DisplayControl& other : controls) {
      if (&other == &entry) continue;
      EXPECT_FALSE(Overlap(entry.rect, other.rect)) << entry.id << " " << other.id;
    }
  }
  // The named fields must be present in the layout as well.
  for (int control :
       {CompactaProgress, NoCompactaProgress, StatusLine, CompactaStatus, NoCompactaStatus,
        RemoteHostField, NoCompactaPortField, CompactaPortField, NumberOfBytesField}) {
    EXPECT_TRUE(ids.count(control)) << control;
  }
}

TEST(DisplayLayout, ThePositionsAndTexts) {
  struct Case {
    int id;
    int x, y;
    const char* text;
    bool testModeOnly;
  };
  // The only cases flagged testModeOnly are the two port fields and their labels.
  const Case cases[] = {
      {CompactaProgress, 15, 16, nullptr, false},
      {CompactaPortField, 254, 35, nullptr, true},
      {qvt::frontend::kCompactaPortLabel, 227, 37, "Port", true},
      {CompactaStatus, 325, 35, nullptr, false},
      {NoCompactaProgress, 15, 81, nullptr, false},
      {NoCompactaPortField, 255, 99, nullptr, true},
      {qvt::frontend::kNoCompactaPortLabel, 228, 101, "Port", true},
      {NoCompactaStatus, 325, 100, nullptr, false},
      {RemoteHostField, 359, 175, nullptr, false},
      {qvt::frontend::kRemoteHostLabel, 300, 177, "Remote Host", false},
      {NumberOfBytesField, 359, 195, nullptr, false},
      {qvt::frontend::kNumberOfBytesLabel, 300, 195, "Number of Bytes", false},
      {StatusLine, 16, 202, nullptr, false},
      {qvt::frontend::kCloseButton, 110, 176, "Close", false},
      {qvt::frontend::kResetButton, 172, 176, "Reset", false},
      {qvt::frontend::kSetupButton, 234, 176, "Setup", false},
      {qvt::frontend::kPoweredByBanner, 16, 33, nullptr, false},
      {qvt::frontend::kNormalSpeedBanner, 16, 98, nullptr, false},
      {qvt::frontend::kHostsPicture, 16, 127, nullptr, false},
  };
  for (const Case& c : cases) {
    const DisplayControl* entry = qvt::frontend::FindDisplayControl(c.id);
    ASSERT_NE(entry, nullptr) << c.id;
    EXPECT_EQ(entry->rect.x, c.x) << c.id;
    EXPECT_EQ(entry->rect.y, c.y) << c.id;
    // EXPECT_STREQ counts two null pointers as equal, so controls without text pass with nullptr.
    EXPECT_STREQ(entry->text, c.text) << c.id;
    EXPECT_EQ(entry->testModeOnly, c.testModeOnly) << c.id;
  }
  EXPECT_EQ(qvt::frontend::FindDisplayControl(CompactaProgress)->rect.width, 476);
  EXPECT_EQ(qvt::frontend::FindDisplayControl(NoCompactaProgress)->rect.width, 476);
  // An unknown id yields no entry rather than a default.
  EXPECT_EQ(qvt::frontend::FindDisplayControl(12345), nullptr);
}

TEST(RateTrace, RoundScaleTops) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double mbps, top;
  } cases[] = {{0, 1},       {0.4, 1},   {1, 1},   {1.01, 2},  {2, 2},     {3, 5},
               {5, 5},       {7, 10},    {10, 10}, {199, 200}, {200, 200}, {201, 500},
               {4999, 5000}, {1e5, 1e5}, {-3, 1},  {nan, 1},   {inf, 1}};
  for (const auto& c : cases) EXPECT_EQ(qvt::frontend::RoundScaleTop(c.mbps), c.top) << c.mbps;
}

TEST(RateTrace, TheLastMinuteAtTheRightEnd) {
  constexpr int kSlots = qvt::frontend::RateBoard::kHistorySeconds;
  const qvt::frontend::RateTrace empty = qvt::frontend::TraceOf({});
  // With no samples every slot is zero and the top falls back to 1.
  EXPECT_EQ(empty.mbps, std::vector<double>(kSlots, 0.0));
  EXPECT_EQ(empty.top, 1);

  const qvt::frontend::RateTrace some = qvt::frontend::TraceOf({30, 120});
  ASSERT_EQ(some.mbps.size(), std::size_t{kSlots});
  // Samples fill from the right end, newest last, and the slots before them stay zero; the
  // largest, 120, rounds up to a top of 200.
  EXPECT_EQ(some.mbps[kSlots - 2], 30);
  EXPECT_EQ(some.mbps[kSlots - 1], 120);
  EXPECT_EQ(some.mbps[0], 0);
  EXPECT_EQ(some.top, 200);

  // Longer than a minute: only its last minute.
  std::vector<double> long_(kSlots + 5);
  for (std::size_t i = 0; i < long_.size(); ++i) long_[i] = static_cast<double>(i);
  // Values 0 to kSlots + 4 keep only the last kSlots, so the front is 5; a top of 100 needs the
  // largest kept value, kSlots + 4, to lie above 50 and at most 100.
  const qvt::frontend::RateTrace cut = qvt::frontend::TraceOf(long_);
  ASSERT_EQ(cut.mbps.size(), std::size_t{kSlots});
  EXPECT_EQ(cut.mbps.front(), 5);
  EXPECT_EQ(cut.mbps.back(), kSlots + 4);
  EXPECT_EQ(cut.top, 100);
}

}  // namespace
