/*
 * Holds the Setup form as the terminal edits it: a copy of the form, the focused control, whether
 * the focused number field's text is selected, and the message from the last refusal. Press turns
 * one key into either a change to that state or an outcome. Moves walk the list from Controls,
 * which depends on showDebug, and every edit ends with Changed, which drops the selection and the
 * message. After a failed check, the caller passes the error to Refuse, which maps the dialog's
 * field id back to a control through the number-field table.
 */
#include "frontend/tty/setup_editor.h"

#include <algorithm>
#include <iterator>

namespace qvt::frontend::tty {
namespace {

// Longer than any number a field takes, so that a mistyped value still shows whole.
constexpr std::size_t kLongestText = 12;

// Pairs each editable control with the dialog's field id. The id finds the label in kSetupFields
// and maps an error back to a control in Refuse.
struct NumberField {
  FormControl control;
  int id;  // the dialog's
};
constexpr NumberField kNumberFields[] = {
    {FormControl::kCpaPort, kSetupCpaPort},
    {FormControl::kNoCpaPort, kSetupNoCpaPort},
    {FormControl::kBlockSize, kSetupBlockSize},
    {FormControl::kSocketBuffer, kSetupSocketBuffer},
};

// Null for every control without a text field: Protocol, One Thread, OK and Cancel.
const NumberField* NumberFieldOf(FormControl control) {
  for (const NumberField& n : kNumberFields) {
    if (n.control == control) return &n;
  }
  return nullptr;
}

bool IsNumber(FormControl control) { return NumberFieldOf(control) != nullptr; }

}  // namespace

SetupEditor::SetupEditor(SetupForm form) : form_(std::move(form)) {}

// Move wraps around this list, so Tab from Cancel returns to the first port.
std::vector<FormControl> SetupEditor::Controls() const {
  std::vector<FormControl> controls = {FormControl::kCpaPort, FormControl::kNoCpaPort,
                                       FormControl::kProtocol};
  if (form_.showDebug) {
    controls.insert(controls.end(),
                    {FormControl::kOneThread, FormControl::kBlockSize, FormControl::kSocketBuffer});
  }
  controls.insert(controls.end(), {FormControl::kOk, FormControl::kCancel});
  return controls;
}

SetupEditor::Outcome SetupEditor::Press(FormKey key, char c) {
  // Fetched before the switch. It is null on non-number controls, so Backspace and typed
  // characters do nothing there.
  std::string* text = Editable(focus_);
  switch (key) {
    case FormKey::kNext:
      Move(1);
      break;
    case FormKey::kPrevious:
      Move(-1);
      break;
    case FormKey::kLeft:
    case FormKey::kRight:
      if (focus_ == FormControl::kProtocol) {
        // Left chooses TCP and Right UDP, in the order DrawSetup shows them.
        form_.tcp = key == FormKey::kLeft;
        Changed();
      } else if (focus_ == FormControl::kOk || focus_ == FormControl::kCancel) {
        // From OK, Left leaves the buttons for the control before it; from Cancel, Right wraps to
        // the first port.
        Move(key == FormKey::kLeft ? -1 : 1);
      }
      break;
    case FormKey::kSpace:
      if (focus_ == FormControl::kProtocol) {
        form_.tcp = !form_.tcp;
        Changed();
      } else if (focus_ == FormControl::kOneThread) {
        form_.oneThread = !form_.oneThread;
        Changed();
      } else if (focus_ == FormControl::kOk) {
        return Outcome::kOk;
      } else if (focus_ == FormControl::kCancel) {
        return Outcome::kCancel;
      } else if (text != nullptr) {
        // Space in a number field is typed like any character; the nested call passes the
        // printable check, since ' ' is in range.
        return Press(FormKey::kChar, ' ');
      }
      break;
    case FormKey::kBackspace:
      if (text != nullptr && !text->empty()) {
        // With the text selected, Backspace clears all of it instead of one character.
        if (selected_) {
          text->clear();
        } else {
          text->pop_back();
        }
        Changed();
      }
      break;
    case FormKey::kChar:
      if (text != nullptr && c >= ' ' && c <= '~') {
        if (selected_) text->clear();
        // At 12 characters the key is dropped, but Changed still runs, so the selection and
        // message are cleared anyway.
        if (text->size() < kLongestText) *text += c;
        Changed();
      }
      break;
    case FormKey::kEnter:
      // Enter on any control but Cancel, including a number field, asks for OK.
      return focus_ == FormControl::kCancel ? Outcome::kCancel : Outcome::kOk;
    case FormKey::kEscape:
      return Outcome::kCancel;
  }
  return Outcome::kEditing;
}

// The message is always kept. Focus moves only when the error's field is among the controls shown,
// so an error in a hidden debug field leaves focus where it was.
void SetupEditor::Refuse(const SetupError& error) {
  message_ = error.message;
  for (const NumberField& n : kNumberFields) {
    const std::vector<FormControl> controls = Controls();
    if (n.id == error.control &&
        std::find(controls.begin(), controls.end(), n.control) != controls.end()) {
      focus_ = n.control;
      selected_ = true;
    }
  }
}

const std::string* SetupEditor::Text(FormControl control) const {
  // Reuses Editable's switch and hands its pointer out as const.
  return const_cast<SetupEditor*>(this)->Editable(control);
}

const char* SetupEditor::Label(FormControl control) {
  const NumberField* n = NumberFieldOf(control);
  if (n == nullptr) return "";
  for (const SetupField& field : kSetupFields) {
    if (field.control == n->id) return field.label;
  }
  return "";
}

std::string* SetupEditor::Editable(FormControl control) {
  switch (control) {
    case FormControl::kCpaPort:
      return &form_.cpaPort;
    case FormControl::kNoCpaPort:
      return &form_.noCpaPort;
    case FormControl::kBlockSize:
      return &form_.blockSize;
    case FormControl::kSocketBuffer:
      return &form_.socketBuffer;
    default:
      return nullptr;
  }
}

void SetupEditor::Move(int by) {
  const std::vector<FormControl> controls = Controls();
  const auto at = std::find(controls.begin(), controls.end(), focus_);
  const int count = static_cast<int>(controls.size());
  const int index =
      at == controls.end() ? 0 : static_cast<int>(std::distance(controls.begin(), at));
  // Wraps both ways: with the five controls of the plain form, index 0 moved by -1 gives ((-1) % 5
  // + 5) % 5 = 4, which is Cancel. A focus not in the list counts as index 0.
  focus_ = controls[static_cast<std::size_t>(((index + by) % count + count) % count)];
  // Arriving at a number field selects its text, so typing replaces the old value.
  selected_ = IsNumber(focus_);
}

// An edit ends the selection; the message about the last refusal no longer applies.
void SetupEditor::Changed() {
  selected_ = false;
  message_.clear();
}

}  // namespace qvt::frontend::tty
