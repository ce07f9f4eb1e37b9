// What the terminal display draws, in character cells, without curses: the progress
// bar's cells from its painting, colours of the palette a terminal has, one-line field
// texts and the rate trace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/progress_paint.h"

namespace qvt::frontend::tty {

// One cell of a bar: the colour painted behind it (0x00BBGGRR) and, where the
// percentage stands, its character.
struct BarCell {
  std::uint32_t colour = 0;
  bool filled = false;  // painted in the bar colour (reverse video without colours)
  char text = ' ';
  bool hasText = false;
  bool operator==(const BarCell&) const = default;
};

// The bar painted one row high and width cells wide. Cells that no rectangle covers
// (the one-pixel gap after the filled part, which is a whole cell here) show the back
// colour, as the control's own background does. The percentage text is centred.
std::vector<BarCell> BarCells(const BarState& bar, int width);

// The palette index nearest to colour (0x00BBGGRR) among the first colours (8, 16 or
// 256) of the usual xterm palette.
int NearestColour(std::uint32_t colour, int colours);
// The palette entry's colour as 0x00BBGGRR.
std::uint32_t PaletteColour(int index);
// The index for text in colour on the cell colour background: colour's nearest, or
// black where that would hardly stand out (white text on a light back colour).
int TextColourOn(std::uint32_t colour, int background, int colours);

// A field's text on one line: blanks and line ends around it dropped, each run of line
// ends within it turned into one blank, tabs into blanks.
std::string OneLine(std::string_view text);
// text cut to at most width bytes (the display's texts are ASCII); "" for width <= 0.
std::string Fit(std::string_view text, int width);

// text in lines of at most width bytes, broken at blanks where it can be (a word longer
// than width is cut).
std::vector<std::string> Wrap(std::string_view text, int width);

// The rate over time as cells characters, newest at the right: one cell per second of
// history (the oldest dropped when there are more), each with one of eight heights of
// top; zero and the seconds before the history began are blank. UTF-8 block elements
// when unicode, else ASCII.
std::string Sparkline(const std::vector<double>& history, double top, int cells, bool unicode);

}  // namespace qvt::frontend::tty
