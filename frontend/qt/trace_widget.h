// A port's rate over the last minute (frontend/rate_trace.h), drawn as a filled line
// under a round top of scale.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include "frontend/rate_trace.h"

namespace qvt::frontend {

class TraceWidget : public QWidget {
 public:
  TraceWidget(const QString& title, const QColor& colour, QWidget* parent);

  // Repaints only when the trace differs from the one shown.
  void SetTrace(const RateTrace& trace);
  const RateTrace& trace() const { return trace_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString title_;
  QColor colour_;
  RateTrace trace_;
};

}  // namespace qvt::frontend
