// The control commands: their table, and the control tool against a live qvttask
// started by the test.
#include "rpc/control.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/address.h"
#include "common/io.h"
#include "product/kernel_protocol.h"
#include "product/syscall.h"
#include "rpc/rpc.h"
#include "tests/product_host.h"
#include "tests/rpc_peers.h"
#include "tests/test_util.h"

namespace {

using namespace std::chrono_literals;
using qvt::test::Child;
using qvt::test::DrainKernelTrace;
using qvt::test::Eventually;
using qvt::test::HasLine;
using qvt::test::ReadFile;
using qvt::test::WriteFile;
namespace rpc = qvt::rpc;

// The usage text, as the product has always printed it.
constexpr char kUsage[] =
    "QVT_I_0016 qvtctrl format:\n\tHOSTINFO [remhost]\n\tREPORT [remhost]\n\tRESET "
    "[remhost]\n\tREINIT\n\tMESSAGES\n\tEVENTS\n\tTRACE [command|pid]\n\tDUMP [table]\n\tHOOK "
    "command|pid\n\tCLEARCACHE [tohost|0 [clearhost|0] ]\n\tTRACELEVEL level\n\tDUMPLEVEL "
    "level\n\tSTATUS\n";

// Only text ended by '\n' makes a line, so "a\nb" gives just {"a"}. kUsage ends with '\n', so
// every one of its lines is kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Checks that the usage text is built from the command table rather than written separately.
TEST(ControlTable, UsageTextComesFromTheTable) {
  EXPECT_EQ(rpc::ControlUsage(), kUsage);
  // Every command the usage lists is dispatched by its row, and so is INITDNS, which
  // it leaves out.
  int listed = 0;
  bool initDns = false;
  for (const rpc::ControlCommand& c : rpc::ControlCommands()) {
    EXPECT_NE(c.function, nullptr) << c.name;
    if (c.help != nullptr) {
      ++listed;
      EXPECT_NE(std::string(kUsage).find(std::string("\t") + c.name), std::string::npos) << c.name;
    }
    initDns = initDns || (std::string(c.name) == "INITDNS" && c.help == nullptr);
  }
  // Thirteen rows carry help, one for each tab-indented command in kUsage.
  EXPECT_EQ(listed, 13);
  EXPECT_TRUE(initDns);
}

struct Outcome {
  std::vector<std::string> lines;
  int status;
};

// Runs the control tool at QVTCTRL_PATH with the given words and collects its output lines until
// an empty read. It then waits for the exit status, with the same 10000 limit used for each read
// and for the wait.
Outcome Qvtctrl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {QVTCTRL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(argv);
  Outcome outcome;
  // The tool prints no empty lines: an empty read is the end of its output.
  for (std::string line = child.ReadLine(10000); !line.empty(); line = child.ReadLine(10000)) {
    outcome.lines.push_back(line);
  }
  outcome.status = child.Wait(10000);
  return outcome;
}

// Every ControlTest starts a product host built with MINBUILD=16, which also answers as the other
// host 127.0.0.2. If the host cannot start, the test fails before it runs.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host_.StartAsOtherHost()); }
  qvt::test::ProductHost host_{"MINBUILD=16"};
};

TEST_F(ControlTest, HostInfoHereAndOnAnotherHost) {
  const std::regex user(
      R"(QVT_I_0014 Compacta user version\[0\] compat\[2\] build\[16\] Domestic)");
  const std::regex os(R"(QVT_I_0015 Compacta (user|kernel) OS\[4\] OSvers\[[0-9a-f]+\] \[Linux\])");
  // The second form also shows that command words are matched without regard to case.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"HOSTINFO"}, std::vector<std::string>{"hostinfo", "127.0.0.2"}}) {
    Outcome out = Qvtctrl(args);
    EXPECT_EQ(out.status, 0) << args.size();
    // The four lines are the user version, the user OS, the kernel version and the kernel OS, in
    // that order.
    ASSERT_EQ(out.lines.size(), 4u) << args.size();
    EXPECT_TRUE(std::regex_match(out.lines[0], user)) << out.lines[0];
    EXPECT_TRUE(std::regex_match(out.lines[1], os)) << out.lines[1];
    EXPECT_EQ(out.lines[2], "QVT_I_0014 Compacta kernel version[0] compat[2] build[16] Domestic");
    EXPECT_TRUE(std::regex_match(out.lines[3], os)) << out.lines[3];
  }
}

TEST_F(ControlTest, ReportBeforeAndAfterCounting) {
  Outcome out = Qvtctrl({"REPORT"});
  EXPECT_EQ(out.status, 0);
  // The report always has 21 lines, and with nothing counted both ratios print as 0%.
  ASSERT_EQ(out.lines.size(), 21u);
  EXPECT_EQ(out.lines[0], "QVT_I_0006 LastResetTime              : None");
  EXPECT_EQ(out.lines[7], "QVT_I_0006 Reduction Ratio            : 0%");
  EXPECT_EQ(out.lines[10], "QVT_I_0006 Compression Ratio          : 0%");

  // The expected lines put 250 reduced packets of 1000 at 75%, 512000000 compressed bytes of
  // 2048000000 at 75%, and 10240 total bytes at 10K.
  host_.cv().CompactaPackets = 1000;
  host_.cv().ReducedPackets = 250;
  host_.cv().CompactaBytes = 2048000000;
  host_.cv().CompressedBytes = 512000000;
  host_.cv().TotalBytes = 10240;
  // The gigabyte part is cleared so that the total is TotalBytes alone.
  host_.cv().TotalBytes_Gig = 0;
  host_.cv().TotalTCPSessions = 10239;
  out = Qvtctrl({"report"});
  ASSERT_EQ(out.lines.size(), 21u);
  EXPECT_EQ(out.lines[5], "QVT_I_0006 CompactaPackets            : 1000");
  EXPECT_EQ(out.lines[7], "QVT_I_0006 Reduction Ratio            : 75%");
  EXPECT_EQ(out.lines[8], "QVT_I_0006 TotalBytes                 : 10K");
  EXPECT_EQ(out.lines[10], "QVT_I_0006 Compression Ratio          : 75%");
  EXPECT_EQ(out.lines[11], "QVT_I_0006 CompactaBytes              : 2000M");
  EXPECT_EQ(out.lines[15], "QVT_I_0006 TotalTCPSessions           : 10239");

  // RESET clears the counters and stamps the reset time, which the report then prints as day and
  // time instead of None.
  EXPECT_EQ(Qvtctrl({"RESET"}).status, 0);
  EXPECT_NE(host_.cv().LastResetTime, 0u);
  EXPECT_EQ(host_.cv().CompactaPackets, 0u);
  out = Qvtctrl({"REPORT"});
  ASSERT_FALSE(out.lines.empty());
  EXPECT_TRUE(std::regex_match(
      out.lines[0], std::regex(R"(QVT_I_0006 LastResetTime +: [ 0-9]\d \d\d:\d\d:\d\d)")))
      << out.lines[0];
}

TEST_F(ControlTest, KernelSettings) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string kernelLine;  // "" : none expected
  };
  const Case cases[] = {
      {{"TRACE", "notepad"}, 0, "Trace program set to notepad"},
      {{"trace", "1234"}, 0, "Trace process set to 1234"},
      {{"TRACE"}, 1, ""},
      {{"HOOK", "cpa_s"}, 0, "Hook program set to cpa_s"},
      {{"HOOK", "77"}, 0, "Hook process set to 77"},
      {{"HOOK"}, 1, ""},
      {{"TRACELEVEL", "4"}, 0, "Trace level set to 4"},
      {{"DUMPLEVEL", "3"}, 0, "Dump level set to 3"},
      {{"TRACELEVEL"}, 1, ""},
      {{"DUMP", "7"}, 0, "Dump of table 7 (Policy Table)"},
      {{"MESSAGES"}, 0, ""},
      {{"EVENTS"}, 0, ""},
  };
  for (const Case& c : cases) {
    // The kernel trace is drained before each command, so only lines caused by this command are
    // searched.
    DrainKernelTrace();
    Outcome out = Qvtctrl(c.args);
    EXPECT_EQ(out.status, c.status) << c.args[0];
    if (!c.kernelLine.empty()) {
      EXPECT_TRUE(HasLine(DrainKernelTrace(), c.kernelLine)) << c.kernelLine;
    }
  }
  // The failing TRACELEVEL case that comes after the set leaves the level at 4.
  EXPECT_EQ(host_.cv().TraceLevel, 4);
  EXPECT_EQ(host_.cv().DumpLevel, 3);
  // A HOOK with no argument logs its error on the product's side.
  EXPECT_NE(host_.Log().find("Invalid parms on HOOK, PID or Command is required"),
            std::string::npos);
}

TEST_F(ControlTest, DumpListStatusAndUnknownWords) {
  Outcome list = Qvtctrl({"DUMP"});
  // DUMP with no table lists the table IDs, 11 of them after the heading, and exits 1.
  EXPECT_EQ(list.status, 1);
  ASSERT_EQ(list.lines.size(), 12u);
  EXPECT_EQ(list.lines[0], "QVT_I_0013 Compacta Table ID's:");
  EXPECT_EQ(list.lines[8], "\t7 : Policy Table");
  Outcome status = Qvtctrl({"STATUS"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.lines, std::vector<std::string>{"QVT_I_0010 Compacta is active."});
  // With EXIT, the tool ends with the state as its status, and the active state gives 2.
  EXPECT_EQ(Qvtctrl({"status", "exit"}).status, 2);
  Outcome unknown = Qvtctrl({"FROBNICATE"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(host_.Log().find("QVT_E_0030 Error in control parameters entered: FROBNICATE"),
            std::string::npos);
  // With no words, the tool prints the usage and exits 1.
  Outcome usage = Qvtctrl({});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.lines, Lines(kUsage));
}

// STATUS tells the state only when the kernel component does: without it there is no
// state line and the command fails; STATUS EXIT ends the tool with the state, or with
// 4 when there is none.
TEST_F(ControlTest, StatusWithAndWithoutTheKernelComponent) {
  EXPECT_EQ(Qvtctrl({"STATUS", "EXIT"}).status, 2);
  EXPECT_EQ(Qvtctrl({"STATUS", "EXIT"}).lines, std::vector<std::string>{});
  // Stopping the host removes the kernel side, so the STATUS calls after this find no state to
  // report.
  ASSERT_EQ(host_.Stop(), 0);
  Outcome status = Qvtctrl({"STATUS"});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.lines, std::vector<std::string>{});
  EXPECT_NE(host_.Log().find("The Compacta kernel software is not installed or is not responding"),
            std::string::npos);
  // No state line is logged once the kernel component is gone.
  EXPECT_EQ(host_.Log().find("QVT_I_0009"), std::string::npos);
  EXPECT_EQ(Qvtctrl({"status", "EXIT"}).status, 4);
}

// A served control request never ends the process that serves it: STATUS EXIT prints
// the state instead.
TEST_F(ControlTest, ServedStatusExitOnlyPrintsTheState) {
  // Sends STATUS EXIT as a served request to this process. The process keeps running, returns no
  // answer buffer and only logs the active line.
  rpc::ControlRecord record{};
  std::strcpy(record.Command, "STATUS");
  std::strcpy(record.Argument1, "EXIT");
  RpcHeader request = rpc::RequestHeader('B', 1, sizeof record);
  RpcHeader response;
  void* answer = nullptr;
  EXPECT_EQ(QVT_RPC(0, &request, &record, &response, &answer), 0);
  EXPECT_EQ(answer, nullptr);
  EXPECT_NE(host_.Log().find("QVT_I_0010 Compacta is active."), std::string::npos);
  // In served mode the state 2 is still reported, but exitWithState stays false. Tool mode sets it
  // for the same words.
  const rpc::ControlOutcome outcome =
      rpc::RunControl(rpc::ControlMode::kServedRequest, "STATUS", "EXIT", nullptr);
  EXPECT_EQ(outcome.result, 1);
  EXPECT_FALSE(outcome.exitWithState);
  EXPECT_EQ(outcome.state, 2);
  const rpc::ControlOutcome tool = rpc::RunControl(rpc::ControlMode::kTool, "STATUS", "EXIT", "");
  EXPECT_TRUE(tool.exitWithState);
  EXPECT_EQ(tool.state, 2);
}

// No host is started, because help is printed without any contact with the product.
TEST(ControlTool, HelpInEveryForm) {
  for (const char* form : {"--help", "/?", "/h", "/help", "/H"}) {
    Outcome out = Qvtctrl({form});
    EXPECT_EQ(out.status, 0) << form;
    const std::vector<std::string> usage = Lines(kUsage);
    // Requiring more lines than the usage keeps the slice below in range and proves the extra help
    // text exists.
    ASSERT_GT(out.lines.size(), usage.size()) << form;
    EXPECT_EQ(std::vector<std::string>(out.lines.begin(), out.lines.begin() + usage.size()), usage)
        << form;
    EXPECT_TRUE(HasLine(out.lines, "STATUS EXIT")) << form;
    EXPECT_TRUE(HasLine(out.lines, "4 when")) << form;
  }
}

TEST_F(ControlTest, ReinitAndInitDnsPushThePolicy) {
  // Two policy rules, so a push shows as "Set 2 new rules" in the kernel trace.
  WriteFile(host_ / "config/policy.cfg", "10.1.2.3 8000 6 1 0 0 0\n<INCOMING> 8001 6 0 0 0 0\n");
  DrainKernelTrace();
  EXPECT_EQ(Qvtctrl({"REINIT"}).status, 0);
  std::vector<std::string> trace = DrainKernelTrace();
  EXPECT_TRUE(HasLine(trace, "Reinitialised"));
  EXPECT_TRUE(HasLine(trace, "Set 2 new rules"));

  // The zeroed buffer and the size minus one keep the name terminated even if it is truncated.
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  // INITDNS needs the host name to resolve, so the expected result follows what this machine can
  // resolve.
  const bool resolves = QVT_ParseAddress(name) != 0;
  Outcome out = Qvtctrl({"INITDNS"});
  trace = DrainKernelTrace();
  if (resolves) {
    EXPECT_EQ(out.status, 0);
    EXPECT_TRUE(HasLine(trace, "Local address changed to"));
    EXPECT_TRUE(HasLine(trace, "Set 2 new rules"));
  } else {
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(host_.Log().find("QVT_E_0013"), std::string::npos);
  }
  // An empty policy cannot be pushed.
  WriteFile(host_ / "config/policy.cfg", "");
  EXPECT_EQ(Qvtctrl({"REINIT"}).status, 1);
  EXPECT_NE(host_.Log().find("QVT_E_0017 The policy configuration file is empty"),
            std::string::npos);
}

// At a terminal without a display server, the tool prints each line once and in order,
// errors included, whether the product shows them to the user or only logs them: the
// message program, which would print them there again, is left to message boxes.
TEST_F(ControlTest, AtATerminalEachLineComesOnceInOrder) {
  struct Case {
    std::vector<std::string> args;
    const char* policy;  // config/policy.cfg, or null for none
    int status;
    std::vector<std::string> lines;  // regular expressions, one per line
  };
  const std::string policy = host_ / "config/policy.cfg";
  const Case cases[] = {
      {{"HOSTINFO"},
       "",
       0,
       {R"(QVT_I_0014 Compacta user version\[0\] compat\[2\] build\[16\] Domestic)",
        R"(QVT_I_0015 Compacta user OS\[4\] OSvers\[[0-9a-f]+\] \[Linux\])",
        R"(QVT_I_0014 Compacta kernel version\[0\] compat\[2\] build\[16\] Domestic)",
        R"(QVT_I_0015 Compacta kernel OS\[4\] OSvers\[[0-9a-f]+\] \[Linux\])"}},
      // Logged, not shown to the user: printed all the same.
      {{"REINIT"},
       nullptr,
       1,
       {"QVT_E_0004 A file error occurred with the 'open' function \\(2\\) for file '" + policy +
        "'\\."}},
      // Shown to the user.
      {{"CLEARCACHE", "no*host"},
       "",
       1,
       {R"(QVT_E_0013 'no\*host' is not a valid IP address or host name\.)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    unlink(policy.c_str());
    // A null policy leaves the file absent, so REINIT's open fails.
    if (c.policy != nullptr) WriteFile(policy, c.policy);
    std::vector<std::string> argv = {QVTCTRL_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Clearing DISPLAY and WAYLAND_DISPLAY leaves the run without a display server, so the output
    // is the only place the lines appear.
    const qvt::test::TerminalRun run =
        qvt::test::RunAtTerminal(argv, {"DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(run.status, c.status);
    const std::vector<std::string> lines = qvt::test::SplitLines(run.output);
    // The count must match exactly, so a line printed twice fails the test.
    ASSERT_EQ(lines.size(), c.lines.size()) << run.output;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Each pattern must match the whole line, including its CRLF ending.
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.lines[i] + "\r\n"))) << lines[i];
    }
  }
}

// Datagrams to the product port on every address, as another host's receiver sees a
// broadcast.
class BroadcastReceiver {
 public:
  // Bound to the port on any address, since the zeroed sockaddr leaves INADDR_ANY. SO_BROADCAST is
  // needed for the probe sent to the broadcast address.
  explicit BroadcastReceiver(std::uint16_t port)
      : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd_.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    bound_ = bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Whether a broadcast of this host comes back to it at all.
    sockaddr_in all{};
    all.sin_family = AF_INET;
    all.sin_addr.s_addr = INADDR_BROADCAST;
    all.sin_port = htons(port);
    works_ = bound_ &&
             sendto(fd_.get(), "probe", 5, 0, reinterpret_cast<sockaddr*>(&all), sizeof all) == 5 &&
             Next(1000ms) == "probe";
  }
  bool works() const { return works_; }
  // Waits up to within for a datagram and then reads at most 1024 bytes without blocking. It
  // returns "" on timeout, on error and for an empty datagram.
  std::string Next(std::chrono::milliseconds within) {
    if (qvt::WaitReadable(fd_.get(), qvt::DeadlineIn(within)) != qvt::IoResult::kDone) return "";
    char buf[1024];
    ssize_t n = recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  qvt::UniqueFd fd_;
  bool bound_ = false;
  bool works_ = false;
};

TEST_F(ControlTest, ClearCacheInItsThreeForms) {
  // The receiver listens on the product port, where the tool's broadcast is sent.
  BroadcastReceiver receiver(host_.productPort());
  struct Case {
    std::vector<std::string> args;
    // The counter below must rise by exactly this many for each form.
    std::uint32_t requests;  // clear-cache requests the kernel component gets
    bool broadcast;
  };
  const Case cases[] = {
      {{"CLEARCACHE"}, 2, true},                // for this host, then the special case
      {{"clearcache", "0", "0"}, 1, true},      // for every host, no second request
      {{"CLEARCACHE", "127.0.0.2"}, 1, false},  // to a named host: no broadcast
  };
  for (const Case& c : cases) {
    const std::uint32_t before = host_.cv().NumCacheClearReq;
    EXPECT_EQ(Qvtctrl(c.args).status, 0) << c.args.size();
    if (receiver.works()) {
      // A long wait when a broadcast is due, and a short one when the test only checks that none
      // arrives.
      const std::string message = receiver.Next(c.broadcast ? 2000ms : 200ms);
      EXPECT_EQ(!message.empty(), c.broadcast) << c.args.size();
      if (c.broadcast) {
        // The broadcast must be 252 bytes long and begin with "URPCQJ".
        ASSERT_EQ(message.size(), 252u);
        EXPECT_EQ(message.substr(0, 6), "URPCQJ");
      }
    }
    // Polled, because the kernel side counts requests after the tool has exited.
    EXPECT_TRUE(Eventually([&] { return host_.cv().NumCacheClearReq == before + c.requests; }));
  }
  // A name that is neither an address nor resolvable fails before anything is sent.
  EXPECT_EQ(Qvtctrl({"CLEARCACHE", "no*host"}).status, 1);
  EXPECT_NE(host_.Log().find("QVT_E_0013 'no*host' is not a valid IP address or host name."),
            std::string::npos);
}

// A host that answers every request from another compatibility level.
TEST_F(ControlTest, HostInfoOfAnotherLevel) {
  RpcHeader answer = rpc::RequestHeader('H', 0, 0);
  answer.Kind = 'S';
  answer.VersInfo = 0x0310;
  answer.HostFlags[0] = 1;
  qvt::test::FakeProductPeer peer("127.0.0.3", host_.productPort(), qvt::test::WireOf(answer));
  ASSERT_TRUE(peer.listening());
  Outcome out = Qvtctrl({"HOSTINFO", "127.0.0.3"});
  // The tool still prints the remote line but exits 1 over the level mismatch.
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.lines,
            std::vector<std::string>{
                "QVT_I_0014 ?UNKNOWN? user version[0] compat[3] build[16] International"});
  // The host asked, not the answer's own (empty) source.
  EXPECT_NE(host_.Log().find("QVT_E_0039 This host is at an older compatibily level than remote "
                             "host 127.0.0.3."),
            std::string::npos);
}

TEST_F(ControlTest, AdministrativeCommandsNeedCredentialsWhereAnAdministratorIsSet) {
  // The host serving on 127.0.0.2 has an administrator set; the commands send no
  // credentials.
  std::strcpy(host_.cv().AdminUserID, "admin");
  EXPECT_EQ(Qvtctrl({"REPORT", "127.0.0.2"}).status, 1);
  EXPECT_EQ(Qvtctrl({"RESET", "127.0.0.2"}).status, 1);
  // HOSTINFO needs no credentials and still succeeds.
  EXPECT_EQ(Qvtctrl({"HOSTINFO", "127.0.0.2"}).status, 0);
  EXPECT_NE(host_.Log().find("QVT_E_0033 The 'REPORT' request failed to host '127.0.0.2'."),
            std::string::npos);
  // A tool on this host is no exception; the product's own policy reload is.
  EXPECT_EQ(Qvtctrl({"REPORT"}).status, 1);
  EXPECT_EQ(Qvtctrl({"RESET"}).status, 1);
  WriteFile(host_ / "config/policy.cfg", "10.1.2.3 8000 6 1 0 0 0\n");
  // REINIT still succeeds, and the stored administrator is left unchanged.
  EXPECT_EQ(Qvtctrl({"REINIT"}).status, 0);
  EXPECT_STREQ(host_.cv().AdminUserID, "admin");
}

}  // namespace

namespace {

// Two hosts on one machine: network namespaces joined by a veth pair. The resident
// task runs in one, the control tool in the other; the broadcast crosses between them.
class TwoHosts : public ::testing::Test {
 protected:
  // Skips unless the test runs as root and an ip binary is found. The loop has no break, so the
  // last executable path in the list is used.
  void SetUp() override {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (access(path, X_OK) == 0) ip_ = path;
    }
    if (geteuid() != 0 || ip_.empty()) GTEST_SKIP() << "needs root and iproute2";
    // A pid of at most five digits keeps the veth names, such as "qva" plus the digits, within the
    // kernel's interface name length.
    const std::string id = std::to_string(getpid() % 100000);
    a_ = "qvta" + id;
    b_ = "qvtb" + id;
    const std::string va = "qva" + id, vb = "qvb" + id;
    const std::vector<std::string> steps = {
        "netns add " + a_,
        "netns add " + b_,
        "link add " + va + " type veth peer name " + vb,
        "link set " + va + " netns " + a_,
        "link set " + vb + " netns " + b_,
        "-n " + a_ + " addr add 10.77.0.1/24 dev " + va,
        "-n " + b_ + " addr add 10.77.0.2/24 dev " + vb,
        "-n " + a_ + " link set " + va + " up",
        "-n " + b_ + " link set " + vb + " up",
        "-n " + a_ + " link set lo up",
        "-n " + b_ + " link set lo up",
        "-n " + a_ + " route add default dev " + va,
    };
    for (const std::string& step : steps) {
      // Any failing step skips the test with made_ still false, so TearDown only deletes
      // namespaces by name and ignores errors.
      if (std::system((ip_ + " " + step + " 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "network namespaces cannot be made here (" << step << ")";
      }
    }
    made_ = true;
  }
  void TearDown() override {
    if (!made_) {
      if (!a_.empty()) std::system((ip_ + " netns del " + a_ + " 2>/dev/null").c_str());
      if (!b_.empty()) std::system((ip_ + " netns del " + b_ + " 2>/dev/null").c_str());
      return;
    }
    // The host is stopped before the namespace it runs in is deleted.
    host_.Stop();
    std::system((ip_ + " netns del " + a_).c_str());
    std::system((ip_ + " netns del " + b_).c_str());
  }

  std::string ip_, a_, b_;
  bool made_ = false;
  qvt::test::ProductHost host_{"MINBUILD=16"};
};

TEST_F(TwoHosts, ClearCacheBroadcastReachesTheOtherHost) {
  // The resident task is started through "ip netns exec" so it runs in the second namespace. The
  // tool below runs in the first.
  ASSERT_TRUE(host_.Start({}, {ip_, "netns", "exec", b_}));
  const std::uint32_t before = host_.cv().NumCacheClearReq;
  Child tool({ip_, "netns", "exec", a_, QVTCTRL_PATH, "CLEARCACHE", "0", "0"});
  EXPECT_EQ(tool.Wait(10000), 0);
  // One request to this host from the tool, one from the receiver on the other host.
  EXPECT_TRUE(Eventually([&] { return host_.cv().NumCacheClearReq == before + 2; }));
}

}  // namespace
