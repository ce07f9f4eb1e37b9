/*
 * Turns a bar's state into the rectangles and text to paint, with no toolkit involved. PaintBar
 * works out the percentage and the filled width. It then lays out either spaced blocks (style 0)
 * or a solid fill followed by the background, adding the percentage text for style 2. Each
 * rectangle goes through Fill, which clips it at the client's right edge and drops it if it ends
 * up empty.
 */
#include "frontend/progress_paint.h"

#include <algorithm>

namespace qvt::frontend {
namespace {

void Fill(BarPaint* paint, int left, int top, int right, int bottom, int clipRight,
          std::uint32_t colour) {
  right = std::min(right, clipRight);
  if (right > left && bottom > top) paint->fills.push_back({left, top, right, bottom, colour});
}

}  // namespace

BarPaint PaintBar(const BarState& bar, int left, int top, int width, int height) {
  BarPaint paint;
  if (width <= 0 || height <= 0) return paint;
  const std::uint32_t span = bar.upper - bar.lower;
  const std::uint32_t percent =
      span == 0 ? 0 : static_cast<std::uint32_t>(std::uint64_t{bar.pos} * 100 / span);
  paint.percent = percent;
  const std::uint64_t wide = std::uint64_t{static_cast<std::uint32_t>(width)} * percent / 100;
  // The clamp keeps the int conversion in range when percent passes 100. For example, width 200 at
  // 25 % gives filled 50.
  const int filled = static_cast<int>(std::min<std::uint64_t>(wide, 0x3FFFFFFF));
  const int right = left + width;
  const int bottom = top + height;

  if (bar.style == 0) {
    // Blocks of the bar colour, a pitch apart and inset on every side.
    const int pitch = std::max(1, height * 75 / 100);
    const int inset = std::max(1, height * 5 / 100);
    for (int x = 0; x < filled && x < width; x += pitch) {
      Fill(&paint, left + x + inset, top + inset, left + x + pitch - inset, bottom - inset, right,
           bar.barColour);
    }
    // Rounds filled up to a whole pitch, so the background starts after the last block's cell. For
    // example, filled 50 with pitch 15 gives 60.
    const int firstNotDrawn = (filled + pitch - 1) / pitch * pitch;
    if (percent < 100)
      Fill(&paint, left + firstNotDrawn, top, right, bottom, right, bar.backColour);
    return paint;
  }

  if (percent > 0) Fill(&paint, left, top, left + filled, bottom, right, bar.barColour);
  if (percent < 100) {
    Fill(&paint, left + filled + (percent > 0 ? 1 : 0), top, right, bottom, right, bar.backColour);
  }
  if (bar.style == 2) {
    paint.hasText = true;
    paint.text = std::to_string(percent) + " %";
  }
  return paint;
}

}  // namespace qvt::frontend
