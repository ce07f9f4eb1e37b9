/*
 * Builds and runs the server display window. Build turns each entry of the DisplayControls table
 * into a Qt widget placed in dialog units, keeping bars, texts and fields by control id.
 * BuildRates adds the rate lines, traces and comparison below them. Once OpenDisplay starts the
 * timer, each Refresh copies the DemoDisplay model's texts when its version moves and lets the
 * bars decide whether to repaint. Every kRateTicks ticks it also samples engine rates. Shutdown,
 * reached from closeEvent or the destructor, takes effect once under closed_. Show, hide and
 * window-state events keep the model's visibility flag current.
 */
#include "frontend/qt/server_window.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <array>

#include "engine/display.h"
#include "frontend/display_layout.h"
#include "frontend/qt/about_dialog.h"
#include "frontend/qt/artwork.h"
#include "frontend/qt/bar_widget.h"
#include "frontend/qt/dialog_metrics.h"
#include "frontend/qt/setup_dialog.h"
#include "frontend/qt/trace_widget.h"
#include "frontend/rate_trace.h"
#include "frontend/rates.h"

namespace qvt::frontend {
namespace {

constexpr char kTitle[] = "Compacta Demonstration Program - Server Display";
constexpr char kAboutCommand[] = "&About CPA_S...";

// What this window adds below and beside the display's own controls, in dialog units.
constexpr int kHeightDu = 294;
constexpr DuRect kHelpButton{48, 176, 50, 14};
constexpr DuRect kRateLines[2] = {{325, 62, 166, 10}, {325, 127, 166, 10}};
constexpr DuRect kSeparator{15, 217, 476, 2};
constexpr DuRect kRatesHeading{15, 222, 200, 10};
constexpr DuRect kComparison{215, 222, 276, 10};
constexpr DuRect kTraces[2] = {{15, 235, 234, 54}, {257, 235, 234, 54}};

const QColor kCompactaColour(17, 138, 141);
const QColor kPlainColour(112, 122, 136);

const int kTextControls[] = {CompactaStatus, NoCompactaStatus, StatusLine};
const int kFieldControls[] = {CompactaPortField, NoCompactaPortField, RemoteHostField,
                              NumberOfBytesField};

// Any id other than the two banners gets the hosts picture.
Artwork ArtOf(int id) {
  switch (id) {
    case kPoweredByBanner:
      return PaintPoweredBy;
    case kNormalSpeedBanner:
      return PaintNormalSpeed;
    default:
      return PaintHosts;
  }
}

}  // namespace

QString DisplayControlName(int id) { return QStringLiteral("control%1").arg(id); }

ServerWindow::ServerWindow(DisplayHooks hooks, QWidget* parent)
    : QDialog(parent), controller_(this, std::move(hooks)) {
  setWindowTitle(QString::fromLatin1(kTitle));
  setWindowIcon(AppIcon());
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  // The bar's colours at construction are the system's: highlight on button face.
  for (int control : {CompactaProgress, NoCompactaProgress}) {
    TextProgressBar& bar = DemoDisplay::Get().Bar(control);
    bar.SetBarColour(ColourRefOf(palette().color(QPalette::Highlight)));
    bar.SetBackColour(ColourRefOf(palette().color(QPalette::Button)));
  }
  Build();
  BuildRates();
  // The timer is only configured here; OpenDisplay starts it.
  refresh_.setInterval(kRefreshPeriod);
  connect(&refresh_, &QTimer::timeout, this, [this] { Refresh(); });
}

ServerWindow::~ServerWindow() { Shutdown(); }

void ServerWindow::Build() {
  const DialogBase base = DialogBaseOf(font());
  setFixedSize(DuToPixels(kDisplayWidthDu, kHeightDu, base));
  int port = 0;
  for (const DisplayControl& entry : DisplayControls()) {
    QWidget* widget = nullptr;
    switch (entry.kind) {
      case DisplayControlKind::kBar: {
        auto* bar = new BarWidget(entry.id, this);
        // The Compacta bar goes in slot 0 and any other bar in slot 1; bar() uses the same rule.
        bars_[entry.id == CompactaProgress ? 0 : 1] = bar;
        widget = bar;
        break;
      }
      case DisplayControlKind::kText: {
        auto* label = new QLabel(this);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setWordWrap(true);
        texts_[entry.id] = label;
        widget = label;
        break;
      }
      case DisplayControlKind::kNumberField:
      case DisplayControlKind::kTextField: {
        auto* field = new QLineEdit(this);
        field->setReadOnly(true);
        // The fields are read-only and disabled because they only show the model's text.
        field->setEnabled(false);
        fields_[entry.id] = field;
        widget = field;
        break;
      }
      case DisplayControlKind::kLabel: {
        auto* label = new QLabel(QString::fromLatin1(entry.text), this);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        widget = label;
        break;
      }
      case DisplayControlKind::kButton: {
        auto* button = new QPushButton(QString::fromLatin1(entry.text), this);
        button->setAutoDefault(false);
        // The Close button goes through close(), and so through closeEvent and Shutdown.
        if (entry.id == kCloseButton) connect(button, &QPushButton::clicked, this, &QWidget::close);
        if (entry.id == kResetButton) {
          reset_ = button;
          connect(button, &QPushButton::clicked, this, [this] { controller_.Reset(); });
        }
        if (entry.id == kSetupButton) {
          connect(button, &QPushButton::clicked, this, [this] { ShowSetup(); });
        }
        widget = button;
        break;
      }
      case DisplayControlKind::kArt:
        widget = new ArtWidget(ArtOf(entry.id), this);
        break;
    }
    widget->setObjectName(DisplayControlName(entry.id));
    widget->setGeometry(DuToPixels(entry.rect, base));
    // Test-mode widgets are collected in table order for ShowPortFields and start hidden.
    if (entry.testModeOnly) {
      portControls_[port++] = widget;
      widget->hide();
    }
  }

  // The system menu's About is this window's context menu, and the Help button's.
  systemMenu_ = new QMenu(this);
  about_ = systemMenu_->addAction(QString::fromLatin1(kAboutCommand));
  connect(about_, &QAction::triggered, this, [this] { ShowAbout(); });
  auto* help = new QPushButton(QStringLiteral("Help"), this);
  help->setObjectName(QStringLiteral("helpButton"));
  help->setAutoDefault(false);
  help->setGeometry(DuToPixels(kHelpButton, base));
  // The Help button pops up the same menu as the window's context menu.
  help->setMenu(systemMenu_);
}

void ServerWindow::BuildRates() {
  const DialogBase base = DialogBaseOf(font());
  const QColor colours[2] = {kCompactaColour, kPlainColour};
  const QString titles[2] = {QStringLiteral("Compacta port"), QStringLiteral("Normal port")};
  for (int i = 0; i < 2; ++i) {
    rateLines_[i] = new QLabel(this);
    rateLines_[i]->setObjectName(QStringLiteral("rate%1").arg(i));
    rateLines_[i]->setTextFormat(Qt::PlainText);
    rateLines_[i]->setGeometry(DuToPixels(kRateLines[i], base));
    QPalette palette = rateLines_[i]->palette();
    palette.setColor(QPalette::WindowText, colours[i].darker(120));
    rateLines_[i]->setPalette(palette);
    traces_[i] = new TraceWidget(titles[i], colours[i], this);
    traces_[i]->setObjectName(QStringLiteral("trace%1").arg(i));
    traces_[i]->setGeometry(DuToPixels(kTraces[i], base));
  }
  auto* separator = new QFrame(this);
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Sunken);
  separator->setGeometry(DuToPixels(kSeparator, base));
  auto* heading = new QLabel(QStringLiteral("Transfer rates, last minute"), this);
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  heading->setGeometry(DuToPixels(kRatesHeading, base));
  comparison_ = new QLabel(this);
  comparison_->setObjectName(QStringLiteral("comparison"));
  comparison_->setTextFormat(Qt::PlainText);
  comparison_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  comparison_->setGeometry(DuToPixels(kComparison, base));
  // Gives the new rate labels and comparison their first text at once.
  RefreshRates();
}

BarWidget* ServerWindow::bar(int control) const {
  return bars_[control == CompactaProgress ? 0 : 1];
}

void ServerWindow::OpenDisplay() {
  if (opened_ || closed_) return;
  opened_ = true;
  // Rates are cleared before the engine feed is attached; then the controller is opened and the
  // timer started. The final Refresh shows the model without waiting a whole interval.
  DisplayRates().Clear();
  FeedRatesFromEngine(&DisplayRates());
  controller_.Open();
  refresh_.start();
  Refresh();
}

void ServerWindow::ShowSetup() {
  // At most one setup dialog is open at a time, and none after Shutdown. The dialog deletes itself
  // when closed, and its accept goes through controller_.AcceptSetup.
  if (closed_ || setup_) return;
  auto* dialog = new SetupDialog(
      controller_.SetupFormNow(),
      [this](const SetupForm& form) { return controller_.AcceptSetup(form); }, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  setup_ = dialog;
  dialog->open();
}

void ServerWindow::ShowAbout() {
  if (closed_ || aboutBox_) return;
  auto* dialog = new AboutDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  aboutBox_ = dialog;
  dialog->open();
}

void ServerWindow::ShowPortFields(bool show) {
  for (QWidget* widget : portControls_) {
    if (widget != nullptr) widget->setVisible(show);
  }
}

void ServerWindow::EnableReset(bool enabled) { reset_->setEnabled(enabled); }

void ServerWindow::Later(std::chrono::milliseconds delay, std::function<void()> task) {
  // With this window as the context, Qt drops the task if the window is destroyed first.
  QTimer::singleShot(delay, this, std::move(task));
}

void ServerWindow::Refresh() {
  if (closed_) return;
  const DemoDisplay& display = DemoDisplay::Get();
  const std::uint64_t version = display.Version();
  // Texts and fields are compared only when the model's version has moved; refreshes_ counts each
  // widget actually changed.
  if (version != shownVersion_) {
    shownVersion_ = version;
    for (auto& [control, label] : texts_) {
      const QString text = QString::fromStdString(display.Text(control));
      if (label->text() != text) {
        label->setText(text);
        ++refreshes_;
      }
    }
    for (auto& [control, field] : fields_) {
      const QString text = QString::fromStdString(display.Text(control));
      if (field->text() != text) {
        field->setText(text);
        ++refreshes_;
      }
    }
  }
  for (BarWidget* bar : bars_) {
    if (bar->Refresh()) ++refreshes_;
  }
  // Rates are sampled on each tick where ticks_ is a multiple of kRateTicks. With 10, that is
  // ticks 0, 10, 20 and so on.
  if (ticks_++ % kRateTicks == 0) {
    SampleEngineRates(&DisplayRates());
    RefreshRates();
  }
}

void ServerWindow::RefreshRates() {
  const RateBoard& rates = DisplayRates();
  const std::array<RateTrace, 2> traces = TracesOf(rates);
  for (int i = 0; i < 2; ++i) {
    const std::string described = rates.Describe(i);
    // The empty-text test makes the first call write a line even when Describe equals what
    // shownRates_ already holds.
    if (described != shownRates_[i] || rateLines_[i]->text().isEmpty()) {
      shownRates_[i] = described;
      rateLines_[i]->setText(described.empty()
                                 ? QStringLiteral("Rate: no transfer yet")
                                 : QStringLiteral("Rate: ") + QString::fromStdString(described));
      ++refreshes_;
    }
    const RateTrace& trace = traces[i];
    // Only a trace that has changed is handed to its widget.
    if (!(trace == traces_[i]->trace())) {
      traces_[i]->SetTrace(trace);
      ++refreshes_;
    }
  }
  const std::string comparison = rates.Comparison();
  if (comparison != shownComparison_) {
    shownComparison_ = comparison;
    comparison_->setText(
        comparison.empty() ? QStringLiteral("Compared once both ports took a transfer of one size")
                           : QString::fromStdString(comparison));
    ++refreshes_;
  }
}

void ServerWindow::UpdateVisible() {
  // The model counts the window as visible only while it is not shut down, is shown, and is not
  // minimised.
  DemoDisplay::Get().SetVisible(!closed_ && isVisible() && !isMinimized());
}

void ServerWindow::Shutdown() {
  // Runs once, since both closeEvent and the destructor call it. The timer is stopped first so no
  // Refresh runs during teardown. Then open dialogs are rejected, the controller is closed, the
  // engine feed is detached and the model is marked hidden.
  if (closed_) return;
  closed_ = true;
  refresh_.stop();
  for (QDialog* dialog : {setup_.data(), aboutBox_.data()}) {
    if (dialog != nullptr) dialog->reject();
  }
  controller_.Close();
  FeedRatesFromEngine(nullptr);
  DemoDisplay::Get().SetVisible(false);
}

void ServerWindow::closeEvent(QCloseEvent* event) {
  // Captured before Shutdown sets closed_, so onClosed_ fires only on the first close.
  const bool wasOpen = !closed_;
  Shutdown();
  event->accept();
  if (wasOpen && onClosed_) onClosed_();
}

// Escape, like the Close button, ends the display.
void ServerWindow::reject() { close(); }

void ServerWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  UpdateVisible();
}

void ServerWindow::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  UpdateVisible();
}

void ServerWindow::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange) UpdateVisible();
}

void ServerWindow::contextMenuEvent(QContextMenuEvent* event) {
  // A right-click shows, at the pointer, the same menu the Help button opens.
  systemMenu_->popup(event->globalPos());
  event->accept();
}

}  // namespace qvt::frontend
