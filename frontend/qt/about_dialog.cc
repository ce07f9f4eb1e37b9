/*
 * Builds the about box at a fixed size, laid out in dialog units. DialogBaseOf and DuToPixels turn
 * these into pixels from the dialog's own font, so the whole layout scales with that font.
 */
#include "frontend/qt/about_dialog.h"

#include <QLabel>
#include <QPushButton>

#include "frontend/display.h"
#include "frontend/qt/artwork.h"
#include "frontend/qt/dialog_metrics.h"

namespace qvt::frontend {

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("aboutDialog"));
  setWindowTitle(QStringLiteral("About Compacta Demo Server"));
  const DialogBase base = DialogBaseOf(font());
  setFixedSize(DuToPixels(235, 55, base));

  auto* icon = new ArtWidget(PaintAppIcon, this);
  icon->setGeometry(DuToPixels({11, 14, 22, 22}, base));
  auto* text = new QLabel(QString::fromLatin1(kAboutText), this);
  text->setObjectName(QStringLiteral("aboutText"));
  text->setGeometry(DuToPixels({42, 21, 130, 8}, base));
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setGeometry(DuToPixels({178, 7, 50, 14}, base));
  // OK is the default button, so Enter accepts the dialog just as a click does.
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace qvt::frontend
