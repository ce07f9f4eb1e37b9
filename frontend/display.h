// The server display's commands without a toolkit: opening, Reset, Setup, Close. A
// front end (the window, the terminal) draws the display model (engine/display.h),
// forwards the user's commands here, and does what DisplayView asks of it; it holds no
// logic of its own that the other front end would need.
//
// Everything here runs on the display thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <variant>

#include "frontend/policy_setup.h"
#include "frontend/settings.h"
#include "frontend/setup.h"

namespace qvt::frontend {

// What the display commands ask of a front end.
class DisplayView {
 public:
  virtual ~DisplayView() = default;
  // Shows or hides the two port numbers with their "Port" labels.
  virtual void ShowPortFields(bool show) = 0;
  virtual void EnableReset(bool enabled) = 0;
  // Runs task on the display thread after delay (Reset's pause before the button
  // comes back); a front end that closes first drops it.
  virtual void Later(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// Where the commands take their settings and where their policy setup goes; tests
// replace them.
struct DisplayHooks {
  std::function<DemoSettings()> load = LoadSettings;
  std::function<bool(const DemoSettings&)> save = SaveSettings;
  std::function<void(const DemoSettings&)> policySetup = DemoPolicySetup;
};

// OK in the Setup dialog, apart from the display: the settings the form makes from
// current, saved, and the demo policy set up for them (unless DemoSkipRules); or the
// first field in error, with nothing saved or set up. The display's Setup and the
// command line's (cpa_s_setup) take this one path.
std::variant<DemoSettings, SetupError> TakeSetup(const SetupForm& form, const DemoSettings& current,
                                                 const DisplayHooks& hooks);

class DisplayController {
 public:
  explicit DisplayController(DisplayView* view, DisplayHooks hooks = {});
  ~DisplayController();
  DisplayController(const DisplayController&) = delete;
  DisplayController& operator=(const DisplayController&) = delete;

  // Opening: bars in style 2 with a grey bar colour, the settings read, the port numbers
  // shown (in test mode), the policy set up, the engine started. False when the engine
  // could not start (traced at level 3); the display stays open without it.
  bool Open();
  // Stops everything and starts the engine again with the current settings; the Reset
  // button is off for the second after.
  void Reset();
  // The Setup dialog's fields for the current settings.
  SetupForm SetupFormNow() const;
  // OK in the Setup dialog: the first field in error (the dialog stays open), or
  // nothing when the settings were taken, saved, the policy set up and the engine
  // restarted.
  std::optional<SetupError> AcceptSetup(const SetupForm& form);
  // Stops the engine and everything it holds; the front end then ends the display.
  void Close();

  const DemoSettings& settings() const { return settings_; }

 private:
  void SetUpPolicy();
  bool StartEngine();

  DisplayView* const view_;
  DisplayHooks hooks_;
  DemoSettings settings_;
  bool closed_ = false;
};

// The about box's text.
inline constexpr char kAboutText[] = "Compacta Demo Server Version 1.1";

}  // namespace qvt::frontend
