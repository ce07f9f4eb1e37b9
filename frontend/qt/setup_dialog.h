// The Setup dialog "Compacta Demo Program": the form of frontend/setup.h in a window.
// OK hands the form to the display's commands; a field in error is reported in a
// message box and gets the focus, and the dialog stays open.
#pragma once

#include <QDialog>
#include <functional>
#include <map>
#include <optional>

#include "frontend/setup.h"

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QRadioButton;

namespace qvt::frontend {

class SetupDialog : public QDialog {
 public:
  // The first field in error, or nothing when the settings were taken.
  using Accept = std::function<std::optional<SetupError>(const SetupForm&)>;

  SetupDialog(const SetupForm& form, Accept accept, QWidget* parent);

  // The form as the user has left it.
  SetupForm Form() const;
  // The number edit of a control of the form (kSetupCpaPort, ...).
  QLineEdit* Edit(int control) const;
  QRadioButton* tcp() const { return tcp_; }
  QRadioButton* udp() const { return udp_; }
  QCheckBox* oneThread() const { return oneThread_; }
  QGroupBox* debugGroup() const { return debug_; }

  void accept() override;

 private:
  Accept accept_;
  const bool showDebug_;
  std::map<int, QLineEdit*> edits_;
  QRadioButton* tcp_;
  QRadioButton* udp_;
  QCheckBox* oneThread_;
  QGroupBox* debug_;
};

}  // namespace qvt::frontend
