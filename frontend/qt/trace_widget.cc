/*
 * Paints a rate trace: a rounded frame, the title and the top of scale above the plot, the time
 * axis below it, a dotted grid at quarters, and the values as a line over a gradient fill.
 * SetTrace repaints only for a trace that differs from the stored one.
 */
#include "frontend/qt/trace_widget.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace qvt::frontend {
namespace {

// Whole numbers for 0 and from 10 up, two significant digits otherwise: 200 gives "200", 2.5 gives
// "2.5", 0.25 gives "0.25".
QString Rate(double mbps) {
  return mbps >= 10 || mbps == 0 ? QString::number(mbps, 'f', 0) : QString::number(mbps, 'g', 2);
}

}  // namespace

TraceWidget::TraceWidget(const QString& title, const QColor& colour, QWidget* parent)
    : QWidget(parent), title_(title), colour_(colour), trace_(TraceOf({})) {}

void TraceWidget::SetTrace(const RateTrace& trace) {
  if (trace == trace_) return;
  trace_ = trace;
  update();
}

void TraceWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(palette().color(QPalette::Mid));
  painter.setBrush(palette().color(QPalette::Base));
  painter.drawRoundedRect(frame, 4, 4);

  const QFontMetrics metrics(font());
  const int line = metrics.height();
  // Leaves one text line plus a few pixels above and below the plot; a widget too small for that
  // paints only its frame.
  const QRectF plot = frame.adjusted(8, line + 4, -8, -(line + 2));
  if (plot.width() <= 0 || plot.height() <= 0) return;

  // Title and the top of scale over the plot, the time axis under it.
  painter.setPen(palette().color(QPalette::Text));
  QFont bold = font();
  bold.setBold(true);
  painter.setFont(bold);
  painter.drawText(QRectF(plot.left(), frame.top() + 2, plot.width(), line),
                   Qt::AlignLeft | Qt::AlignVCenter, title_);
  painter.setFont(font());
  const QColor muted = palette().color(QPalette::PlaceholderText);
  painter.setPen(muted);
  painter.drawText(QRectF(plot.left(), frame.top() + 2, plot.width(), line),
                   Qt::AlignRight | Qt::AlignVCenter, Rate(trace_.top) + QStringLiteral(" MB/s"));
  painter.drawText(QRectF(plot.left(), plot.bottom() + 1, plot.width(), line),
                   Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("1 min ago"));
  painter.drawText(QRectF(plot.left(), plot.bottom() + 1, plot.width(), line),
                   Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("now"));

  // Grid: quarters of the scale.
  QColor grid = palette().color(QPalette::Mid);
  grid.setAlpha(70);
  painter.setPen(QPen(grid, 1, Qt::DotLine));
  for (int i = 0; i <= 4; ++i) {
    const double y = plot.top() + plot.height() * i / 4;
    painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
  }

  const std::size_t n = trace_.mbps.size();
  // One point makes no line. With n values, the i-th sits at i/(n-1) of the width, so the first is
  // on the left edge and the last on the right.
  if (n < 2) return;
  QPainterPath curve;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = plot.left() + plot.width() * static_cast<double>(i) / (n - 1);
    // Values above top are drawn on the top edge, and negative ones on the bottom edge.
    const double v = std::clamp(trace_.mbps[i] / trace_.top, 0.0, 1.0);
    const QPointF point(x, plot.bottom() - plot.height() * v);
    if (i == 0) {
      curve.moveTo(point);
    } else {
      curve.lineTo(point);
    }
  }
  // The fill closes the curve down to the bottom corners and is painted first, so the line stays
  // on top of it.
  QPainterPath area = curve;
  area.lineTo(plot.bottomRight());
  area.lineTo(plot.bottomLeft());
  area.closeSubpath();
  QLinearGradient fill(plot.topLeft(), plot.bottomLeft());
  QColor top = colour_, bottom = colour_;
  top.setAlpha(110);
  bottom.setAlpha(20);
  fill.setColorAt(0, top);
  fill.setColorAt(1, bottom);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawPath(area);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(colour_, 1.6));
  painter.drawPath(curve);
}

}  // namespace qvt::frontend
