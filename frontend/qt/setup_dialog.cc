/*
 * Builds the Setup window from a SetupForm: two protocol radios, two port fields, and a Debug
 * group holding a check box and two more number fields, all placed in dialog units scaled to the
 * dialog's font. Form() reads the widgets back into a SetupForm. accept() passes that form to the
 * Accept callback and closes the dialog only when no error comes back. Otherwise it shows a
 * warning box and, once the box is dismissed, focuses and selects the field the error names.
 */
#include "frontend/qt/setup_dialog.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>

#include "frontend/qt/dialog_metrics.h"

namespace qvt::frontend {
namespace {

// Used both as the window title and as the title of the error box.
constexpr char kTitle[] = "Compacta Demo Program";
constexpr int kWidthDu = 334;
constexpr int kHeightDu = 122;

// Where each number field and its label stand, in dialog units; the Debug group's
// are relative to the group.
struct FieldPlace {
  // One of the kSetup* control ids; it keys edits_ and picks the label text from kSetupFields.
  int control;
  DuRect label;
  DuRect edit;
};
// The last two entries go inside the Debug group; the constructor chooses their parent by control
// id, not by position in this array.
constexpr FieldPlace kPlaces[] = {
    {kSetupCpaPort, {10, 12, 104, 8}, {118, 10, 48, 12}},
    {kSetupNoCpaPort, {10, 30, 104, 8}, {118, 28, 48, 12}},
    {kSetupBlockSize, {8, 32, 90, 8}, {100, 30, 48, 12}},
    {kSetupSocketBuffer, {8, 50, 90, 8}, {100, 48, 48, 12}},
};
constexpr DuRect kProtocolGroup{7, 50, 159, 30};
constexpr DuRect kTcpRadio{10, 12, 64, 10};
constexpr DuRect kUdpRadio{84, 12, 64, 10};
// The Debug group starts to the right of the protocol group, whose right edge is at 7 + 159 = 166.
constexpr DuRect kDebugGroup{174, 6, 153, 68};
constexpr DuRect kOneThreadBox{8, 14, 90, 10};
constexpr DuRect kOkButton{222, 101, 50, 14};
constexpr DuRect kCancelButton{277, 101, 50, 14};

// Looks a control up in kSetupFields for its label text; an id that is not there gets the first
// entry rather than failing.
const SetupField& FieldOf(int control) {
  for (const SetupField& f : kSetupFields) {
    if (f.control == control) return f;
  }
  return kSetupFields[0];
}

}  // namespace

SetupDialog::SetupDialog(const SetupForm& form, Accept accept, QWidget* parent)
    : QDialog(parent), accept_(std::move(accept)), showDebug_(form.showDebug) {
  setObjectName(QStringLiteral("setupDialog"));
  setWindowTitle(QString::fromLatin1(kTitle));
  // Every DuToPixels call below uses this one base, so all the geometry scales with the dialog's
  // font.
  const DialogBase base = DialogBaseOf(font());
  setFixedSize(DuToPixels(kWidthDu, kHeightDu, base));

  auto* protocol = new QGroupBox(QStringLiteral("Protocol"), this);
  protocol->setGeometry(DuToPixels(kProtocolGroup, base));
  tcp_ = new QRadioButton(QStringLiteral("Demo TCP"), protocol);
  tcp_->setGeometry(DuToPixels(kTcpRadio, base));
  udp_ = new QRadioButton(QStringLiteral("Demo UDP"), protocol);
  udp_->setGeometry(DuToPixels(kUdpRadio, base));
  (form.tcp ? tcp_ : udp_)->setChecked(true);

  debug_ = new QGroupBox(QStringLiteral("Debug"), this);
  debug_->setGeometry(DuToPixels(kDebugGroup, base));
  oneThread_ = new QCheckBox(QStringLiteral("One Thread"), debug_);
  oneThread_->setGeometry(DuToPixels(kOneThreadBox, base));
  oneThread_->setChecked(form.oneThread);

  // Pointers into form, read only while the constructor runs; at() below needs an entry here for
  // every control in kPlaces.
  const std::map<int, const std::string*> texts = {{kSetupCpaPort, &form.cpaPort},
                                                   {kSetupNoCpaPort, &form.noCpaPort},
                                                   {kSetupBlockSize, &form.blockSize},
                                                   {kSetupSocketBuffer, &form.socketBuffer}};
  for (const FieldPlace& place : kPlaces) {
    // Block size and socket buffer have rectangles relative to the Debug group, so they are made
    // its children and hide along with it.
    const bool inDebug = place.control == kSetupBlockSize || place.control == kSetupSocketBuffer;
    QWidget* owner = inDebug ? static_cast<QWidget*>(debug_) : this;
    auto* label = new QLabel(QString::fromLatin1(FieldOf(place.control).label), owner);
    label->setGeometry(DuToPixels(place.label, base));
    auto* edit = new QLineEdit(QString::fromStdString(*texts.at(place.control)), owner);
    // Object names built from the control id let tests find each field.
    edit->setObjectName(QStringLiteral("edit%1").arg(place.control));
    edit->setGeometry(DuToPixels(place.edit, base));
    // Caps the typed text at 12 characters; whether it is a valid number is left to the Accept
    // callback.
    edit->setMaxLength(12);
    label->setBuddy(edit);
    edits_[place.control] = edit;
  }
  // Shown in test mode only; checked and kept either way.
  debug_->setVisible(form.showDebug);

  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setGeometry(DuToPixels(kOkButton, base));
  ok->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setGeometry(DuToPixels(kCancelButton, base));
  connect(ok, &QPushButton::clicked, this, &SetupDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &SetupDialog::reject);
  // The CPA port field takes the first focus.
  edits_.at(kSetupCpaPort)->setFocus();
}

SetupForm SetupDialog::Form() const {
  SetupForm form;
  form.cpaPort = edits_.at(kSetupCpaPort)->text().toStdString();
  form.noCpaPort = edits_.at(kSetupNoCpaPort)->text().toStdString();
  form.tcp = tcp_->isChecked();
  form.oneThread = oneThread_->isChecked();
  form.blockSize = edits_.at(kSetupBlockSize)->text().toStdString();
  form.socketBuffer = edits_.at(kSetupSocketBuffer)->text().toStdString();
  // The Debug group's visibility is not editable here; it passes through unchanged from the form
  // the dialog was built with.
  form.showDebug = showDebug_;
  return form;
}

QLineEdit* SetupDialog::Edit(int control) const {
  auto found = edits_.find(control);
  // nullptr for any control id that is not one of the four number fields.
  return found == edits_.end() ? nullptr : found->second;
}

void SetupDialog::accept() {
  const std::optional<SetupError> error = accept_(Form());
  if (!error) {
    QDialog::accept();
    return;
  }
  // Null when the error names a control with no number edit; the box is still shown, and nothing
  // gets the focus afterwards.
  QLineEdit* field = Edit(error->control);
  auto* box = new QMessageBox(QMessageBox::Warning, QString::fromLatin1(kTitle),
                              QString::fromStdString(error->message), QMessageBox::Ok, this);
  box->setObjectName(QStringLiteral("setupError"));
  // open() returns at once, so the box deletes itself when closed, and the dialog stays open
  // behind it.
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Runs after the user dismisses the box, so the focus and selection land on the field in error.
  connect(box, &QMessageBox::finished, this, [field] {
    if (field == nullptr) return;
    field->setFocus(Qt::OtherFocusReason);
    field->selectAll();
  });
  box->open();
}

}  // namespace qvt::frontend
