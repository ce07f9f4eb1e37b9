/*
 * Tests address parsing, port lookup, socket start-up and the local-address check against a fake
 * resolver installed for each test. The fake answers only from the maps in FakeNames and records
 * every lookup, so tests can assert which names reached it. ScopedProduct supplies the common
 * vector and the log that the code under test writes to. Expected log lines are matched as "]
 * message\r\n".
 */
#include "common/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

using qvt::test::ReadFile;
using qvt::test::ScopedEnv;
using qvt::test::ScopedProduct;
using qvt::test::TempDir;
using qvt::test::WriteFile;

// inet_addr gives network byte order, so results are compared in network order.
std::uint32_t Net(const char* dotted) { return inet_addr(dotted); }

// Names the test knows, and the lookups made.
struct FakeNames {
  // Maps names to dotted text; the fake resolver turns the text into an address with inet_addr.
  std::map<std::string, std::string> hosts;
  // Ports are in host order here; the fake resolver returns them through htons.
  std::map<std::string, std::uint16_t> services;  // "name/proto"
  // Each host name or "name/proto" key passed to the fake, in call order, including lookups that
  // fail.
  std::vector<std::string> lookups;
};
// Set by the AddressTest constructor and nulled by its destructor; the fake resolver dereferences
// it, so it works only while a test object lives.
FakeNames* g_names;

// Each lambda records the lookup before searching, so a failed lookup is listed too. An unknown
// name returns false and leaves the output untouched.
const qvt::Resolver kFake{[](const char* name, std::uint32_t* address) {
                            g_names->lookups.push_back(name);
                            auto it = g_names->hosts.find(name);
                            if (it == g_names->hosts.end()) return false;
                            *address = inet_addr(it->second.c_str());
                            return true;
                          },
                          [](const char* name, const char* protocol, std::uint16_t* port) {
                            std::string key = std::string(name) + "/" + protocol;
                            g_names->lookups.push_back(key);
                            auto it = g_names->services.find(key);
                            if (it == g_names->services.end()) return false;
                            *port = htons(it->second);
                            return true;
                          }};

class AddressTest : public ::testing::Test {
 protected:
  AddressTest() {
    // Set before the resolver is installed, so a lookup through kFake always finds the maps. The
    // destructor undoes the two steps in reverse order.
    g_names = &names_;
    qvt::SetResolver(&kFake);
  }
  ~AddressTest() override {
    qvt::SetResolver(nullptr);
    g_names = nullptr;
  }
  std::string Log() { return product_.Log(); }
  void ClearLog() { product_.ClearLog(); }
  COMMONVECTOR& cv() { return product_.cv(); }

  ScopedProduct product_;
  FakeNames names_;
};

TEST_F(AddressTest, ParseAddress) {
  names_.hosts = {{"myhost", "10.9.8.7"}};
  // An empty expected means a result of 0. An empty trace means nothing may be logged.
  struct Case {
    const char* text;
    const char* expected;  // dotted, or "" for 0
    const char* trace;     // "" for none
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3", ""},
      {"10.0.0.0", "10.0.0.0", ""},
      {"10.1.2", "", "Address does not contain 3 dot decimals >10.1.2<"},
      {"10.1.2.3.4", "", "Address does not contain 3 dot decimals >10.1.2.3.4<"},
      {"10..2.3", "", "Address does not contain 3 dot decimals >10..2.3<"},
      {"10.1.2.", "", "Address does not contain 3 dot decimals >10.1.2.<"},
      {".1.2.3", "", "Address does not contain 3 dot decimals >.1.2.3<"},
      {"", "", "Address does not contain 3 dot decimals ><"},
      {"10.1.2.256", "", ""},
      {"255.255.255.255", "", ""},
      {"0.1.2.3", "", "Not a valid network or host address >0.1.2.3<"},
      {"10.1.255.3", "", "A broadcast address has been specified >10.1.255.3<"},
      {"*.example", "", "An '*' was found in the address >*.example<"},
      {"a<b", "", "An '<' or '>' was found in the address >a<b<"},
      {"<INCOMING>", "", "An '<' or '>' was found in the address ><INCOMING><"},
      {"myhost", "10.9.8.7", "Converted myhost to 10.9.8.7 using gethostbyname"},
      {"nosuch", "", "Unable to convert address (gethostbyname) >nosuch<"},
  };
  for (const Case& c : cases) {
    ClearLog();
    EXPECT_EQ(QVT_ParseAddress(c.text), c.expected[0] ? Net(c.expected) : 0u) << c.text;
    const std::string log = Log();
    if (c.trace[0] == '\0') {
      EXPECT_EQ(log, "") << c.text;
    } else {
      // The trace must appear as a whole logged message: after "] " and up to the line end.
      EXPECT_NE(log.find(std::string("] ") + c.trace + "\r\n"), std::string::npos)
          << c.text << ": " << log;
    }
  }
  // Names with '*', '<' or '>' never reach the resolver.
  EXPECT_EQ(names_.lookups, (std::vector<std::string>{"myhost", "nosuch"}));
}

TEST_F(AddressTest, GetPort) {
  names_.services = {{"ftp/tcp", 21}, {"domain/udp", 53}};
  // TraceLevel is raised before the calls because the log checks after the loop look for
  // conversion lines written during them.
  cv().TraceLevel = 2;
  struct Case {
    const char* service;
    const char* protocol;
    std::uint16_t expected;  // host order
    const char* lookup;      // "" when none is made
  };
  // "70000" gives 4464 with no lookup: 70000 - 65536 = 4464. "0080" and "+80" are not taken as
  // numbers, so they go to the resolver and fail with 0. The protocol is lowercased for the key,
  // and "TCPTCPTCPTCP" reaches it cut to "tcptcptcp".
  const Case cases[] = {
      {"21", "TCP", 21, ""},
      {"70000", "tcp", 4464, ""},
      {"ftp", "TCP", 21, "ftp/tcp"},
      {"domain", "Udp", 53, "domain/udp"},
      {"0080", "tcp", 0, "0080/tcp"},
      {"+80", "tcp", 0, "+80/tcp"},
      {"nosuch", "UDP", 0, "nosuch/udp"},
      {"ftp", "TCPTCPTCPTCP", 0, "ftp/tcptcptcp"},
  };
  for (const Case& c : cases) {
    names_.lookups.clear();
    EXPECT_EQ(QVT_GetPort(c.service, c.protocol), htons(c.expected)) << c.service;
    EXPECT_EQ(names_.lookups,
              c.lookup[0] ? std::vector<std::string>{c.lookup} : std::vector<std::string>{})
        << c.service;
  }
  const std::string log = Log();
  EXPECT_NE(log.find("] Converted service name ftp (proto tcp) to a port number (21)\r\n"),
            std::string::npos);
  EXPECT_NE(
      log.find(
          "] QVT_GetPort unable to convert service name >nosuch< (proto udp) to a port number"),
      std::string::npos);
}

std::string HostName() {
  char name[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays NUL-terminated even when
  // gethostname truncates it.
  gethostname(name, sizeof name - 1);
  return name;
}

class InitSocketsTest : public AddressTest {
 protected:
  // Writes a [NET] section holding the given lines and points QVT_INI at it while QVT_InitSockets
  // runs; resolve is passed straight through.
  void Start(const std::string& lists, int resolve = 1) {
    WriteFile(product_ / "qvt.ini", "[NET]\n" + lists + "\n");
    ScopedEnv ini("QVT_INI", product_ / "qvt.ini");
    EXPECT_EQ(QVT_InitSockets(resolve), 1);
  }
  std::vector<std::uint32_t> Slots(const std::uint32_t* first, std::size_t n) {
    return std::vector<std::uint32_t>(first, first + n);
  }
};

TEST_F(InitSocketsTest, LocalAddressAndLists) {
  names_.hosts = {{HostName(), "10.0.0.5"}, {"ctl", "10.0.0.9"}};
  // SIGPIPE is reset to the default first, so the check at the end shows that QVT_InitSockets set
  // it to ignored.
  signal(SIGPIPE, SIG_DFL);
  Start(
      "ControlHosts=ctl, 10.0.0.10 bogus.name 10.0.0.11 10.0.0.12\n"
      "NICAddrs=10.0.0.5 10.1.0.1,10.0.0.5 10.1.0.2");
  EXPECT_EQ(std::string(cv().LocalHostName), HostName());
  // The common vector holds addresses in host order: 0x0A000005 is 10.0.0.5.
  EXPECT_EQ(cv().LocalIPAddress, 0x0A000005u);
  EXPECT_EQ(Slots(cv().ControlHosts, 4),
            (std::vector<std::uint32_t>{0x0A000009, 0x0A00000A, 0, 0x0A00000B}));
  // This host's own address in the list takes no slot.
  EXPECT_EQ(Slots(cv().NICAddrs, 6),
            (std::vector<std::uint32_t>{0x0A000005, 0x0A010001, 0x0A010002, 0, 0, 0}));
  const std::string log = Log();
  EXPECT_NE(log.find("] Local IP address 10.0.0.5\r\n"), std::string::npos);
  EXPECT_NE(log.find("] Control Host ctl is address 10.0.0.9\r\n"), std::string::npos);
  EXPECT_NE(log.find("QVT_E_0036 Invalid ControlHosts=bogus.name parameter in qvt.ini, new value "
                     "is 0."),
            std::string::npos);
  EXPECT_NE(log.find("QVT_E_0037 Too many entries configured on 'ControlHosts' field"),
            std::string::npos);
  EXPECT_NE(log.find("] My local IP address was in the NICAddrs list 10.0.0.5\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("] NICAddrs 10.1.0.2 is 10.1.0.2\r\n"), std::string::npos);
  struct sigaction action;
  sigaction(SIGPIPE, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_IGN);
}

TEST_F(InitSocketsTest, FirstProcessDecides) {
  // With values already in the common vector, the ini's ControlHosts are not applied and nothing
  // is looked up. NICAddrs is still filled, with the preset local address first.
  cv().LocalIPAddress = 0x0A000063;
  cv().ControlHosts[0] = 0x0A000064;
  Start("ControlHosts=10.0.0.1\nNICAddrs=10.0.0.2");
  EXPECT_EQ(cv().LocalIPAddress, 0x0A000063u);
  EXPECT_EQ(cv().ControlHosts[0], 0x0A000064u);
  EXPECT_EQ(cv().ControlHosts[1], 0u);
  EXPECT_EQ(Slots(cv().NICAddrs, 3), (std::vector<std::uint32_t>{0x0A000063, 0x0A000002, 0}));
  EXPECT_TRUE(names_.lookups.empty());
}

TEST_F(InitSocketsTest, WithoutResolvingNothingIsLookedUp) {
  // With resolve 0 the host name is still stored, but every address and list stays 0.
  Start("ControlHosts=10.0.0.1\nNICAddrs=10.0.0.2", 0);
  EXPECT_EQ(std::string(cv().LocalHostName), HostName());
  EXPECT_EQ(cv().LocalIPAddress, 0u);
  EXPECT_EQ(cv().ControlHosts[0], 0u);
  EXPECT_EQ(cv().NICAddrs[0], 0u);
  EXPECT_TRUE(names_.lookups.empty());
  EXPECT_NE(Log().find("] gethostbyname() skipped during init, DNS may be used\r\n"),
            std::string::npos);
}

TEST_F(InitSocketsTest, UnresolvableHostNameIsReported) {
  // The fake knows no address for the host name, so the local address stays 0 and QVT_E_0013 is
  // logged.
  Start("");
  EXPECT_EQ(cv().LocalIPAddress, 0u);
  EXPECT_NE(Log().find("QVT_E_0013 '" + HostName() + "' is not a valid IP address or host name."),
            std::string::npos);
}

TEST_F(AddressTest, IsLocalAddress) {
  struct Case {
    const char* address;
    bool local;
  };
  cv().LocalIPAddress = 0;
  EXPECT_TRUE(QVT_IsLocalAddress(Net("127.0.0.1")));
  EXPECT_FALSE(QVT_IsLocalAddress(0));
  cv().LocalIPAddress = 0x0A000005;
  cv().NICAddrs[0] = 0x0A000005;
  cv().NICAddrs[1] = 0x0A010001;
  cv().NICAddrs[3] = 0x0A010003;  // after the first 0: not seen
  const Case cases[] = {{"10.0.0.5", true},  {"10.1.0.1", true},   {"127.0.0.1", true},
                        {"10.1.0.3", false}, {"127.0.0.2", false}, {"10.0.0.6", false}};
  for (const Case& c : cases) EXPECT_EQ(QVT_IsLocalAddress(Net(c.address)), c.local) << c.address;
}

}  // namespace
