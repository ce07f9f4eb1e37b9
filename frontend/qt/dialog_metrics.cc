/*
 * Converts dialog units into pixels for a given font.
 */
#include "frontend/qt/dialog_metrics.h"

#include <QFontMetrics>
#include <QString>

namespace qvt::frontend {

DialogBase DialogBaseOf(const QFont& font) {
  const QFontMetrics metrics(font);
  const int letters = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // letters / 26 is twice the average letter width, and adding 1 then halving rounds it. For
  // example, 338 px gives 13, then 7.
  return {(letters / 26 + 1) / 2, metrics.height()};
}

QRect DuToPixels(const DuRect& du, DialogBase base) {
  const DuRect px = DuToUnits(du, base);
  return QRect(px.x, px.y, px.width, px.height);
}

QSize DuToPixels(int widthDu, int heightDu, DialogBase base) {
  return QSize(DuToX(widthDu, base), DuToY(heightDu, base));
}

}  // namespace qvt::frontend
