// The server display's window, under an offscreen display: its controls, its buttons, the
// Setup and About dialogs, and transfers of a real client showing in it. The real
// engine serves ports of the test's own beside a product installation of its own.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QGroupBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <string>
#include <vector>

#include "engine/display.h"
#include "engine/engine.h"
#include "frontend/display_layout.h"
#include "frontend/qt/about_dialog.h"
#include "frontend/qt/bar_widget.h"
#include "frontend/qt/dialog_metrics.h"
#include "frontend/qt/server_window.h"
#include "frontend/qt/setup_dialog.h"
#include "frontend/qt/trace_widget.h"
#include "tests/product_host.h"
#include "tests/test_util.h"
#include "tests/window_test_util.h"

namespace {

using namespace std::chrono_literals;
using qvt::frontend::BarWidget;
using qvt::frontend::DemoSettings;
using qvt::frontend::DisplayControlName;
using qvt::frontend::ServerWindow;
using qvt::test::DemoTcpClient;
using qvt::test::Listens;
using qvt::test::ProductHost;
using qvt::test::Until;

// Looks a control up by the object name DisplayControlName gives its id; null when the window has
// no child of that name and type.
template <class T>
T* Widget(const QWidget& window, int id) {
  return window.findChild<T*>(DisplayControlName(id));
}

// The pixel of the bar's widget at x (from the client rectangle's left), on the
// client's second row, above any text.
QColor BarPixel(BarWidget* bar, int x) {
  // grab renders the widget as it would paint now, so the pixel tests need no screen.
  const QImage image = bar->grab().toImage();
  const QRect client = bar->ClientRect();
  // One row below the client rectangle's top, above any text drawn over the bar.
  return image.pixelColor(client.left() + x, client.top() + 1);
}

// Where the filled part of a bar at percent ends, from the client rectangle's left.
int FilledEdge(BarWidget* bar, int percent) { return bar->ClientRect().width() * percent / 100; }

// Each test opens its own window beside a running ProductHost, on two free ports; settings pass
// only through hooks_, so a test changes settings_ before Open and reads saved_ and policies_
// afterwards.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Start());
    settings_.cpaPort = qvt::test::FreePort();
    settings_.noCpaPort = qvt::test::FreePort();
    // load returns settings_ as it is when called, so changes made before Open reach the window.
    hooks_.load = [this] { return settings_; };
    // save always succeeds and keeps a copy of each settings set it is given.
    hooks_.save = [this](const DemoSettings& s) {
      saved_.push_back(s);
      return true;
    };
    // One entry per policy setup: tests count them to tell an opening (one) from an opening and a
    // saved Setup (two).
    hooks_.policySetup = [this](const DemoSettings& s) { policies_.push_back(s); };
  }
  // Stops the engine the window started, even when a test fails before closing it.
  void TearDown() override { DemoStopEngine(); }

  // A window shown and opened, listening on both ports (asked without connecting, so
  // that no exchange of the test's own shows in the display).
  std::unique_ptr<ServerWindow> Open() {
    auto window = std::make_unique<ServerWindow>(hooks_);
    window->show();
    window->OpenDisplay();
    // Only for TCP does Open wait for both ports to listen.
    if (settings_.tcp) {
      EXPECT_TRUE(
          Until([&] { return Listens(settings_.cpaPort) && Listens(settings_.noCpaPort); }));
    }
    return window;
  }

  qvt::frontend::SetupDialog* OpenSetup(ServerWindow& window) {
    // The Setup button makes the dialog a child of the window named setupDialog, which is how it
    // is found.
    Widget<QPushButton>(window, qvt::frontend::kSetupButton)->click();
    auto* dialog = window.findChild<qvt::frontend::SetupDialog*>(QStringLiteral("setupDialog"));
    EXPECT_NE(dialog, nullptr);
    if (dialog != nullptr) {
      EXPECT_TRUE(dialog->isVisible());
    }
    return dialog;
  }

  ProductHost host_{"MINBUILD=16\nCOMPACTABUILD=16"};
  DemoSettings settings_;
  qvt::frontend::DisplayHooks hooks_;
  std::vector<DemoSettings> saved_, policies_;
};

// In both modes each control of DisplayControls stands at its dialog-unit rectangle converted with
// the window font's base, and test-mode-only controls show only in test mode.
TEST_F(WindowTest, TheDisplaysControlsAtTheirPlaces) {
  for (bool testMode : {false, true}) {
    settings_.testMode = testMode;
    auto window = Open();
    EXPECT_EQ(window->windowTitle(),
              QStringLiteral("Compacta Demonstration Program - Server Display"));
    const qvt::frontend::DialogBase base = qvt::frontend::DialogBaseOf(window->font());
    // The width matches the dialog units exactly; the height is only checked to exceed them.
    EXPECT_EQ(window->width(), qvt::frontend::DuToX(qvt::frontend::kDisplayWidthDu, base));
    EXPECT_GT(window->height(), qvt::frontend::DuToY(qvt::frontend::kDisplayHeightDu, base));
    for (const qvt::frontend::DisplayControl& entry : qvt::frontend::DisplayControls()) {
      QWidget* widget = Widget<QWidget>(*window, entry.id);
      ASSERT_NE(widget, nullptr) << entry.id;
      EXPECT_EQ(widget->geometry(), qvt::frontend::DuToPixels(entry.rect, base)) << entry.id;
      EXPECT_EQ(widget->isVisible(), testMode || !entry.testModeOnly)
          << entry.id << " " << testMode;
      if (entry.kind == qvt::frontend::DisplayControlKind::kButton) {
        EXPECT_EQ(static_cast<QPushButton*>(widget)->text(), QString::fromLatin1(entry.text));
      } else if (entry.kind == qvt::frontend::DisplayControlKind::kLabel) {
        EXPECT_EQ(static_cast<QLabel*>(widget)->text(), QString::fromLatin1(entry.text));
      }
    }
    // Opening: both bars in style 2, grey; the ports and 0 bytes shown.
    for (int bar : {CompactaProgress, NoCompactaProgress}) {
      EXPECT_EQ(DemoDisplay::Get().Bar(bar).style(), 2);
      EXPECT_EQ(DemoDisplay::Get().Bar(bar).barColour(), 0x00808080u);
    }
    // The port and byte fields are filled after opening, hence the wait.
    EXPECT_TRUE(Until([&] {
      return Widget<QLineEdit>(*window, CompactaPortField)->text() ==
                 QString::number(settings_.cpaPort) &&
             Widget<QLineEdit>(*window, NumberOfBytesField)->text() == QStringLiteral("0");
    }));
    // One policy setup per opening; cleared before the next round's window.
    EXPECT_EQ(policies_.size(), 1u);
    window->close();
    policies_.clear();
  }
}

TEST_F(WindowTest, ResetTurnsItsButtonOffForASecondAndServesAgain) {
  auto window = Open();
  auto* reset = Widget<QPushButton>(*window, qvt::frontend::kResetButton);
  // Set to 60 first, so a 0 afterwards shows Reset cleared it.
  DemoDisplay::Get().Bar(CompactaProgress).SetPos(60);
  reset->click();
  // The button is off at once after the click and comes back by itself within 3 s.
  EXPECT_FALSE(reset->isEnabled());
  EXPECT_EQ(DemoDisplay::Get().Bar(CompactaProgress).pos(), 0u);
  EXPECT_TRUE(Until([&] { return reset->isEnabled(); }, 3s));
  EXPECT_TRUE(Until([&] { return Listens(settings_.cpaPort); }));
}

TEST_F(WindowTest, CloseEndsTheDisplay) {
  struct Case {
    const char* name;
    std::function<void(ServerWindow&)> close;
  };
  const Case cases[] = {
      {"Close button",
       [](ServerWindow& w) { Widget<QPushButton>(w, qvt::frontend::kCloseButton)->click(); }},
      {"window's close", [](ServerWindow& w) { w.close(); }},
      {"Escape", [](ServerWindow& w) { QTest::keyClick(&w, Qt::Key_Escape); }},
  };
  for (const Case& c : cases) {
    auto window = Open();
    int closed = 0;
    // Each of the three ways must call the callback once, hide window and display, stop the engine
    // and free the port.
    window->SetOnClosed([&] { ++closed; });
    c.close(*window);
    EXPECT_EQ(closed, 1) << c.name;
    EXPECT_FALSE(window->isVisible()) << c.name;
    EXPECT_FALSE(DemoDisplay::Get().Visible()) << c.name;
    EXPECT_FALSE(DemoProcessEngine().Serving()) << c.name;
    EXPECT_FALSE(Listens(settings_.cpaPort)) << c.name;
  }
}

TEST_F(WindowTest, MinimisedOrHiddenTheTextsStandStill) {
  auto window = Open();
  EXPECT_TRUE(DemoDisplay::Get().Visible());
  // Minimising goes through the platform, so the display's visibility follows later; hide and show
  // take effect at once.
  window->showMinimized();
  EXPECT_TRUE(Until([&] { return !DemoDisplay::Get().Visible(); }));
  window->showNormal();
  EXPECT_TRUE(Until([&] { return DemoDisplay::Get().Visible(); }));
  window->hide();
  EXPECT_FALSE(DemoDisplay::Get().Visible());
  window->show();
  EXPECT_TRUE(DemoDisplay::Get().Visible());
}

TEST_F(WindowTest, SetupShowsTheSettingsAndItsDebugGroupInTestModeOnly) {
  for (bool testMode : {false, true}) {
    settings_.testMode = testMode;
    // tcp follows testMode, so each radio button is seen checked once.
    settings_.tcp = testMode;  // either protocol
    auto window = Open();
    auto* dialog = OpenSetup(*window);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Compacta Demo Program"));
    EXPECT_TRUE(dialog->isModal());
    // The fields show the settings loaded; the block size field shows 8192.
    EXPECT_EQ(dialog->Edit(qvt::frontend::kSetupCpaPort)->text(),
              QString::number(settings_.cpaPort));
    EXPECT_EQ(dialog->Edit(qvt::frontend::kSetupBlockSize)->text(), QStringLiteral("8192"));
    EXPECT_EQ(dialog->tcp()->isChecked(), settings_.tcp);
    EXPECT_EQ(dialog->udp()->isChecked(), !settings_.tcp);
    EXPECT_EQ(dialog->tcp()->text(), QStringLiteral("Demo TCP"));
    EXPECT_EQ(dialog->debugGroup()->isVisible(), testMode);
    EXPECT_EQ(dialog->debugGroup()->title(), QStringLiteral("Debug"));
    EXPECT_EQ(dialog->oneThread()->text(), QStringLiteral("One Thread"));
    dialog->reject();
    window->close();
  }
}

TEST_F(WindowTest, ASetupValueOutOfRangeKeepsTheDialogOpenAtThatField) {
  struct Case {
    int control;
    QString text;
    const char* message;
  };
  const Case cases[] = {
      {qvt::frontend::kSetupCpaPort, "0",
       "Please enter an integer between 1 and 60000 for Remote port (w/ Compacta)."},
      {qvt::frontend::kSetupCpaPort, "60001",
       "Please enter an integer between 1 and 60000 for Remote port (w/ Compacta)."},
      {qvt::frontend::kSetupNoCpaPort, "80a",
       "Please enter an integer between 1 and 60000 for Remote port (w/o Compacta)."},
      // Hidden outside test mode, and still checked.
      {qvt::frontend::kSetupBlockSize, "100",
       "Please enter an integer between 128 and 65536 for Receive Buffer Size."},
  };
  // One window for all cases; each case opens a fresh dialog.
  auto window = Open();
  for (const Case& c : cases) {
    auto* dialog = OpenSetup(*window);
    ASSERT_NE(dialog, nullptr);
    QLineEdit* edit = dialog->Edit(c.control);
    edit->setText(c.text);
    // Return in the port field presses OK whichever field was changed.
    QTest::keyClick(dialog->Edit(qvt::frontend::kSetupCpaPort), Qt::Key_Return);  // OK
    auto* box = dialog->findChild<QMessageBox*>(QStringLiteral("setupError"));
    ASSERT_NE(box, nullptr) << c.message;
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->text().toStdString(), c.message);
    // OK on the message box deletes it, which the next line waits for.
    box->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(Until(
        [&] { return dialog->findChild<QMessageBox*>(QStringLiteral("setupError")) == nullptr; }));
    EXPECT_TRUE(dialog->isVisible()) << c.message;
    // A hidden field cannot take the focus.
    if (edit->isVisibleTo(dialog)) {
      EXPECT_EQ(dialog->focusWidget(), edit) << c.message;
    }
    dialog->reject();
    // Waiting until the dialog is gone keeps the next OpenSetup from finding this one.
    EXPECT_TRUE(Until([&] { return window->findChild<QDialog*>("setupDialog") == nullptr; }));
  }
  // Nothing saved, no second policy setup and no Reset started.
  EXPECT_TRUE(saved_.empty());
  EXPECT_EQ(policies_.size(), 1u);  // the opening's only
  EXPECT_TRUE(Widget<QPushButton>(*window, qvt::frontend::kResetButton)->isEnabled());
}

TEST_F(WindowTest, SetupCancelChangesNothing) {
  auto window = Open();
  auto* dialog = OpenSetup(*window);
  ASSERT_NE(dialog, nullptr);
  dialog->Edit(qvt::frontend::kSetupCpaPort)->setText(QStringLiteral("1234"));
  dialog->udp()->setChecked(true);
  // The Cancel button is found by its text.
  for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
    if (button->text() == QStringLiteral("Cancel")) button->click();
  }
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_TRUE(saved_.empty());
  // The window's settings still equal those loaded, despite the port and protocol changed in the
  // dialog.
  EXPECT_EQ(window->controller().settings(), settings_);
  EXPECT_TRUE(Widget<QPushButton>(*window, qvt::frontend::kResetButton)->isEnabled());
  EXPECT_TRUE(Listens(settings_.cpaPort));
}

TEST_F(WindowTest, SetupOkSavesAndServesTheNewPort) {
  auto window = Open();
  auto* dialog = OpenSetup(*window);
  ASSERT_NE(dialog, nullptr);
  // A third free port, so the move is to one nothing else serves.
  const std::uint16_t moved = qvt::test::FreePort();
  dialog->Edit(qvt::frontend::kSetupCpaPort)->setText(QString::number(moved));
  QTest::keyClick(dialog->Edit(qvt::frontend::kSetupCpaPort), Qt::Key_Return);
  EXPECT_FALSE(dialog->isVisible());
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_EQ(saved_[0].cpaPort, moved);
  // The opening's policy setup and a second one after the save.
  EXPECT_EQ(policies_.size(), 2u);
  EXPECT_TRUE(Until([&] { return Listens(moved); }));
  EXPECT_TRUE(Until([&] {
    return Widget<QLineEdit>(*window, CompactaPortField)->text() == QString::number(moved);
  }));
  // The Reset that Setup ends with gives its button back a second later.
  EXPECT_TRUE(Until(
      [&] { return Widget<QPushButton>(*window, qvt::frontend::kResetButton)->isEnabled(); }, 3s));
}

TEST_F(WindowTest, AboutFromTheContextMenuAndFromHelp) {
  auto window = Open();
  // Both ways must lead to the same menu with the same single action.
  const std::function<void()> ways[] = {
      [&] {
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(20, 20),
                                window->mapToGlobal(QPoint(20, 20)));
        QCoreApplication::sendEvent(window.get(), &event);
        // A failing ASSERT inside a lambda ends only the lambda, so the loop still goes on to
        // trigger the action.
        ASSERT_TRUE(Until([&] { return window->systemMenu()->isVisible(); }));
      },
      [&] {
        auto* help = window->findChild<QPushButton*>(QStringLiteral("helpButton"));
        ASSERT_NE(help, nullptr);
        // The Help button carries the system menu as its drop-down, so its About is the same
        // action.
        EXPECT_EQ(help->menu(), window->systemMenu());
      },
  };
  for (const auto& way : ways) {
    way();
    const QList<QAction*> actions = window->systemMenu()->actions();
    ASSERT_EQ(actions.size(), 1);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("&About CPA_S..."));
    actions[0]->trigger();
    // The menu the context event opened is hidden before the dialog is examined.
    window->systemMenu()->hide();
    auto* about = window->findChild<QDialog*>(QStringLiteral("aboutDialog"));
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->isVisible());
    EXPECT_TRUE(about->isModal());
    EXPECT_EQ(about->windowTitle(), QStringLiteral("About Compacta Demo Server"));
    EXPECT_EQ(about->findChild<QLabel*>(QStringLiteral("aboutText"))->text(),
              QStringLiteral("Compacta Demo Server Version 1.1"));
    // The dialog's first push button, expected to be its OK.
    QPushButton* ok = about->findChild<QPushButton*>();
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), QStringLiteral("OK"));
    ok->click();
    // OK deletes the dialog, so the next way finds a new one.
    EXPECT_TRUE(Until([&] { return window->findChild<QDialog*>("aboutDialog") == nullptr; }));
  }
}

// For each port a real client announces its total, sends part of it and holds there, while bars,
// fields and rate lines are checked; then it sends the rest.
TEST_F(WindowTest, ARealClientsTransferShowsInTheBarsAndFields) {
  auto window = Open();
  const QColor grey(128, 128, 128);
  const QColor back =
      qvt::frontend::ColourOf(DemoDisplay::Get().Bar(CompactaProgress).backColour());
  struct Case {
    std::uint32_t port;
    int bar, status;
    std::uint32_t total, held;  // bytes; held is where the client stops for a while
    std::uint32_t percent;
  };
  // The percent is 100 minus the share still to come, truncated: 1000000 - 409600 leaves 590400,
  // which is 59 percent, so 41; 200000 - 147456 leaves 52544, which is 26 percent, so 74.
  const Case cases[] = {
      // 100 - 590400 x 100 / 1000000 and 100 - 52544 x 100 / 200000.
      {settings_.cpaPort, CompactaProgress, CompactaStatus, 1000000, 50 * 8192, 41},
      {settings_.noCpaPort, NoCompactaProgress, NoCompactaStatus, 200000, 18 * 8192, 74},
  };
  for (const Case& c : cases) {
    // Index of the port's rate line: 0 for the first bar, 1 for the second.
    const int index = c.bar == CompactaProgress ? 0 : 1;
    DemoTcpClient client(static_cast<std::uint16_t>(c.port));
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Announce(c.total));
    ASSERT_TRUE(client.Send(c.held));
    BarWidget* bar = window->bar(c.bar);
    const int edge = FilledEdge(bar, static_cast<int>(c.percent));
    // The engine's bar must reach the percent while the client holds.
    ASSERT_TRUE(Until([&] { return DemoDisplay::Get().Bar(c.bar).pos() == c.percent; }))
        << DemoDisplay::Get().Bar(c.bar).pos();
    // Two pixels inside the filled edge are grey and three past it the bar's background, once the
    // widget has repainted.
    EXPECT_TRUE(Until([&] { return BarPixel(bar, edge - 2) == grey; }));
    EXPECT_EQ(BarPixel(bar, edge + 3), back);
    const QString receiving =
        QStringLiteral("Receiving %1 bytes from TCP client...\n\n").arg(c.total);
    EXPECT_TRUE(Until([&] {
      return Widget<QLabel>(*window, c.status)->text() == receiving &&
             Widget<QLineEdit>(*window, NumberOfBytesField)->text() == QString::number(c.total) &&
             Widget<QLabel>(*window, StatusLine)->text() == QStringLiteral("Receiving...\n") &&
             !Widget<QLineEdit>(*window, RemoteHostField)->text().isEmpty();
    })) << Widget<QLabel>(*window, c.status)->text().toStdString()
        << "|" << Widget<QLineEdit>(*window, NumberOfBytesField)->text().toStdString() << "|"
        << Widget<QLabel>(*window, StatusLine)->text().toStdString() << "|"
        << Widget<QLineEdit>(*window, RemoteHostField)->text().toStdString();
    // The rate line shows a rate while bytes are still coming.
    EXPECT_TRUE(Until([&] {
      return window->rateLine(index)->text().contains(QStringLiteral("MB/s, "));
    })) << window->rateLine(index)->text().toStdString();

    ASSERT_TRUE(client.Send(c.total - c.held));
    // The server's reply is the byte count it received.
    EXPECT_EQ(client.Reply(), c.total);
    // "Received" is at once followed by the wait for the next client.
    const QString listening =
        QStringLiteral("Listening for incoming connection on port %1 ...\n").arg(c.port);
    // After the transfer the status is back to listening, the bar is grey to its right end and the
    // rate line shows the last rate.
    EXPECT_TRUE(Until([&] {
      return Widget<QLabel>(*window, c.status)->text() == listening &&
             BarPixel(bar, bar->ClientRect().width() - 2) == grey &&
             window->rateLine(index)->text().startsWith(QStringLiteral("Rate: last "));
    })) << window->rateLine(index)->text().toStdString();
  }
  // One transfer of a size on each port: the two compared.
  const std::uint32_t size = 300000;
  EXPECT_EQ(DemoTcpClient::Transfer(settings_.cpaPort, size), size);
  EXPECT_EQ(DemoTcpClient::Transfer(settings_.noCpaPort, size), size);
  // Either the comparison text or the line for no measured difference.
  EXPECT_TRUE(Until([&] {
    const QString text = window->comparisonLine()->text();
    return text.startsWith(QStringLiteral("Compacta port")) ||
           text == QStringLiteral("no difference measured");
  })) << window->comparisonLine()->text().toStdString();
}

// refreshes counts the window's repaints: an idle window makes none, and a changed text or bar
// position makes one at the next tick.
TEST_F(WindowTest, NothingChangedNothingRepainted) {
  auto window = Open();
  // Settled: the engine's first texts shown.
  QTest::qWait(500);
  // Taken only after settling, so the engine's first texts are not counted.
  const std::uint64_t before = window->refreshes();
  // More than a second of history goes by, idle.
  QTest::qWait(1500);
  EXPECT_EQ(window->refreshes(), before);
  // A change is shown at the next tick.
  DemoDisplay::Get().SetText(StatusLine, "changed");
  EXPECT_TRUE(Until([&] { return Widget<QLabel>(*window, StatusLine)->text() == "changed"; }));
  EXPECT_GT(window->refreshes(), before);
  const std::uint64_t texts = window->refreshes();
  // A bar position alone also causes a repaint.
  DemoDisplay::Get().Bar(NoCompactaProgress).SetPos(30);
  EXPECT_TRUE(Until([&] { return window->refreshes() > texts; }));
}

// The window as an X server shows it, with a transfer held part-way on each port after
// a few seconds of transfers, saved for a look; under Xvfb only.
class WindowScreenshotTest : public WindowTest {};

// Only the X platform gives a screen to grab; other platforms skip the test.
TEST_F(WindowScreenshotTest, HeldTransfersOnBothPorts) {
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
    GTEST_SKIP() << "needs an X server (run under xvfb-run)";
  }
  auto window = Open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  // A few seconds of transfers of sizes that vary, ending with one size on both ports.
  const std::uint32_t sizes[] = {24u << 20, 8u << 20, 40u << 20, 16u << 20, 32u << 20, 12u << 20};
  // 24 rounds go through the six sizes four times each; the second port gets half each size.
  for (int round = 0; round < 24; ++round) {
    const std::uint32_t size = sizes[round % std::size(sizes)];
    ASSERT_EQ(DemoTcpClient::Transfer(settings_.cpaPort, size), size);
    ASSERT_EQ(DemoTcpClient::Transfer(settings_.noCpaPort, size / 2), size / 2);
    QTest::qWait(300);
  }
  // One size on both ports last, for the comparison line.
  ASSERT_EQ(DemoTcpClient::Transfer(settings_.cpaPort, 16u << 20), 16u << 20);
  ASSERT_EQ(DemoTcpClient::Transfer(settings_.noCpaPort, 16u << 20), 16u << 20);

  // Held: 100 - 2402560 x 100 / 4000000 = 40 and 100 - 1198336 x 100 / 4000000 = 71.
  struct Held {
    std::uint32_t port;
    int bar;
    std::uint32_t sent, percent;
  };
  // 195 x 8192 = 1597440 bytes sent, and 342 x 8192 = 2801664; the remainders give 60 and 29
  // percent after truncation.
  const Held held[] = {{settings_.cpaPort, CompactaProgress, 195 * 8192, 40},
                       {settings_.noCpaPort, NoCompactaProgress, 342 * 8192, 71}};
  const std::uint32_t total = 4000000;
  std::vector<std::unique_ptr<DemoTcpClient>> clients;
  for (const Held& h : held) {
    clients.push_back(std::make_unique<DemoTcpClient>(static_cast<std::uint16_t>(h.port)));
    ASSERT_TRUE(clients.back()->Announce(total));
    ASSERT_TRUE(clients.back()->Send(h.sent));
    // Each bar must show its percent before the next client starts.
    ASSERT_TRUE(Until([&] { return DemoDisplay::Get().Bar(h.bar).pos() == h.percent; }));
  }
  // Two ticks and their paints.
  QTest::qWait(4 * static_cast<int>(ServerWindow::kRefreshPeriod.count()));
  // Grabbed from the screen, so it shows what the X server displays, not the widget's own
  // rendering.
  const QImage shot = window->screen()->grabWindow(window->winId()).toImage();
  ASSERT_FALSE(shot.isNull());
  // Creates SCREENSHOT_DIR with any missing parents, so save does not fail for want of it.
  QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
  EXPECT_TRUE(shot.save(QStringLiteral(SCREENSHOT_DIR "/cpa_s_display.png")));

  const QColor grey(128, 128, 128);
  const QColor back =
      qvt::frontend::ColourOf(DemoDisplay::Get().Bar(CompactaProgress).backColour());
  for (const Held& h : held) {
    BarWidget* bar = window->bar(h.bar);
    // Moved by the bar's position, so the rectangle is in the window's coordinates, as the grab
    // is.
    const QRect client = bar->ClientRect().translated(bar->pos());
    const int edge = client.left() + client.width() * static_cast<int>(h.percent) / 100;
    EXPECT_EQ(shot.pixelColor(edge - 3, client.top() + 1), grey) << h.bar;
    EXPECT_EQ(shot.pixelColor(edge + 3, client.top() + 1), back) << h.bar;
    // Near the bottom right the bar is still background.
    EXPECT_EQ(shot.pixelColor(client.right() - 2, client.bottom() - 1), back) << h.bar;
  }
  // The rest of each transfer, so both clients get their replies.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i]->Send(total - held[i].sent));
    EXPECT_EQ(clients[i]->Reply(), total);
  }
}

// The window in test mode with its Setup and About dialogs, for a look.
TEST_F(WindowScreenshotTest, TestModeAndTheDialogs) {
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
    GTEST_SKIP() << "needs an X server (run under xvfb-run)";
  }
  // Test mode shows the test-only controls and Setup's debug group.
  settings_.testMode = true;
  auto window = Open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
  // Waits for the widget to be exposed and 100 ms for painting before grabbing it from the screen.
  auto save = [](QWidget* widget, const char* name) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget));
    QTest::qWait(100);
    const QImage shot = widget->screen()->grabWindow(widget->winId()).toImage();
    EXPECT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(QStringLiteral(SCREENSHOT_DIR "/") + QString::fromLatin1(name)));
  };
  save(window.get(), "cpa_s_display_test_mode.png");
  auto* setup = OpenSetup(*window);
  ASSERT_NE(setup, nullptr);
  save(setup, "setup.png");
  setup->reject();
  // ShowAbout opens the same dialog the menu action does.
  window->ShowAbout();
  auto* about = window->findChild<QDialog*>(QStringLiteral("aboutDialog"));
  ASSERT_NE(about, nullptr);
  save(about, "about.png");
  about->accept();
}

}  // namespace
