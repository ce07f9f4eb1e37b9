// The Setup dialog as the terminal shows it, without curses: which controls the form has,
// where the focus is, and what each key does to the form. The checks and the settings
// are the dialog's own (frontend/setup.h, DisplayController::AcceptSetup).
#pragma once

#include <string>
#include <vector>

#include "frontend/setup.h"

namespace qvt::frontend::tty {

enum class FormControl {
  kCpaPort,
  kNoCpaPort,
  kProtocol,  // "Demo TCP" or "Demo UDP"
  kOneThread,
  kBlockSize,
  kSocketBuffer,
  kOk,
  kCancel,
};

enum class FormKey {
  kNext,      // Tab, Down
  kPrevious,  // Shift-Tab, Up
  kLeft,
  kRight,
  kSpace,
  kBackspace,
  kEnter,
  kEscape,
  kChar,  // a printable character
};

class SetupEditor {
 public:
  enum class Outcome { kEditing, kOk, kCancel };

  // The form as the dialog opens: focus on the first port, its text selected.
  explicit SetupEditor(SetupForm form);

  // The controls shown, in the order Tab visits them; the Debug group only in test mode.
  std::vector<FormControl> Controls() const;
  // Enter is OK, except on Cancel; Escape is Cancel. On OK the caller checks the form
  // and calls Refuse when a field is in error.
  Outcome Press(FormKey key, char c = 0);
  // OK refused: the message is shown and the focus goes to the field in error, its
  // text selected (unless the field is hidden).
  void Refuse(const SetupError& error);

  const SetupForm& form() const { return form_; }
  FormControl focus() const { return focus_; }
  const std::string& message() const { return message_; }
  // The focused field's text is selected: typing replaces it, Backspace clears it.
  bool selected() const { return selected_; }

  // A number field's text; null for the other controls.
  const std::string* Text(FormControl control) const;
  // A number field's label (the dialog's), "" for the other controls.
  static const char* Label(FormControl control);

 private:
  std::string* Editable(FormControl control);
  void Move(int by);
  void Changed();

  SetupForm form_;
  FormControl focus_ = FormControl::kCpaPort;
  bool selected_ = true;
  std::string message_;
};

}  // namespace qvt::frontend::tty
