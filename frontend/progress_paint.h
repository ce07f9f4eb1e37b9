// How a TextProgressBar is painted, as rectangles, colours and a text: both front
// ends (the window and the terminal) draw from this, so the geometry is tested without
// any toolkit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvt::frontend {

// Colours are 0x00BBGGRR.
inline constexpr std::uint32_t kWhite = 0x00FFFFFF;

struct PaintRect {
  int left, top, right, bottom;  // right and bottom excluded
  std::uint32_t colour;
  bool operator==(const PaintRect&) const = default;
};

struct BarPaint {
  std::vector<PaintRect> fills;  // in painting order
  bool hasText = false;          // style 2: the percentage, centred, in white, no background
  std::string text;              // "%d %c": "50 %"
  std::uint32_t percent = 0;
};

struct BarState {
  std::uint32_t lower = 0, upper = 100, pos = 0;
  int style = 0;  // 0 blocks, 1 solid, 2 solid with text
  std::uint32_t barColour = 0, backColour = 0;
};

// The painting of a bar on the client rectangle (left, top, width, height). The
// percentage is pos x 100 / (upper - lower), pos not reduced by lower (0 for an empty
// range); nothing is painted outside the rectangle.
BarPaint PaintBar(const BarState& bar, int left, int top, int width, int height);

}  // namespace qvt::frontend
