// The demo server application's start-up and its display commands, without a toolkit:
// a real product installation, the real engine on ports of the test's own, and a
// front end that only records what it is asked to do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/io.h"
#include "engine/display.h"
#include "engine/engine.h"
#include "frontend/display.h"
#include "frontend/startup.h"
#include "tests/demo_peers.h"
#include "tests/product_host.h"
#include "tests/test_util.h"

namespace {

using namespace std::chrono_literals;
using qvt::frontend::DemoSettings;
using qvt::frontend::DisplayController;
using qvt::frontend::Startup;
using qvt::test::Eventually;
using qvt::test::FreePort;
using qvt::test::Serves;
using qvt::test::ProductHost;

// Each case runs StartApplication with its command-line arguments against a fresh installation
// whose qvt.ini holds the case's settings. It then checks the Startup outcome and, when shown is
// set, that some displayed line begins with it. The cases show that zero or five arguments run and
// any other count fails with the syntax line. /H and --help give the command summary. A
// COMPACTABUILD above or below 16 fails.
TEST(ApplicationStartup, ChecksInOrder) {
  struct Case {
    const char* name;
    std::string settings;  // of qvt.ini
    std::vector<std::string> args;
    Startup outcome;
    const char* shown;  // the start of what the user is shown, or null
  };
  // MINBUILD and COMPACTABUILD both at 16 form the installation these cases treat as compatible.
  const std::string compacta = "MINBUILD=16\nCOMPACTABUILD=16\n";
  const Case cases[] = {
      {"no arguments", compacta, {}, Startup::kRun, nullptr},
      {"one argument",
       compacta,
       {"8000"},
       Startup::kFailed,
       "3|Syntax:  demos <compacta port> <NO compacta port> <TCP|UDP> <block size> <receive "
       "buffer size>"},
      {"four arguments", compacta, {"1", "2", "3", "4"}, Startup::kFailed, "3|Syntax:"},
      {"five arguments", compacta, {"1", "2", "3", "4", "5"}, Startup::kRun, nullptr},
      {"/H",
       compacta,
       {"/H"},
       Startup::kHelp,
       "5|QVT_I_0032 cpa_s - Demo Program Server Command Summary"},
      {"--help", compacta, {"--help"}, Startup::kHelp, "5|QVT_I_0032"},
      {"build 15",
       "MINBUILD=16\nCOMPACTABUILD=15\n",
       {},
       Startup::kFailed,
       "5|This demo program is incompatible with the installed version of Compacta!"},
      {"build 17",
       "MINBUILD=16\nCOMPACTABUILD=17\nCLOAKERBUILD=16\n",
       {},
       Startup::kFailed,
       "5|This demo program is incompatible"},
  };
  for (const Case& c : cases) {
    qvt::test::ShownMessages shown;
    ProductHost host;
    // Path points the installation at the host's own directory; each case's keys are appended
    // after it, inside the same [NET] section.
    qvt::test::WriteFile(host / "qvt.ini", "[NET]\nPath=" + host.dir() + "\n" + c.settings);
    EXPECT_EQ(qvt::frontend::StartApplication(c.args), c.outcome) << c.name;
    const std::vector<std::string> lines = shown.Wait(c.shown != nullptr ? 1 : 0, 300ms);
    if (c.shown == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
    } else {
      bool found = false;
      // rfind at position 0 tests whether a line starts with the prefix, and any displayed line
      // may match.
      for (const std::string& line : lines) found = found || line.rfind(c.shown, 0) == 0;
      EXPECT_TRUE(found) << c.name << ": " << (lines.empty() ? "nothing shown" : lines[0]);
    }
    // Unmapped after each case so the next case maps the common vector of its own installation.
    qvt::UnmapCommonVector();
  }
}

// COMPACTABUILD 16 is this demo's build even where Compacta's feature bit is off: the
// user is told, and the display opens.
TEST(ApplicationStartup, WithoutCompactaTheDemoGoesOn) {
  qvt::test::ShownMessages shown;
  // The build is right, but only Cloaker is marked installed.
  ProductHost host;
  // Mapped before StartApplication so Features can be changed ahead of the start-up checks.
  ASSERT_NE(QVT_MapCommonVector(), nullptr);
  // Overwriting Features leaves only the Cloaker bit set, while the build numbers in qvt.ini stay
  // those of the default host.
  qvt::CvStore(host.cv().Features, kFeatureCloaker);
  EXPECT_EQ(qvt::frontend::StartApplication({}), Startup::kRun);
  const std::vector<std::string> lines = shown.Wait(1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "5|Compacta is not installed!");
  // The log still gains the CPA_S information line even though Compacta is reported missing.
  EXPECT_NE(host.Log().find("INFO: CPA_S,"), std::string::npos);
  qvt::UnmapCommonVector();
}

// A front end that records what the display commands ask of it.
class RecordingView : public qvt::frontend::DisplayView {
 public:
  void ShowPortFields(bool show) override { portsShown = show; }
  void EnableReset(bool enabled) override { resetEnabled.push_back(enabled); }
  // Only stores the task and its delay; nothing runs until a test calls later itself, which puts
  // the delayed re-enable under the test's control.
  void Later(std::chrono::milliseconds delay, std::function<void()> task) override {
    laterDelay = delay;
    later = std::move(task);
  }
  // Starts true so a test can see Open hide the port fields.
  bool portsShown = true;
  // Every EnableReset call in order, so a test can check a disable followed by an enable.
  std::vector<bool> resetEnabled;
  std::chrono::milliseconds laterDelay{0};
  std::function<void()> later;
};

// Starts a product host whose build passes the check and picks a free port for each server. It
// also routes the controller's load, save and policy-setup hooks into vectors that the tests
// inspect.
class DisplayCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Start());
    settings_.cpaPort = FreePort();
    settings_.noCpaPort = FreePort();
    // Returns settings_ as it stands when called, so a test may change it before constructing the
    // controller.
    hooks_.load = [this] { return settings_; };
    // Records every save and always reports success.
    hooks_.save = [this](const DemoSettings& s) {
      saved_.push_back(s);
      return true;
    };
    hooks_.policySetup = [this](const DemoSettings& s) { policies_.push_back(s); };
  }
  // Stops any engine a test started, so the next test does not find it still serving.
  void TearDown() override { DemoStopEngine(); }

  ProductHost host_{"MINBUILD=16\nCOMPACTABUILD=16"};
  DemoSettings settings_;
  qvt::frontend::DisplayHooks hooks_;
  std::vector<DemoSettings> saved_, policies_;
  RecordingView view_;
};

TEST_F(DisplayCommandsTest, OpeningSetsUpThePolicyAndStartsTheEngine) {
  DisplayController display(&view_, hooks_);
  EXPECT_TRUE(display.Open());
  EXPECT_FALSE(view_.portsShown);  // not in test mode
  ASSERT_EQ(policies_.size(), 1u);
  // Open has prepared the shared DemoDisplay: the Compacta bar's style, the other bar's colour and
  // the port field's text.
  EXPECT_EQ(DemoDisplay::Get().Bar(CompactaProgress).style(), 2);
  EXPECT_EQ(DemoDisplay::Get().Bar(NoCompactaProgress).barColour(), 0x00808080u);
  EXPECT_EQ(DemoDisplay::Get().Text(CompactaPortField), std::to_string(settings_.cpaPort));
  // The engine comes up in the background, so both ports are polled until they serve.
  EXPECT_TRUE(Eventually([&] { return Serves(settings_.cpaPort) && Serves(settings_.noCpaPort); }));
  display.Close();
  // Closing stops the engine, and the Compacta port stops serving.
  EXPECT_TRUE(Eventually([&] { return !Serves(settings_.cpaPort); }));
}

TEST_F(DisplayCommandsTest, SkipRulesAndTestMode) {
  settings_.skipRules = true;
  settings_.testMode = true;
  DisplayController display(&view_, hooks_);
  display.Open();
  // Test mode shows the port fields, skipRules keeps the policy hook from running, and the Setup
  // form offers debug output.
  EXPECT_TRUE(view_.portsShown);
  EXPECT_TRUE(policies_.empty());
  EXPECT_TRUE(display.SetupFormNow().showDebug);
}

TEST_F(DisplayCommandsTest, ResetRestartsAndGivesTheButtonBackASecondLater) {
  DisplayController display(&view_, hooks_);
  display.Open();
  DemoDisplay::Get().Bar(CompactaProgress).SetPos(60);
  DemoDisplay::Get().SetText(StatusLine, "Receiving...");
  // Reset clears the bar and the status line, disables the button and hands the view a task to run
  // 1000 ms later.
  display.Reset();
  EXPECT_EQ(DemoDisplay::Get().Bar(CompactaProgress).pos(), 0u);
  EXPECT_EQ(DemoDisplay::Get().Text(StatusLine), "");
  EXPECT_EQ(view_.resetEnabled, std::vector<bool>{false});
  EXPECT_EQ(view_.laterDelay, 1000ms);
  ASSERT_TRUE(view_.later);
  // Running the stored task re-enables the button; the restarted engine serves the Compacta port
  // again.
  view_.later();
  EXPECT_EQ(view_.resetEnabled, (std::vector<bool>{false, true}));
  EXPECT_TRUE(Eventually([&] { return Serves(settings_.cpaPort); }));
}

TEST_F(DisplayCommandsTest, SetupSavesSetsUpThePolicyAndRestarts) {
  DisplayController display(&view_, hooks_);
  display.Open();
  qvt::frontend::SetupForm form = display.SetupFormNow();
  const std::uint16_t moved = FreePort();
  form.cpaPort = std::to_string(moved);
  form.oneThread = true;
  // An empty optional means the form was accepted.
  EXPECT_FALSE(display.AcceptSetup(form).has_value());
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_EQ(saved_[0].cpaPort, moved);
  // Policy setup ran once at Open and once more after the accepted form.
  EXPECT_EQ(policies_.size(), 2u);
  EXPECT_EQ(DemoDisplay::Get().Text(CompactaPortField), std::to_string(moved));
  // The byte-count field shows 0 again after the restart.
  EXPECT_EQ(DemoDisplay::Get().Text(NumberOfBytesField), "0");
  // One Thread: only the Compacta port is served after the restart.
  EXPECT_TRUE(Eventually([&] { return Serves(moved); }));
  EXPECT_FALSE(Serves(settings_.noCpaPort));
  EXPECT_TRUE(display.settings().oneThread);
}

TEST_F(DisplayCommandsTest, ASetupValueOutOfRangeChangesNothing) {
  DisplayController display(&view_, hooks_);
  display.Open();
  // Both lie just outside 1..60000, the range the Setup dialog accepts for a port.
  for (const char* port : {"0", "60001"}) {
    qvt::frontend::SetupForm form = display.SetupFormNow();
    form.cpaPort = port;
    const auto error = display.AcceptSetup(form);
    ASSERT_TRUE(error.has_value()) << port;
    // The error names the Compacta port's control, the first field checked.
    EXPECT_EQ(error->control, 1011);
  }
  EXPECT_TRUE(saved_.empty());
  // Only the policy setup from Open: a rejected form is neither saved nor set up, and nothing
  // restarts.
  EXPECT_EQ(policies_.size(), 1u);
  EXPECT_TRUE(view_.resetEnabled.empty());  // not restarted
}

}  // namespace
