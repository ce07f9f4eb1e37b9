// The display's pictures, drawn here and scaled to any rectangle: the two banners
// beside the bars, the picture of the two hosts, and the application's icon.
#pragma once

#include <QIcon>
#include <QPainter>
#include <QRectF>
#include <QWidget>
#include <functional>

namespace qvt::frontend {

using Artwork = std::function<void(QPainter&, const QRectF&)>;

// "Powered By" over the product's name.
void PaintPoweredBy(QPainter& painter, const QRectF& r);
// "Normal Speed".
void PaintNormalSpeed(QPainter& painter, const QRectF& r);
// A client and this server joined by two links: one carrying compact packets, one
// carrying plain ones.
void PaintHosts(QPainter& painter, const QRectF& r);
void PaintAppIcon(QPainter& painter, const QRectF& r);

QIcon AppIcon();

// A widget that shows one of them.
class ArtWidget : public QWidget {
 public:
  ArtWidget(Artwork art, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Artwork art_;
};

}  // namespace qvt::frontend
