/*
 * DisplayController keeps the current settings and drives the display model and the engine. Open
 * prepares the bars, loads the settings, sets up the policy and starts the engine. Reset and
 * AcceptSetup stop the engine, close its sockets, free its buffers and start it again, and Close
 * does the same teardown once. TakeSetup checks and saves a form without touching the display, so
 * the command line can share it.
 */
#include "frontend/display.h"

#include <variant>

#include "diag/trace.h"
#include "engine/display.h"
#include "engine/engine.h"
#include "frontend/policy_setup.h"

QVT_TRACE_MODULE("CPA_SDlg");

namespace qvt::frontend {
namespace {

constexpr std::uint32_t kGrey = 0x00808080;
constexpr auto kResetPause = std::chrono::seconds(1);

void ShowPorts(const DemoSettings& s) {
  DemoDisplay& display = DemoDisplay::Get();
  display.SetText(CompactaPortField, std::to_string(s.cpaPort));
  display.SetText(NoCompactaPortField, std::to_string(s.noCpaPort));
}

}  // namespace

DisplayController::DisplayController(DisplayView* view, DisplayHooks hooks)
    : view_(view), hooks_(std::move(hooks)) {}

DisplayController::~DisplayController() { Close(); }

bool DisplayController::Open() {
  DemoDisplay& display = DemoDisplay::Get();
  for (int bar : {CompactaProgress, NoCompactaProgress}) {
    display.Bar(bar).SetStyle(2);
    display.Bar(bar).SetBarColour(kGrey);
  }
  settings_ = hooks_.load();
  // Whatever was saved, the display runs with oneThread off.
  settings_.oneThread = false;
  ShowPorts(settings_);
  display.SetText(NumberOfBytesField, "0");
  view_->ShowPortFields(settings_.testMode);
  SetUpPolicy();
  if (StartEngine()) return true;
  QVT_TRACE(3, "Unable to create thread for host name lookup.");
  return false;
}

void DisplayController::Reset() {
  if (closed_) return;
  view_->EnableReset(false);
  // The same teardown order as Close: the engine first, then the sockets, then the buffers.
  DemoStopEngine();
  DemoCloseSockets();
  DemoFreeBuffers();
  DemoDisplay& display = DemoDisplay::Get();
  display.Bar(CompactaProgress).SetPos(0);
  display.Bar(NoCompactaProgress).SetPos(0);
  for (int field : {StatusLine, CompactaStatus, NoCompactaStatus}) display.SetText(field, "");
  StartEngine();
  // Captures only the view, so the task needs nothing of the controller when it runs.
  view_->Later(kResetPause, [view = view_] { view->EnableReset(true); });
}

SetupForm DisplayController::SetupFormNow() const { return FormFrom(settings_); }

std::variant<DemoSettings, SetupError> TakeSetup(const SetupForm& form, const DemoSettings& current,
                                                 const DisplayHooks& hooks) {
  std::variant<DemoSettings, SetupError> outcome = AcceptSetup(form, current);
  if (const DemoSettings* taken = std::get_if<DemoSettings>(&outcome)) {
    hooks.save(*taken);
    // The same rule as SetUpPolicy: the policy is set up only when skipRules is off.
    if (!taken->skipRules) hooks.policySetup(*taken);
  }
  return outcome;
}

std::optional<SetupError> DisplayController::AcceptSetup(const SetupForm& form) {
  std::variant<DemoSettings, SetupError> outcome = TakeSetup(form, settings_, hooks_);
  if (const SetupError* error = std::get_if<SetupError>(&outcome)) return *error;
  DemoDisplay::Get().SetText(NumberOfBytesField, "0");
  settings_ = std::get<DemoSettings>(outcome);
  ShowPorts(settings_);
  // Reset starts the engine with the settings just taken; after Close it does nothing.
  Reset();
  return std::nullopt;
}

void DisplayController::Close() {
  if (closed_) return;
  // Set first, so that a second Close (the destructor's) and any later Reset do nothing.
  closed_ = true;
  DemoStopEngine();
  DemoCloseSockets();
  DemoFreeBuffers();
}

void DisplayController::SetUpPolicy() {
  if (!settings_.skipRules) hooks_.policySetup(settings_);
}

// Only the opening reports a failure to start; Reset and Setup leave it unsaid.
bool DisplayController::StartEngine() {
  // FillServerArgs writes the settings into DemoServerArgs, which is what DemoStartEngine is
  // given.
  FillServerArgs(settings_);
  return DemoStartEngine(DemoServerArgs);
}

}  // namespace qvt::frontend
