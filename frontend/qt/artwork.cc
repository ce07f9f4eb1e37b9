/*
 * Draws the display's pictures with QPainter, sizing every shape from the rectangle it is given
 * rather than from fixed pixel sizes. Each public painter saves the painter, turns on
 * antialiasing, draws, and restores the painter, so its pen, brush and font changes stay inside
 * the call. Most of them build on the private helpers: Card for gradient panels, Funnel for
 * converging lines, Monitor and Tower for the hosts, and Link for arrows carrying packets. AppIcon
 * renders the icon painter into pixmaps of several sizes, and ArtWidget runs any of these painters
 * over its own rectangle.
 */
#include "frontend/qt/artwork.h"

#include <QLinearGradient>
#include <QPainterPath>
#include <QPixmap>
#include <QRadialGradient>
#include <cmath>

namespace qvt::frontend {
namespace {

const QColor kDeep(13, 59, 102);
const QColor kTeal(17, 138, 141);
const QColor kSlate(84, 94, 107);
const QColor kSlateLight(136, 146, 158);

QFont PixelFont(const QFont& base, double pixels, bool bold) {
  QFont font = base;
  // The pixel size is rounded and never below 6, so a tiny rectangle still gets a readable font.
  font.setPixelSize(std::max(6, static_cast<int>(std::lround(pixels))));
  font.setBold(bold);
  return font;
}

void Card(QPainter& p, const QRectF& r, const QColor& from, const QColor& to) {
  QLinearGradient fill(r.topLeft(), r.bottomRight());
  fill.setColorAt(0, from);
  fill.setColorAt(1, to);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  // The corner radius follows the height but stops at 8 px. A 20 px card gets 3.6, and a 100 px
  // card gets 8.
  const double radius = std::min(r.height() * 0.18, 8.0);
  p.drawRoundedRect(r, radius, radius);
  // A soft sheen over the upper half.
  QLinearGradient sheen(r.topLeft(), QPointF(r.left(), r.center().y()));
  sheen.setColorAt(0, QColor(255, 255, 255, 46));
  sheen.setColorAt(1, QColor(255, 255, 255, 0));
  p.setBrush(sheen);
  // The sheen is a second rounded rectangle of half the height, painted over the fill with white
  // fading from alpha 46 to clear.
  p.drawRoundedRect(QRectF(r.left(), r.top(), r.width(), r.height() / 2), radius, radius);
}

// Lines that come in spread over the height and leave packed together: compression.
void Funnel(QPainter& p, const QRectF& area, int lines, double squeeze, const QColor& colour) {
  p.setPen(QPen(colour, std::max(1.0, area.height() / 22), Qt::SolidLine, Qt::RoundCap));
  const double cy = area.center().y();
  for (int i = 0; i < lines; ++i) {
    // f runs from -0.5 to 0.5 across the lines; a single line gets 0, which avoids dividing by
    // zero. With 5 lines, f is -0.5, -0.25, 0, 0.25 and 0.5.
    const double f = lines == 1 ? 0 : (static_cast<double>(i) / (lines - 1) - 0.5);
    const double yIn = cy + f * area.height();
    // The exit spread is the entry spread times squeeze. A squeeze of 0.25 packs the lines into a
    // quarter of the height; 1.0 leaves them parallel.
    const double yOut = cy + f * area.height() * squeeze;
    QPainterPath path(QPointF(area.left(), yIn));
    const double mid = area.left() + area.width() * 0.55;
    // Both control points sit at 55 % of the width, so each curve starts level, bends in the
    // middle and leaves level.
    path.cubicTo(QPointF(mid, yIn), QPointF(mid, yOut), QPointF(area.right(), yOut));
    p.drawPath(path);
  }
}

void Monitor(QPainter& p, const QRectF& r) {
  // The screen takes the top 72 % of the height. The neck (16 %) and the base (12 %) share the
  // rest.
  const QRectF screen(r.left(), r.top(), r.width(), r.height() * 0.72);
  p.setPen(QPen(QColor(45, 52, 62), std::max(1.0, r.width() / 30)));
  QLinearGradient glass(screen.topLeft(), screen.bottomRight());
  glass.setColorAt(0, QColor(120, 190, 230));
  glass.setColorAt(1, QColor(30, 90, 150));
  p.setBrush(glass);
  p.drawRoundedRect(screen, 3, 3);
  // A few lines of text on the screen.
  p.setPen(QPen(QColor(255, 255, 255, 150), std::max(1.0, r.height() / 28)));
  for (int i = 0; i < 3; ++i) {
    const double y = screen.top() + screen.height() * (0.3 + 0.2 * i);
    p.drawLine(QPointF(screen.left() + screen.width() * 0.18, y),
               QPointF(screen.left() + screen.width() * (0.82 - 0.18 * (i % 2)), y));
  }
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(45, 52, 62));
  const double neck = r.width() * 0.12;
  p.drawRect(QRectF(r.center().x() - neck / 2, screen.bottom(), neck, r.height() * 0.16));
  p.drawRoundedRect(QRectF(r.center().x() - r.width() * 0.3, r.bottom() - r.height() * 0.12,
                           r.width() * 0.6, r.height() * 0.12),
                    2, 2);
}

void Tower(QPainter& p, const QRectF& r) {
  QLinearGradient body(r.topLeft(), r.topRight());
  body.setColorAt(0, QColor(70, 78, 90));
  body.setColorAt(1, QColor(40, 46, 55));
  p.setPen(QPen(QColor(30, 34, 40), 1));
  p.setBrush(body);
  p.drawRoundedRect(r, 3, 3);
  // Drive bays with their lights.
  for (int i = 0; i < 3; ++i) {
    // The three bays sit at 12, 28 and 44 % of the height; the vents below them start at 66 %.
    const QRectF bay(r.left() + r.width() * 0.15, r.top() + r.height() * (0.12 + 0.16 * i),
                     r.width() * 0.7, r.height() * 0.1);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(95, 105, 118));
    p.drawRoundedRect(bay, 1.5, 1.5);
    // The first bay's light is green and the others are blue.
    p.setBrush(i == 0 ? QColor(90, 220, 120) : QColor(60, 170, 220));
    const double d = bay.height() * 0.5;
    p.drawEllipse(QRectF(bay.right() - d * 1.6, bay.center().y() - d / 2, d, d));
  }
  // Vents.
  p.setPen(QPen(QColor(25, 28, 33), 1));
  for (int i = 0; i < 4; ++i) {
    const double y = r.top() + r.height() * (0.66 + 0.07 * i);
    p.drawLine(QPointF(r.left() + r.width() * 0.2, y), QPointF(r.right() - r.width() * 0.2, y));
  }
}

void Link(QPainter& p, double x0, double x1, double y, const QColor& colour, double packet,
          int packets, double height) {
  p.setPen(QPen(colour, std::max(1.0, height / 6), Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(x0, y), QPointF(x1, y));
  // The arrow head at the server's end.
  QPainterPath head;
  const double a = height * 0.7;
  head.moveTo(x1, y);
  head.lineTo(x1 - a, y - a * 0.6);
  head.lineTo(x1 - a, y + a * 0.6);
  head.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawPath(head);
  // Packets riding on the link.
  const double span = x1 - a - x0;
  for (int i = 0; i < packets; ++i) {
    // Packet centres fall at (i + 0.7) / (packets + 0.4) of the span. For 3 packets that is 0.21,
    // 0.50 and 0.79, so no packet touches either end.
    const double cx = x0 + span * (i + 0.7) / (packets + 0.4);
    QRectF box(cx - packet / 2, y - height / 2, packet, height);
    p.setBrush(colour.lighter(125));
    p.setPen(QPen(colour.darker(130), 1));
    p.drawRoundedRect(box, 2, 2);
  }
}

}  // namespace

void PaintPoweredBy(QPainter& p, const QRectF& r) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  Card(p, r, kDeep, kTeal);
  const double h = r.height();
  const double pad = h * 0.18;
  // The funnel sits in the right third with a squeeze of 0.25, and the packed bundle is drawn just
  // to its right.
  Funnel(p, QRectF(r.right() - r.width() * 0.34, r.top() + h * 0.2, r.width() * 0.2, h * 0.6), 5,
         0.25, QColor(255, 255, 255, 120));
  // The packed bundle leaving the funnel.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 200));
  const double w = r.width() * 0.07;
  p.drawRoundedRect(QRectF(r.right() - r.width() * 0.14, r.center().y() - h * 0.1, w, h * 0.2), 2,
                    2);

  p.setPen(QColor(255, 255, 255, 210));
  p.setFont(PixelFont(p.font(), h * 0.2, false));
  const QRectF top(r.left() + pad, r.top() + h * 0.1, r.width() * 0.6, h * 0.3);
  p.drawText(top, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Powered By"));
  p.setPen(Qt::white);
  // The name is bold at 0.42 of the height, with letter spacing widened to 104 %, and sits below
  // the smaller "Powered By".
  QFont name = PixelFont(p.font(), h * 0.42, true);
  name.setLetterSpacing(QFont::PercentageSpacing, 104);
  p.setFont(name);
  p.drawText(QRectF(r.left() + pad, r.top() + h * 0.36, r.width() * 0.62, h * 0.54),
             Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Compacta"));
  p.restore();
}

void PaintNormalSpeed(QPainter& p, const QRectF& r) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  Card(p, r, kSlate, kSlateLight);
  const double h = r.height();
  // Plain lines, as wide apart when they leave as when they came.
  Funnel(p, QRectF(r.right() - r.width() * 0.34, r.top() + h * 0.25, r.width() * 0.27, h * 0.5), 4,
         1.0, QColor(255, 255, 255, 110));
  p.setPen(Qt::white);
  p.setFont(PixelFont(p.font(), h * 0.5, true));
  p.drawText(QRectF(r.left() + h * 0.3, r.top(), r.width() * 0.65, h),
             Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Normal Speed"));
  p.restore();
}

void PaintHosts(QPainter& p, const QRectF& r) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // A light card to stand on.
  QLinearGradient ground(r.topLeft(), r.bottomLeft());
  ground.setColorAt(0, QColor(250, 252, 254));
  ground.setColorAt(1, QColor(228, 234, 240));
  p.setPen(QPen(QColor(200, 208, 216), 1));
  p.setBrush(ground);
  p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);

  const double h = r.height();
  const double label = h * 0.2;
  // The label row takes 0.2 of the height and the margins take 0.16, leaving 0.64 for the
  // pictures. The monitor is 1.25 times as wide as it is tall, and the tower 0.62 times.
  const double art = h - label - h * 0.16;
  const QRectF client(r.left() + h * 0.22, r.top() + h * 0.1, art * 1.25, art);
  const QRectF server(r.right() - h * 0.22 - art * 0.62, r.top() + h * 0.1, art * 0.62, art);
  Monitor(p, client);
  Tower(p, server);

  p.setPen(QColor(60, 68, 80));
  p.setFont(PixelFont(p.font(), label * 0.85, false));
  const double ly = client.bottom() + h * 0.02;
  // Each label is centred in a box 2h wide around its picture's centre, so text wider than the
  // picture is not clipped.
  p.drawText(QRectF(client.center().x() - h, ly, 2 * h, label), Qt::AlignCenter,
             QStringLiteral("Client"));
  p.drawText(QRectF(server.center().x() - h, ly, 2 * h, label), Qt::AlignCenter,
             QStringLiteral("Server"));

  const double x0 = client.right() + h * 0.12, x1 = server.left() - h * 0.12;
  const double packet = h * 0.12;
  // The upper teal link carries six small packets and the lower slate link three packets 2.2 times
  // as long. Together they contrast compact traffic with plain traffic.
  Link(p, x0, x1, client.top() + art * 0.3, kTeal, packet * 0.8, 6, packet * 0.8);
  Link(p, x0, x1, client.top() + art * 0.68, kSlateLight, packet * 2.2, 3, packet * 0.8);
  p.restore();
}

void PaintAppIcon(QPainter& p, const QRectF& r) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const double s = std::min(r.width(), r.height());
  const QRectF box(r.center().x() - s / 2, r.center().y() - s / 2, s, s);
  QLinearGradient fill(box.topLeft(), box.bottomRight());
  fill.setColorAt(0, kTeal.lighter(115));
  fill.setColorAt(1, kDeep);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(box, s * 0.2, s * 0.2);
  // A "C" whose mouth lets out a packed bundle.
  const QRectF ring = box.adjusted(s * 0.2, s * 0.2, -s * 0.2, -s * 0.2);
  p.setPen(QPen(Qt::white, s * 0.12, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  // Qt angles are in sixteenths of a degree. The arc starts at 40° and runs 280°, leaving an 80°
  // mouth facing right, where the bundle is drawn.
  p.drawArc(ring, 40 * 16, 280 * 16);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 230));
  const double b = s * 0.16;
  p.drawRoundedRect(QRectF(ring.right() - b * 0.9, ring.center().y() - b / 2, b, b), b * 0.2,
                    b * 0.2);
  p.restore();
}

QIcon AppIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128}) {
    QPixmap pixmap(size, size);
    // The transparent fill before painting keeps the corners outside the rounded box clear.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    PaintAppIcon(painter, QRectF(0, 0, size, size));
    // Painting is ended before the pixmap is added to the icon.
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

ArtWidget::ArtWidget(Artwork art, QWidget* parent) : QWidget(parent), art_(std::move(art)) {}

void ArtWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The painter takes the widget's font, so PixelFont scales from that font.
  painter.setFont(font());
  art_(painter, QRectF(rect()));
}

}  // namespace qvt::frontend
