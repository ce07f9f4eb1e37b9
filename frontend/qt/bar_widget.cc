/*
 * Connects the display model's progress bars to Qt. BarStateOf copies a model bar into the
 * BarState that PaintBar takes. A BarWidget compares that copy with the one it last painted and
 * asks for a repaint only on a difference. paintEvent takes a fresh copy, then draws the sunken
 * frame and PaintBar's rectangles and text.
 */
#include "frontend/qt/bar_widget.h"

#include <QPainter>

#include "engine/display.h"

namespace qvt::frontend {
namespace {

bool operator==(const BarState& a, const BarState& b) {
  return a.lower == b.lower && a.upper == b.upper && a.pos == b.pos && a.style == b.style &&
         a.barColour == b.barColour && a.backColour == b.backColour;
}

}  // namespace

// For example, 0x00336699 gives red 0x99, green 0x66 and blue 0x33; ColourRefOf packs them back.
QColor ColourOf(std::uint32_t c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

std::uint32_t ColourRefOf(const QColor& colour) {
  return static_cast<std::uint32_t>(colour.red()) |
         static_cast<std::uint32_t>(colour.green()) << 8 |
         static_cast<std::uint32_t>(colour.blue()) << 16;
}

BarState BarStateOf(int control) {
  const TextProgressBar& bar = DemoDisplay::Get().Bar(control);
  BarState state;
  state.lower = bar.lower();
  state.upper = bar.upper();
  state.pos = bar.pos();
  state.style = bar.style();
  state.barColour = bar.barColour();
  state.backColour = bar.backColour();
  return state;
}

BarWidget::BarWidget(int control, QWidget* parent) : QWidget(parent), control_(control) {
  // With this attribute, Qt does not erase the background before paintEvent.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

bool BarWidget::Refresh() {
  // pending_ starts true, so no update is asked for until the first paint has happened.
  if (pending_ || BarStateOf(control_) == painted_) return false;
  pending_ = true;
  update();
  return true;
}

QRect BarWidget::ClientRect() const { return rect().adjusted(1, 1, -1, -1); }

void BarWidget::paintEvent(QPaintEvent*) {
  // The copy is taken while painting, so painted_ matches the screen even if the model changed
  // after Refresh.
  painted_ = BarStateOf(control_);
  pending_ = false;
  QPainter painter(this);
  // The control's sunken edge, outside the client rectangle.
  const QRect outer = rect();
  painter.setPen(palette().color(QPalette::Dark));
  painter.drawLine(outer.topLeft(), outer.topRight());
  painter.drawLine(outer.topLeft(), outer.bottomLeft());
  painter.setPen(palette().color(QPalette::Light));
  painter.drawLine(outer.bottomLeft(), outer.bottomRight());
  painter.drawLine(outer.topRight(), outer.bottomRight());

  const QRect client = ClientRect();
  const BarPaint paint =
      PaintBar(painted_, client.left(), client.top(), client.width(), client.height());
  for (const PaintRect& r : paint.fills) {
    // PaintRect excludes its right and bottom edges, while a QRect built from two points includes
    // both, hence the -1. For example, {0, 0, 10, 5} fills x from 0 to 9.
    painter.fillRect(QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1)),
                     ColourOf(r.colour));
  }
  if (paint.hasText) {
    QFont font = this->font();
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(ColourOf(kWhite));
    painter.setBackgroundMode(Qt::TransparentMode);
    painter.drawText(client, Qt::AlignCenter, QString::fromStdString(paint.text));
  }
}

}  // namespace qvt::frontend
