// cpa_s_display --window as a program: a signal closes it cleanly, and a second one on
// the same ports tells the user the port is taken and stays up. Beside a product
// installation of the test's own, with a profile of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/product_host.h"
#include "tests/test_util.h"
#include "tests/window_test_util.h"

namespace {

using namespace std::chrono_literals;
using qvt::test::Child;
using qvt::test::Eventually;
using qvt::test::Serves;

class WindowProgramTest : public ::testing::Test {
 protected:
  WindowProgramTest() : cpaPort_(qvt::test::FreePort()), noCpaPort_(qvt::test::FreePort()) {
    mkdir((config_ / "qvt").c_str(), 0700);
    // A copy with no message program beside it: what it shows the user goes to the
    // stand-in of shown_, found on PATH.
    std::filesystem::copy_file(CPA_S_DISPLAY_PATH, bin_ / "cpa_s_display");
    qvt::test::WriteFile(config_ / "qvt/cpa_s.ini",
                         "[Compacta Demo]\nDemoCPAPort=" + std::to_string(cpaPort_) +
                             "\nDemoNoCPAPort=" + std::to_string(noCpaPort_) +
                             "\nDemoSkipRules=1\n");
  }

  std::unique_ptr<Child> Display() {
    return std::make_unique<Child>(
        std::vector<std::string>{bin_ / "cpa_s_display", "--window"},
        std::vector<std::string>{"XDG_CONFIG_HOME=" + config_.path(), "QT_QPA_PLATFORM=offscreen"});
  }

  qvt::test::ShownMessages shown_;
  qvt::test::ProductHost host_{"MINBUILD=16\nCOMPACTABUILD=16"};
  qvt::test::TempDir config_, bin_;
  std::uint16_t cpaPort_, noCpaPort_;
};

TEST_F(WindowProgramTest, TerminationAndInterruptCloseTheWindowCleanly) {
  ASSERT_TRUE(host_.Start());
  for (int signal : {SIGTERM, SIGINT}) {
    auto display = Display();
    ASSERT_TRUE(Eventually([&] { return Serves(cpaPort_) && Serves(noCpaPort_); }, 20s)) << signal;
    display->Kill(signal);
    EXPECT_EQ(display->Wait(20000), 0) << signal;
    EXPECT_FALSE(Serves(cpaPort_)) << signal;
  }
  EXPECT_TRUE(shown_.Wait(0, 0ms).empty());
}

TEST_F(WindowProgramTest, ASecondDisplayOnTheSamePortsReportsThemTakenAndStaysUp) {
  ASSERT_TRUE(host_.Start());
  auto first = Display();
  ASSERT_TRUE(Eventually([&] { return Serves(cpaPort_) && Serves(noCpaPort_); }, 20s));
  auto second = Display();
  // One message for each port's bind, once.
  const std::string bind = "3|QVT_E_0003 A socket error occurred with the 'bind' function (98).";
  EXPECT_EQ(shown_.Wait(2, 20s), (std::vector<std::string>{bind, bind}));
  // Past the engine's next watch, it is still up and has said nothing more.
  EXPECT_EQ(second->Wait(4000), -1);
  EXPECT_EQ(shown_.Wait(3, 0ms).size(), 2u);
  EXPECT_EQ(qvt::test::DemoTcpClient::Transfer(cpaPort_, 50000), 50000u);  // the first serves
  second->Kill(SIGTERM);
  EXPECT_EQ(second->Wait(20000), 0);
  EXPECT_TRUE(Serves(cpaPort_));
  first->Kill(SIGTERM);
  EXPECT_EQ(first->Wait(20000), 0);
}

}  // namespace
