// The run command and Setup's OK from a command line (cpa_s_setup), through the real
// programs: the settings and policy rules they leave, the ports and protocol the server
// gets, the env file for programs run by hand, and the stop on a signal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "frontend/settings.h"
#include "tests/demo_peers.h"
#include "tests/product_host.h"
#include "tests/rpc_peers.h"
#include "tests/test_util.h"

namespace {

using qvt::test::Child;
using qvt::test::Eventually;
using qvt::test::FileExists;
using qvt::test::FreePort;
using qvt::test::ProductHost;
using qvt::test::RulesPushed;
using qvt::test::ReadFile;
using qvt::test::ScopedEnv;
using qvt::test::TempDir;
using qvt::test::WriteFile;

// A program's standard output and error, one after the other as it wrote them.
std::vector<std::string> WithErrors(const std::vector<std::string>& argv) {
  // The shell execs the program itself, so the child's pid is the program's own and signals reach
  // it directly. The first argument after the script becomes $0 and the rest become $@. 2>&1 sends
  // error output into the same pipe, which keeps the order in which both were written.
  std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
  shell.insert(shell.end(), argv.begin(), argv.end());
  return shell;
}

class SetupCommandTest : public ::testing::Test {
 protected:
  // config_ is built from home_, which works only because home_ is declared first and so already
  // exists. XDG_CONFIG_HOME then sends cpa_s_setup's profile to home_/config/qvt/cpa_s.ini, for
  // this test alone.
  SetupCommandTest() : config_("XDG_CONFIG_HOME", home_ / "config") {}

  // Reads all output before waiting for the exit status, so a child that writes more than the pipe
  // holds cannot stall with nobody reading.
  int Run(const std::vector<std::string>& args, std::string* said) {
    std::vector<std::string> argv = {CPA_S_SETUP_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    Child setup(WithErrors(argv));
    *said = setup.ReadToEnd();
    return setup.Wait(10000);
  }
  std::string Profile() const { return ReadFile(home_ / "config/qvt/cpa_s.ini"); }

  TempDir home_;
  ScopedEnv config_;
};

TEST_F(SetupCommandTest, KeepsThePortsAndSetsThePolicyUp) {
  ProductHost host;
  WriteFile(host / "config/policy.cfg", "");
  ASSERT_TRUE(host.Start());
  // Raises the host's trace level and drains what was traced so far, so the count of pushed rules
  // checked at the end starts from here.
  qvt::CvStore(host.cv().TraceLevel, 5);
  qvt::test::DrainKernelTrace();
  mkdir((home_ / "config").c_str(), 0700);
  mkdir((home_ / "config/qvt").c_str(), 0700);
  // An existing profile with a comment and its own port. The run must replace DemoCPAPort with
  // 7100, yet keep the comment and DemoTestMode.
  WriteFile(home_ / "config/qvt/cpa_s.ini",
            "[Compacta Demo]\n; the evaluator's own\nDemoTestMode=1\nDemoCPAPort=7000\n");
  std::string said;
  EXPECT_EQ(Run({"7100", "7101", "udp"}, &said), 0) << said;
  EXPECT_EQ(said, "");

  const qvt::frontend::DemoSettings settings = qvt::frontend::LoadSettings();
  EXPECT_EQ(settings.cpaPort, 7100u);
  EXPECT_EQ(settings.noCpaPort, 7101u);
  EXPECT_FALSE(settings.tcp);
  EXPECT_TRUE(settings.testMode);
  EXPECT_NE(Profile().find("; the evaluator's own\n"), std::string::npos) << Profile();
  const std::string policy = ReadFile(host / "config/policy.cfg");
  // 17 is UDP's IP protocol number. One incoming rule is expected for each of the two ports, which
  // is also why exactly two rules were pushed.
  EXPECT_NE(policy.find("<INCOMING> 7100 17 0 1 0 1\n"), std::string::npos) << policy;
  EXPECT_NE(policy.find("<INCOMING> 7101 17 0 1 0 1\n"), std::string::npos) << policy;
  EXPECT_EQ(RulesPushed(), 2);
}

TEST_F(SetupCommandTest, BadValuesChangeNothing) {
  ProductHost host;
  WriteFile(host / "config/policy.cfg", "");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"0", "8001", "TCP"},
       "cpa_s_setup: Please enter an integer between 1 and 60000 for Remote port (w/ Compacta).\n"},
      {{"8000", "60001", "TCP"},
       "cpa_s_setup: Please enter an integer between 1 and 60000 for Remote port (w/o "
       "Compacta).\n"},
      {{"8000", "x", "TCP"},
       "cpa_s_setup: Please enter an integer between 1 and 60000 for Remote port (w/o "
       "Compacta).\n"},
      {{"8000", "8001", "SCTP"}, "cpa_s_setup: 'SCTP' is neither TCP nor UDP\n"},
      {{"8000", "8001"}, "cpa_s_setup: two ports and a protocol, please\n"},
  };
  // Every case exits with status 2, starts its output with its own message and still prints the
  // usage line. A non-numeric port such as x gets the same range message as 60001.
  for (const Case& c : cases) {
    std::string said;
    EXPECT_EQ(Run(c.args, &said), 2) << c.message;
    EXPECT_EQ(said.rfind(c.message, 0), 0u) << said;
    EXPECT_NE(said.find("Usage: cpa_s_setup COMPACTA_PORT NO_COMPACTA_PORT TCP|UDP"),
              std::string::npos);
  }
  // Every case fails before anything is written, so no profile is created and the policy stays
  // empty.
  EXPECT_FALSE(FileExists(home_ / "config/qvt/cpa_s.ini"));
  EXPECT_EQ(ReadFile(host / "config/policy.cfg"), "");
}

// scripts/run.sh in a session of its own, so that everything it started is found (and,
// should the test fail part-way, ended) by the session's process group.
class RunScript {
 public:
  // Setsid makes the script the leader of a new session, so kill(-pid, ...) addresses the process
  // group whose id is the script's pid, and with it every process the script started.
  RunScript(const std::vector<std::string>& args, const std::vector<std::string>& env)
      : child_(Argv(args), env) {}
  ~RunScript() {
    // A signal 0 probe comes first, so SIGKILL goes to the group only while some member of it
    // still exists.
    if (kill(-child_.pid(), 0) == 0) kill(-child_.pid(), SIGKILL);
  }
  Child& child() { return child_; }
  // Whether a process of the session is still there.
  bool Alive() const { return kill(-child_.pid(), 0) == 0 || errno != ESRCH; }

 private:
  static std::vector<std::string> Argv(const std::vector<std::string>& args) {
    // Each step execs the next (sh into setsid into bash), so child_.pid() stays the pid of the
    // script that RunAndStop signals.
    std::vector<std::string> argv = {"/usr/bin/setsid", "/bin/bash", RUN_SH_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return WithErrors(argv);
  }
  Child child_;
};

struct RunCase {
  const char* name;
  std::vector<std::string> options;
  bool tcp;
  int signal;
  // 128 plus the signal number, as bash reports a death by signal: 143 for SIGTERM (15) and 130
  // for SIGINT (2).
  int status;  // the script's
};

void RunAndStop(const RunCase& c) {
  SCOPED_TRACE(c.name);
  TempDir home;
  const std::string demo = home / "demo";
  mkdir(demo.c_str(), 0700);
  // An existing qvt.ini is kept: this one gives qvttask a port of the test's own.
  WriteFile(demo + "/qvt.ini", "[NET]\nPath=" + demo +
                                   "\nMINBUILD=16\nCOMPACTABUILD=16\nTraceLevel=1\nProductPort=" +
                                   std::to_string(FreePort()) + "\n");
  // Two free ports for the server, appended after the case's options as the script's last two
  // arguments.
  const std::uint16_t compacta = FreePort();
  const std::uint16_t plain = FreePort();
  std::vector<std::string> args = c.options;
  args.push_back(std::to_string(compacta));
  args.push_back(std::to_string(plain));
  // QT_QPA_PLATFORM=offscreen lets the display variant start without a display. The XDG homes
  // point into the test's temporary directory, so the profile and state files checked below land
  // there.
  RunScript run(args, {"QVT_RUN_SKIP_BUILD=1", "QVT_BUILD_DIR=" BUILD_DIR, "QVT_DEMO_DIR=" + demo,
                       "XDG_CONFIG_HOME=" + home / "config", "XDG_STATE_HOME=" + home / "state",
                       "QVT_CV_NAME=", "QT_QPA_PLATFORM=offscreen"});

  const std::string stop = "Ctrl-C (or kill " + std::to_string(run.child().pid()) +
                           ") stops the server and qvttask.";
  std::string said;
  bool serving = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Reads one line at a time, each wait bounded by 1000, until the line naming the script's own
  // pid appears or 30 seconds pass. said keeps everything for the failure message.
  while (!serving && std::chrono::steady_clock::now() < deadline) {
    const std::string line = run.child().ReadLine(1000);
    said += line + "\n";
    serving = line == stop;
  }
  ASSERT_TRUE(serving) << said;

  // The server takes the ports and the protocol it was given.
  std::vector<std::string> client = {CPA_C_PATH,      "127.0.0.1",
                                     "--compacta-port", std::to_string(compacta),
                                     "--plain-port",    std::to_string(plain),
                                     "--bytes",         "100000",
                                     "--rounds",        "1",
                                     "--timeout",       "1"};
  // The client uses UDP only when asked. One round of 100000 bytes is retried for up to 15
  // seconds, so a server that does not yet answer when announced does not fail the case.
  if (!c.tcp) client.push_back("--udp");
  std::string exchanged;
  EXPECT_TRUE(Eventually(
      [&] {
        Child cpaC(WithErrors(client));
        exchanged = cpaC.ReadToEnd();
        return cpaC.Wait(10000) == 0;
      },
      std::chrono::seconds(15)))
      << exchanged;
  // 6 and 17 are the IP protocol numbers of TCP and UDP, as written in the policy lines.
  const std::string protocol = c.tcp ? " 6 " : " 17 ";
  const std::string policy = ReadFile(demo + "/config/policy.cfg");
  for (std::uint16_t port : {compacta, plain}) {
    EXPECT_NE(policy.find("<INCOMING> " + std::to_string(port) + protocol + "0 1 0 1\n"),
              std::string::npos)
        << policy;
  }
  // The compacta port given to the script also ends up in the user's profile.
  EXPECT_NE(ReadFile(home / "config/qvt/cpa_s.ini").find("DemoCPAPort=" + std::to_string(compacta)),
            std::string::npos);

  // The env file is all a shell needs to reach this installation.
  Child status(WithErrors({"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "/bin/bash", "-c",
                           ". \"$0\" && qvtctrl STATUS", demo + "/env"}));
  // env -i leaves bash only a minimal PATH. qvtctrl is therefore found, and reaches this
  // installation, only through what the sourced env file ($0 inside the command) sets.
  const std::string statusSaid = status.ReadToEnd();
  EXPECT_EQ(status.Wait(10000), 0) << statusSaid;
  EXPECT_EQ(statusSaid.rfind("QVT_I_0010 ", 0), 0u) << statusSaid;

  // Only the script itself is signalled. It must end with the case's status and take the server
  // and qvttask down with it, leaving no member of its session behind.
  ASSERT_EQ(kill(run.child().pid(), c.signal), 0);
  EXPECT_EQ(run.child().Wait(30000), c.status);
  EXPECT_TRUE(Eventually([&] { return !run.Alive(); })) << "the script left processes behind";
  EXPECT_FALSE(qvt::test::Serves(compacta));
  // The last of the installation's processes took the common vector's name along.
  EXPECT_FALSE(FileExists(demo + "/run/QVT Common Vector"));
  EXPECT_FALSE(FileExists(demo + "/run/qvttask QVT Common Vector"));
}

TEST(RunScriptTest, ServesWhatItWasGivenAndStopsOnASignal) {
  const RunCase cases[] = {
      {"console over UDP, SIGTERM", {"--console", "--udp"}, false, SIGTERM, 143},
      {"console over TCP, SIGINT", {"--console"}, true, SIGINT, 130},
      {"display over TCP, SIGTERM", {}, true, SIGTERM, 143},
  };
  // Cases run one after another, each with its own temporary home and fresh ports.
  for (const RunCase& c : cases) RunAndStop(c);
}

}  // namespace
