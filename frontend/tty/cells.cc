/*
 * Turns the display's model into character cells for a terminal. BarCells lays the progress bar's
 * paint rectangles and its centred percentage onto one row. The colour helpers map 0x00BBGGRR
 * colours onto the 8, 16 or 256 entry xterm palette, keeping greys on greys and text legible
 * against its cell. OneLine, Fit and Wrap shape field texts, and Sparkline draws the rate history
 * one character per second.
 */
#include "frontend/tty/cells.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qvt::frontend::tty {
namespace {

constexpr std::uint32_t Rgb(int r, int g, int b) {
  return static_cast<std::uint32_t>(b) << 16 | static_cast<std::uint32_t>(g) << 8 |
         static_cast<std::uint32_t>(r);
}
int Red(std::uint32_t c) { return static_cast<int>(c & 0xFF); }
int Green(std::uint32_t c) { return static_cast<int>(c >> 8 & 0xFF); }
int Blue(std::uint32_t c) { return static_cast<int>(c >> 16 & 0xFF); }
// Greys are matched with greys only: the nearest by distance can be a dull colour.
bool Neutral(std::uint32_t c) {
  constexpr int kMostTint = 24;
  return std::max({Red(c), Green(c), Blue(c)}) - std::min({Red(c), Green(c), Blue(c)}) < kMostTint;
}
// These are the usual 0.299, 0.587 and 0.114 brightness weights scaled to integers: white gives
// 255, and palette entry 7 gives 229.
int Luma(std::uint32_t c) { return (299 * Red(c) + 587 * Green(c) + 114 * Blue(c)) / 1000; }

// xterm's first sixteen colours.
constexpr std::uint32_t kSixteen[16] = {
    Rgb(0, 0, 0),       Rgb(205, 0, 0),   Rgb(0, 205, 0),   Rgb(205, 205, 0),
    Rgb(0, 0, 238),     Rgb(205, 0, 205), Rgb(0, 205, 205), Rgb(229, 229, 229),
    Rgb(127, 127, 127), Rgb(255, 0, 0),   Rgb(0, 255, 0),   Rgb(255, 255, 0),
    Rgb(92, 92, 255),   Rgb(255, 0, 255), Rgb(0, 255, 255), Rgb(255, 255, 255),
};
constexpr int kCubeLevels[6] = {0, 95, 135, 175, 215, 255};

int PaletteSize(int colours) {
  if (colours >= 256) return 256;
  if (colours >= 16) return 16;
  // Below eight colours there is no palette, so NearestColour then returns 0.
  return colours >= 8 ? 8 : 0;
}

// Differences in the three channels, squared and summed.
long Distance(std::uint32_t a, std::uint32_t b) {
  const long r = Red(a) - Red(b), g = Green(a) - Green(b), bl = Blue(a) - Blue(b);
  return r * r + g * g + bl * bl;
}

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || IsLineEnd(c); }

}  // namespace

std::vector<BarCell> BarCells(const BarState& bar, int width) {
  if (width <= 0) return {};
  std::vector<BarCell> cells(static_cast<std::size_t>(width), BarCell{bar.backColour});
  // Painting one pixel per cell at height 1 makes the rectangles' x coordinates cell indices;
  // rectangles reaching past the row are clipped below.
  const BarPaint paint = PaintBar(bar, 0, 0, width, 1);
  for (const PaintRect& r : paint.fills) {
    // With one colour for both, the bar's own rectangle is the one from the left edge.
    const bool filled = r.colour == bar.barColour &&
                        (bar.barColour != bar.backColour || (r.left == 0 && paint.percent > 0));
    for (int x = std::max(r.left, 0); x < std::min(r.right, width); ++x) {
      cells[static_cast<std::size_t>(x)].colour = r.colour;
      cells[static_cast<std::size_t>(x)].filled = filled;
    }
  }
  if (paint.hasText) {
    const int length = static_cast<int>(paint.text.size());
    // Truncating division centres the text: "42%" in 10 cells starts at cell 3; a text wider than
    // the row starts left of 0, and its outer characters are dropped.
    const int start = (width - length) / 2;
    for (int i = 0; i < length; ++i) {
      const int x = start + i;
      if (x < 0 || x >= width) continue;
      cells[static_cast<std::size_t>(x)].text = paint.text[static_cast<std::size_t>(i)];
      cells[static_cast<std::size_t>(x)].hasText = true;
    }
  }
  return cells;
}

std::uint32_t PaletteColour(int index) {
  if (index < 0 || index > 255) return 0;
  if (index < 16) return kSixteen[index];
  if (index < 232) {
    const int i = index - 16;
    // The 6x6x6 cube runs red, green, blue from most to least significant: index 196 is i = 180,
    // with red level 5 and green and blue 0, which is full red.
    return Rgb(kCubeLevels[i / 36], kCubeLevels[i / 6 % 6], kCubeLevels[i % 6]);
  }
  // The 24 greys step by 10 from 8: index 232 is 8 and 255 is 238.
  const int grey = 8 + 10 * (index - 232);
  return Rgb(grey, grey, grey);
}

int NearestColour(std::uint32_t colour, int colours) {
  int best = 0;
  long bestDistance = -1;
  const bool neutral = Neutral(colour);
  for (int i = 0; i < PaletteSize(colours); ++i) {
    // Black and entry 7 are neutral in every palette size, so a grey always finds a grey.
    if (neutral && !Neutral(PaletteColour(i))) continue;
    const long d = Distance(colour, PaletteColour(i));
    // Only a strictly smaller distance wins, so ties keep the lower index.
    if (bestDistance < 0 || d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  return best;
}

int TextColourOn(std::uint32_t colour, int background, int colours) {
  // Below this difference in brightness a text is hard to read.
  constexpr int kLeastContrast = 96;
  const int text = NearestColour(colour, colours);
  const int back = Luma(PaletteColour(background));
  if (std::abs(Luma(PaletteColour(text)) - back) >= kLeastContrast) return text;
  // Text too close in brightness is replaced: white on entry 7 (luma 255 against 229) becomes
  // black; on a dark back it becomes bright white with 16 or more colours, else entry 7.
  if (back > 127) return 0;
  return colours >= 16 ? 15 : 7;
}

std::string OneLine(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  std::string line;
  line.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsLineEnd(text[i])) {
      while (i + 1 < text.size() && IsLineEnd(text[i + 1])) ++i;
      line += ' ';
    } else {
      line += text[i] == '\t' ? ' ' : text[i];
    }
  }
  return line;
}

std::string Fit(std::string_view text, int width) {
  if (width <= 0) return std::string();
  // substr stops at the text's end, so shorter text is returned whole.
  return std::string(text.substr(0, static_cast<std::size_t>(width)));
}

std::vector<std::string> Wrap(std::string_view text, int width) {
  std::vector<std::string> lines;
  if (width <= 0) return lines;
  const auto w = static_cast<std::size_t>(width);
  while (!text.empty()) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty()) break;
    if (text.size() <= w) {
      lines.emplace_back(text);
      break;
    }
    // Breaks at the last blank within the first width + 1 bytes: "hello world foo" at width 8
    // gives "hello", "world" and "foo"; with no blank there, the word is cut at width.
    std::size_t cut = text.rfind(' ', w);
    if (cut == std::string_view::npos || cut == 0) cut = w;
    std::string_view line = text.substr(0, cut);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(cut);
  }
  return lines;
}

std::string Sparkline(const std::vector<double>& history, double top, int cells, bool unicode) {
  static const char* const kBlocks[8] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                         "\u2585", "\u2586", "\u2587", "\u2588"};
  static const char kAscii[] = ".:-=+*#@";
  if (cells <= 0) return std::string();
  const std::size_t shown = std::min(history.size(), static_cast<std::size_t>(cells));
  // Missing seconds pad the left side, so the newest value stays at the right edge.
  std::string line(static_cast<std::size_t>(cells) - shown, ' ');
  for (std::size_t i = history.size() - shown; i < history.size(); ++i) {
    const double v = history[i];
    // Written as negations, so NaN, zero, negatives and a non-positive top all show as blank.
    if (!(v > 0) || !(top > 0)) {
      line += ' ';
      continue;
    }
    // Heights round up: with top 100, a value of 30 gives ceil(2.4) = 3; anything above top is
    // height 8, and anything above zero is at least 1.
    const int level = std::clamp(static_cast<int>(std::ceil(v / top * 8)), 1, 8);
    if (unicode) {
      line += kBlocks[level - 1];
    } else {
      line += kAscii[level - 1];
    }
  }
  return line;
}

}  // namespace qvt::frontend::tty
