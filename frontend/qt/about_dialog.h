// The about box "About Compacta Demo Server": the application's icon, its version
// text and OK.
#pragma once

#include <QDialog>

namespace qvt::frontend {

class AboutDialog : public QDialog {
 public:
  explicit AboutDialog(QWidget* parent);
};

}  // namespace qvt::frontend
