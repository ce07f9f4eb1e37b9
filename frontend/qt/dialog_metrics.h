// Dialog units in pixels, from a font's metrics.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

#include "frontend/display_layout.h"

namespace qvt::frontend {

// The font's average width of the 52 letters (rounded) and its height, in pixels.
DialogBase DialogBaseOf(const QFont& font);

QRect DuToPixels(const DuRect& du, DialogBase base);
QSize DuToPixels(int widthDu, int heightDu, DialogBase base);

}  // namespace qvt::frontend
