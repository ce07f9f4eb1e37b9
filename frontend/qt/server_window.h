// The server display "Compacta Demonstration Program - Server Display": the display's
// controls at their places (frontend/display_layout.h), the two bars, the banners and
// the picture, and below the bars the rates of each port with a trace of its last
// minute. It draws the display model and forwards the user's commands to a
// DisplayController; nothing else.
//
// Worker threads never touch it: a timer of its own repaints from the model, about 25
// times a second, and only what changed since the last time.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "frontend/display.h"

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QAction;

namespace qvt::frontend {

class BarWidget;
class TraceWidget;

// The object name of a display entry's widget (its id from display_layout.h), for
// tests and style sheets: "control1001", "control-3".
QString DisplayControlName(int id);

class ServerWindow : public QDialog, public DisplayView {
 public:
  static constexpr std::chrono::milliseconds kRefreshPeriod{40};
  // The rates are figures to read, not motion: every fifth tick is often enough, and
  // the window then takes less from the transfers it shows.
  static constexpr int kRateTicks = 5;

  explicit ServerWindow(DisplayHooks hooks = {}, QWidget* parent = nullptr);
  ~ServerWindow() override;

  // Opens the display (policy, engine); once, after the window is shown.
  void OpenDisplay();
  // Called once the display has closed (the application then ends).
  void SetOnClosed(std::function<void()> closed) { onClosed_ = std::move(closed); }

  void ShowSetup();
  void ShowAbout();

  // DisplayView.
  void ShowPortFields(bool show) override;
  void EnableReset(bool enabled) override;
  void Later(std::chrono::milliseconds delay, std::function<void()> task) override;

  // For tests: the rate line of port index (0 Compacta), the comparison line, the
  // trace of a port, the menu of the context menu and of the Help button, and the
  // repaints the timer asked for (texts set, bars and traces updated).
  QLabel* rateLine(int index) const { return rateLines_[index]; }
  QLabel* comparisonLine() const { return comparison_; }
  TraceWidget* trace(int index) const { return traces_[index]; }
  BarWidget* bar(int control) const;
  QMenu* systemMenu() const { return systemMenu_; }
  std::uint64_t refreshes() const { return refreshes_; }
  const DisplayController& controller() const { return controller_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void Build();
  void BuildRates();
  void Refresh();
  void RefreshRates();
  void UpdateVisible();
  void Shutdown();

  DisplayController controller_;
  QTimer refresh_;
  std::function<void()> onClosed_;
  bool opened_ = false;
  bool closed_ = false;

  std::array<BarWidget*, 2> bars_{};        // Compacta, the other
  std::map<int, QLabel*> texts_;            // the status texts
  std::map<int, QLineEdit*> fields_;        // read-only fields
  std::array<QWidget*, 4> portControls_{};  // the port numbers and their labels
  QPushButton* reset_ = nullptr;
  std::array<QLabel*, 2> rateLines_{};
  QLabel* comparison_ = nullptr;
  std::array<TraceWidget*, 2> traces_{};
  QMenu* systemMenu_ = nullptr;
  QAction* about_ = nullptr;
  QPointer<QDialog> setup_, aboutBox_;

  // What was last shown, to repaint only what changed.
  std::uint64_t shownVersion_ = ~std::uint64_t{0};
  std::array<std::string, 2> shownRates_;
  std::string shownComparison_ = "\1";
  std::uint64_t refreshes_ = 0;
  int ticks_ = 0;
};

}  // namespace qvt::frontend
