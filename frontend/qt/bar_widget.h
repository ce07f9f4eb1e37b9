// A TextProgressBar of the display model drawn in a window: a sunken frame around a
// client rectangle painted exactly as PaintBar says. The widget only reads the model;
// the window asks it to repaint when the model's bar has changed.
#pragma once

#include <QWidget>

#include "frontend/progress_paint.h"

namespace qvt::frontend {

// 0x00BBGGRR to a colour and back.
QColor ColourOf(std::uint32_t colourRef);
std::uint32_t ColourRefOf(const QColor& colour);

// The model bar's state as PaintBar takes it.
BarState BarStateOf(int control);

class BarWidget : public QWidget {
 public:
  // control: CompactaProgress or NoCompactaProgress.
  BarWidget(int control, QWidget* parent);

  // Asks for a repaint when the model's bar differs from what was last painted; true
  // when it did.
  bool Refresh();
  // The rectangle PaintBar paints, inside the frame.
  QRect ClientRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  const int control_;
  BarState painted_;
  bool pending_ = true;  // an update is asked for and not yet painted
};

}  // namespace qvt::frontend
