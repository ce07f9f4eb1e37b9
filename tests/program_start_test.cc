// Every program of the family started with standard descriptors closed ("<&-", ">&-",
// "2>&-"): what it opens first must not take their numbers, or what it prints lands in
// the shared block, a log or a socket.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/demo_peers.h"
#include "tests/product_host.h"
#include "tests/test_util.h"

namespace {

using qvt::test::Child;
using qvt::test::ChildStreams;
using qvt::test::Eventually;

class ClosedStandardDescriptors : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host_.Start()); }

  // The shared block has its eye-catchers at both ends.
  bool BlockIntact() {
    return std::memcmp(host_.cv().Eye, "CMNV", 4) == 0 &&
           std::memcmp(host_.cv().Trailer, "CMNV", 4) == 0;
  }

  qvt::test::ProductHost host_{"MINBUILD=16"};
  const std::vector<std::string> noDisplay_ = {"DISPLAY=", "WAYLAND_DISPLAY="};
};

TEST_F(ClosedStandardDescriptors, EveryProgramStartsSafely) {
  constexpr ChildStreams kNoOutput{.output = false};
  constexpr ChildStreams kNoError{.error = false};
  constexpr ChildStreams kNone{.input = false, .output = false, .error = false};

  // The demo server first, with its console closed: the demo client's server below.
  const std::uint16_t a = qvt::test::FreePort(), b = qvt::test::FreePort();
  Child server({CPA_S_PATH, std::to_string(a), std::to_string(b), "TCP", "8192", "32768"},
               noDisplay_, kNoOutput);
  ASSERT_TRUE(Eventually([&] { return qvt::test::Listens(a) && qvt::test::Listens(b); }));
  {
    qvt::test::DemoTcpClient client(a);
    EXPECT_TRUE(client.Announce(1));
    EXPECT_EQ(client.Reply(), 1u);
  }
  // Its console lines went to /dev/null.
  ASSERT_TRUE(BlockIntact());

  struct Case {
    const char* name;
    std::vector<std::string> argv;
    ChildStreams streams;
    int status;
  };
  const Case cases[] = {
      {"qvtctrl", {QVTCTRL_PATH, "STATUS"}, kNoOutput, 0},
      {"qvtctrl", {QVTCTRL_PATH, "HOSTINFO"}, kNone, 0},
      // A second resident task for the block says why it stops, on standard error.
      {"qvttask", {QVTTASK_PATH}, kNoError, 1},
      {"cpa_s_display", {CPA_S_DISPLAY_PATH, "/h"}, kNoOutput, 0},
      {"qvtmsg", {QVTMSG_PATH, "5", "QVT_I_9999 a message"}, kNone, 0},
      {"cpa_c",
       {CPA_C_PATH, "127.0.0.1", "--compacta-port", std::to_string(a), "--plain-port",
        std::to_string(b), "--bytes", "100000", "--rounds", "1"},
       kNone,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(c.argv, noDisplay_, c.streams);
    EXPECT_EQ(child.Wait(20000), c.status);
    EXPECT_TRUE(BlockIntact());
  }
  EXPECT_EQ(Child({QVTCTRL_PATH, "STATUS", "EXIT"}).Wait(10000), 2);
}

}  // namespace
