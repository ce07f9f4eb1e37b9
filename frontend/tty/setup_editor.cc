#include "frontend/tty/setup_editor.h"

#include <algorithm>
#include <iterator>

namespace qvt::frontend::tty {
namespace {

// Longer than any number a field takes, so that a mistyped value still shows whole.
constexpr std::size_t kLongestText = 12;

struct NumberItem {
  FormItem item;
  int control;
};
constexpr NumberItem kNumberItems[] = {
    {FormItem::kCpaPort, kSetupCpaPort},
    {FormItem::kNoCpaPort, kSetupNoCpaPort},
    {FormItem::kBlockSize, kSetupBlockSize},
    {FormItem::kSocketBuffer, kSetupSocketBuffer},
};

const NumberItem* NumberItemOf(FormItem item) {
  for (const NumberItem& n : kNumberItems) {
    if (n.item == item) return &n;
  }
  return nullptr;
}

bool IsNumber(FormItem item) { return NumberItemOf(item) != nullptr; }

}  // namespace

SetupEditor::SetupEditor(SetupForm form) : form_(std::move(form)) {}

std::vector<FormItem> SetupEditor::Items() const {
  std::vector<FormItem> items = {FormItem::kCpaPort, FormItem::kNoCpaPort, FormItem::kProtocol};
  if (form_.showDebug) {
    items.insert(items.end(),
                 {FormItem::kOneThread, FormItem::kBlockSize, FormItem::kSocketBuffer});
  }
  items.insert(items.end(), {FormItem::kOk, FormItem::kCancel});
  return items;
}

SetupEditor::Outcome SetupEditor::Press(FormKey key, char c) {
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
      if (focus_ == FormItem::kProtocol) {
        form_.tcp = key == FormKey::kLeft;
        Changed();
      } else if (focus_ == FormItem::kOk || focus_ == FormItem::kCancel) {
        Move(key == FormKey::kLeft ? -1 : 1);
      }
      break;
    case FormKey::kSpace:
      if (focus_ == FormItem::kProtocol) {
        form_.tcp = !form_.tcp;
        Changed();
      } else if (focus_ == FormItem::kOneThread) {
        form_.oneThread = !form_.oneThread;
        Changed();
      } else if (focus_ == FormItem::kOk) {
        return Outcome::kOk;
      } else if (focus_ == FormItem::kCancel) {
        return Outcome::kCancel;
      } else if (text != nullptr) {
        return Press(FormKey::kChar, ' ');
      }
      break;
    case FormKey::kBackspace:
      if (text != nullptr && !text->empty()) {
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
        if (text->size() < kLongestText) *text += c;
        Changed();
      }
      break;
    case FormKey::kEnter:
      return focus_ == FormItem::kCancel ? Outcome::kCancel : Outcome::kOk;
    case FormKey::kEscape:
      return Outcome::kCancel;
  }
  return Outcome::kEditing;
}

void SetupEditor::Refuse(const SetupError& error) {
  message_ = error.message;
  for (const NumberItem& n : kNumberItems) {
    const std::vector<FormItem> items = Items();
    if (n.control == error.control &&
        std::find(items.begin(), items.end(), n.item) != items.end()) {
      focus_ = n.item;
      selected_ = true;
    }
  }
}

const std::string* SetupEditor::Text(FormItem item) const {
  return const_cast<SetupEditor*>(this)->Editable(item);
}

const char* SetupEditor::Label(FormItem item) {
  const NumberItem* n = NumberItemOf(item);
  if (n == nullptr) return "";
  for (const SetupField& field : kSetupFields) {
    if (field.control == n->control) return field.label;
  }
  return "";
}

std::string* SetupEditor::Editable(FormItem item) {
  switch (item) {
    case FormItem::kCpaPort:
      return &form_.cpaPort;
    case FormItem::kNoCpaPort:
      return &form_.noCpaPort;
    case FormItem::kBlockSize:
      return &form_.blockSize;
    case FormItem::kSocketBuffer:
      return &form_.socketBuffer;
    default:
      return nullptr;
  }
}

void SetupEditor::Move(int by) {
  const std::vector<FormItem> items = Items();
  const auto at = std::find(items.begin(), items.end(), focus_);
  const int count = static_cast<int>(items.size());
  const int index = at == items.end() ? 0 : static_cast<int>(std::distance(items.begin(), at));
  focus_ = items[static_cast<std::size_t>(((index + by) % count + count) % count)];
  selected_ = IsNumber(focus_);
}

// An edit ends the selection; the message about the last refusal no longer applies.
void SetupEditor::Changed() {
  selected_ = false;
  message_.clear();
}

}  // namespace qvt::frontend::tty
