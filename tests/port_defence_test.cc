// The product port as a host on the same network would attack it: credentials in
// dumps, guessed administrator logins, floods of silent and slow peers, answers that
// are never read, descriptors that run out, reports that would grow the log without
// limit, forged log lines, message boxes by the hundred, and the details of the
// protocol that peers can bend.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/io.h"
#include "common/printable.h"
#include "common/report_limiter.h"
#include "product/message.h"
#include "rpc/control.h"
#include "rpc/login_guard.h"
#include "rpc/product_port.h"
#include "rpc/rpc.h"
#include "rpc/service.h"
#include "rpc/transport.h"
#include "tests/product_host.h"
#include "tests/rpc_peers.h"
#include "tests/test_util.h"

namespace {

using namespace std::chrono_literals;
using qvt::test::ConnectFrom;
using qvt::test::Count;
using qvt::test::Eventually;
using qvt::test::HeaderOf;
using qvt::test::Loopback;
using qvt::test::ProductHost;
using qvt::test::ReadFile;
using qvt::test::WireOf;
using qvt::test::WriteFile;
namespace rpc = qvt::rpc;

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The eight hexadecimal digits a dump line shows for four bytes.
std::string DumpedHex(const std::uint8_t* bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 4; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xF];
  }
  return text;
}

// Lines of the log, each without its line end.
std::vector<std::string> LogLines(const std::string& log) {
  std::vector<std::string> lines;
  for (std::string line : qvt::test::SplitLines(log)) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool AnyLineStartsWith(const std::string& log, const std::string& start) {
  for (const std::string& line : LogLines(log)) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------
// Pieces on their own.

TEST(PrintableText, ControlCharactersBecomePlaceholders) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"hello", "hello"},
      {"hello\r\nERROR: forged", "hello??ERROR: forged"},
      {"a\tb", "a b"},
      {std::string("\x1b[2J\x7f", 5), "?[2J?"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 stays
      {"x\xc2\x9b"
       "1m",
       "x??1m"},  // a C1 control in UTF-8 does not
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvt::Printable(c.in), c.out) << c.in;
    std::string buffer = c.in;
    buffer.push_back('\0');
    qvt::MakePrintable(buffer.data(), buffer.size());
    EXPECT_EQ(std::string(buffer.c_str()), c.out) << c.in;
  }
}

TEST(ReportLimiter, FirstFewPassThenOneCountOfTheRest) {
  qvt::ReportLimiter limiter({3, 1000ms, 2});
  const qvt::Deadline t0 = qvt::IoClock::now();
  int written = 0;
  for (int i = 0; i < 100; ++i) written += limiter.Admit(0, 7, nullptr, t0) ? 1 : 0;
  EXPECT_EQ(written, 3);
  // Other sources have places of their own, up to the site's limit; the rest share one.
  EXPECT_TRUE(limiter.Admit(0, 8, nullptr, t0));
  for (std::uint32_t source = 100; source < 200; ++source) limiter.Admit(0, source, nullptr, t0);
  std::vector<qvt::ReportLimiter::Held> held = limiter.Flush(t0 + 1500ms);
  std::uint64_t of7 = 0, ofMany = 0, total = 0;
  for (const auto& h : held) {
    if (h.source == 7) of7 = h.count;
    if (h.source == qvt::ReportLimiter::kManySources) ofMany = h.count;
    total += h.count;
  }
  EXPECT_EQ(of7, 97u);
  EXPECT_EQ(ofMany, 97u);  // 100 sources, 3 of them written
  EXPECT_EQ(total, 97u + 97u);
  // A new window writes again, and nothing is owed twice.
  EXPECT_TRUE(limiter.Admit(0, 7, nullptr, t0 + 1500ms));
  EXPECT_TRUE(limiter.Flush(t0 + 1600ms, true).empty());
}

TEST(LoginGuard, BackOffGrowsThenLocksOutAndASuccessForgets) {
  rpc::LoginGuard guard;
  guard.SetPolicy({3, 1000ms, 60000ms, 0ms});
  const qvt::Deadline t0 = qvt::IoClock::now();
  std::chrono::milliseconds left{};
  using V = rpc::LoginGuard::Verdict;
  ASSERT_EQ(guard.Begin(1, &left, t0), V::kTry);
  EXPECT_FALSE(guard.End(1, false, t0));
  EXPECT_EQ(guard.Begin(1, &left, t0 + 500ms), V::kWaiting);
  EXPECT_EQ(left, 500ms);
  EXPECT_EQ(guard.Begin(2, &left, t0 + 500ms), V::kTry);  // another source is not held up
  guard.End(2, true, t0 + 500ms);
  ASSERT_EQ(guard.Begin(1, &left, t0 + 1000ms), V::kTry);
  EXPECT_FALSE(guard.End(1, false, t0 + 1000ms));
  EXPECT_EQ(guard.Begin(1, &left, t0 + 2500ms), V::kWaiting);  // twice as long now
  ASSERT_EQ(guard.Begin(1, &left, t0 + 3000ms), V::kTry);
  EXPECT_TRUE(guard.End(1, false, t0 + 3000ms));  // the third: locked out
  EXPECT_EQ(guard.Begin(1, &left, t0 + 30000ms), V::kLockedOut);
  ASSERT_EQ(guard.Begin(1, &left, t0 + 63000ms), V::kTry);
  guard.End(1, true, t0 + 63000ms);
  ASSERT_EQ(guard.Begin(1, &left, t0 + 63000ms), V::kTry);  // a success forgets
  guard.End(1, true, t0 + 63000ms);
}

// ---------------------------------------------------------------------------------
// qvttask on the other host's address.

class RpcPortDefenceTest : public ::testing::Test {
 protected:
  explicit RpcPortDefenceTest(const std::string& settings = "RpcDeadline=10")
      : host_(settings + "\nMaxRecvTCP=31000\nMaxSendTCP=31000") {}
  void SetUp() override { ASSERT_TRUE(host_.StartAsOtherHost()); }
  static std::uint32_t Target() { return Loopback(ProductHost::kOtherHost); }
  std::uint16_t Port() { return host_.productPort(); }
  // A HOSTINFO request from this host (127.0.0.1); its RC.
  int HostInfo() {
    RpcHeader request = rpc::RequestHeader('H', 0, 0);
    RpcHeader response;
    void* answer = nullptr;
    const int rc = QVT_RPC(Target(), &request, nullptr, &response, &answer);
    std::free(answer);
    return rc;
  }
  // The RC of a raw request from source; 1 when nothing came back.
  int RawFrom(const char* source, const std::string& bytes) {
    const std::string answer = qvt::test::TcpExchangeFrom(source, Target(), Port(), bytes, 3s);
    return answer.size() >= kRpcHeaderSize ? HeaderOf(answer).RC : 1;
  }

  ProductHost host_;
};

// With DumpLevel 4 both ends dump every header; the credentials are zero in each dump.
TEST_F(RpcPortDefenceTest, DumpsLeaveTheCredentialsOut) {
  qvt::CvStore(host_.cv().DumpLevel, 4);
  qvt::CvStore(host_.cv().TraceLevel, 3);
  RpcHeader request = rpc::RequestHeader('H', 0, 0);
  rpc::SetCredentials(&request, "qvtadmin", "TopSecret99");
  const RpcHeader sent = request;
  RpcHeader response;
  void* answer = nullptr;
  EXPECT_EQ(QVT_RPC(Target(), &request, nullptr, &response, &answer), 0);
  std::free(answer);
  // And a datagram message with the same fields, handled here.
  std::uint8_t message[rpc::kDatagramMessageSize] = {};
  RpcHeader datagram = sent;
  datagram.Type = 'Z';
  std::memcpy(message, &datagram, sizeof datagram);
  QVT_UDP_RPC(0, message);
  EXPECT_TRUE(Eventually(
      [&] { return host_.Log().find("Local RPC HostInfo Request handler") != std::string::npos; }));
  const std::string log = host_.Log();
  EXPECT_NE(log.find("  ->  "), std::string::npos);  // dumps were written
  EXPECT_EQ(log.find(DumpedHex(sent.UserID + 4)), std::string::npos);
  EXPECT_EQ(log.find(DumpedHex(sent.Password)), std::string::npos);
}

// The answer names the host that gives it; the payload of an unknown type does not
// change that it is unknown.
TEST_F(RpcPortDefenceTest, AnswersNameThisHostAndUnknownTypesComeFirst) {
  const std::string answer = qvt::test::TcpExchangeFrom("127.0.0.1", Target(), Port(),
                                                        WireOf(rpc::RequestHeader('H', 0, 0)));
  ASSERT_GE(answer.size(), kRpcHeaderSize);
  EXPECT_EQ(HeaderOf(answer).SrcAddr, 0x7F000002u);
  RpcHeader unknown = rpc::RequestHeader('Z', 1, 10);
  EXPECT_EQ(RawFrom("127.0.0.1", WireOf(unknown) + std::string(10, 'z')), -5);
  RpcHeader datagramOnly = rpc::RequestHeader('J', 1, 128);
  EXPECT_EQ(RawFrom("127.0.0.1", WireOf(datagramOnly) + std::string(128, '\0')), -5);
}

// A boot message needs only the bytes its handler reads.
TEST_F(RpcPortDefenceTest, ShortBootMessageIsHandled) {
  const std::uint32_t before = host_.cv().NumCacheClearReq;
  std::uint8_t message[kRpcHeaderSize + rpc::kBootMessageBytes] = {};
  RpcHeader header = rpc::RequestHeader('O', 1, rpc::kBootMessageBytes);
  std::memcpy(header.Eye, "URPC", 4);
  std::memcpy(message, &header, sizeof header);
  const std::uint32_t addresses[2] = {0x0A000001, 0x0A000002};
  std::memcpy(message + kRpcHeaderSize + offsetof(rpc::BootMessage, Addresses), addresses,
              sizeof addresses);
  EXPECT_EQ(QVT_UDP_RPC(Target(), message), 0);
  EXPECT_TRUE(Eventually([&] { return host_.cv().NumCacheClearReq == before + 2; }));
}

// 72 silent peers and 80 that send a byte now and then, all from one address, do not
// keep a request of another host waiting; that address holds only its share of
// connections.
TEST_F(RpcPortDefenceTest, SilentAndSlowPeersDoNotDelayOthers) {
  std::vector<qvt::UniqueFd> silent, slow;
  for (int i = 0; i < 72; ++i) silent.push_back(ConnectFrom("127.0.0.5", Target(), Port()));
  for (int i = 0; i < 80; ++i) slow.push_back(ConnectFrom("127.0.0.6", Target(), Port()));
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    const std::string header = WireOf(rpc::RequestHeader('H', 0, 0));
    for (std::size_t at = 0; dripping && at < header.size(); ++at) {
      for (qvt::UniqueFd& fd : slow) {
        if (fd) send(fd.get(), &header[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      for (int i = 0; dripping && i < 30; ++i) std::this_thread::sleep_for(10ms);
    }
  });
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    EXPECT_EQ(HostInfo(), 0);
    EXPECT_LT(Since(start), 1000ms) << "round " << round;
  }
  dripping = false;
  drip.join();
  // Past its share, a connection of that address is closed at once (or never made).
  EXPECT_TRUE(Eventually([&] {
    int closed = 0;
    for (qvt::UniqueFd& fd : silent) {
      char c;
      if (!fd || recv(fd.get(), &c, 1, MSG_DONTWAIT) == 0) ++closed;
    }
    return closed >= 72 - 16;
  }));
}

// A requester of another host that never hears the rest of its answer gives up by its
// deadline.
TEST(RpcRequesterDeadline, DrippingAnswerEndsAtTheDeadline) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  qvt::UniqueFd ours(pair[0]), theirs(pair[1]);
  rpc::SetDefaultClientDeadlines({300ms, 600ms});
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    const std::string header = WireOf(rpc::RequestHeader('H', 0, 0));
    for (std::size_t at = 0; dripping && at < 40; ++at) {
      send(theirs.get(), &header[at], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(100ms);
    }
    shutdown(theirs.get(), SHUT_RDWR);
  });
  std::uint8_t got[kRpcHeaderSize];
  const auto start = Clock::now();
  EXPECT_EQ(QVT_TCP_Recv(ours.get(), got, sizeof got, 1), 0);
  EXPECT_LT(Since(start), 2500ms);
  dripping = false;
  drip.join();
  rpc::SetDefaultClientDeadlines({});
}

// Answers a peer never reads hold a worker no longer than the connection's deadline.
TEST(RpcProductPort, UnreadAnswersAndCrowdsOfPeers) {
  rpc::ProductPortServer server;
  rpc::ProductPortServer::Options options;
  options.address = Loopback("127.0.0.7");
  options.port = qvt::test::FreePort();
  options.deadline = 700ms;
  options.headerDeadline = 5000ms;
  options.workers = 1;
  options.waiting = 3;
  options.perHost = 100;
  options.requests = [](const rpc::Request& request) {
    rpc::Response response;
    // A long answer for a runtime request: more than any socket buffer holds.
    const std::uint32_t records = request.header.Type == 'R' ? 8 * 1024 * 1024 / 120 : 0;
    response.header = rpc::ResponseHeader(request.header, records, records ? 120 : 0);
    response.header.RC = 0;
    if (records != 0) response.payload = *rpc::Payload::Allocate(std::size_t{records} * 120);
    return response;
  };
  std::string error;
  ASSERT_TRUE(server.Start(options, &error)) << error;
  const std::uint32_t at = options.address;
  // A reader that never reads.
  qvt::UniqueFd deaf(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 2048;
  setsockopt(deaf.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = at;
  addr.sin_port = htons(options.port);
  ASSERT_EQ(connect(deaf.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  RpcHeader runtime = rpc::RequestHeader('R', 1, 4);
  const std::string ask = WireOf(runtime) + std::string("\0\0\0\1", 4);
  ASSERT_EQ(send(deaf.get(), ask.data(), ask.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(ask.size()));
  // The one worker is free again soon after the deadline.
  const auto start = Clock::now();
  const std::string answer =
      qvt::test::TcpExchange(at, options.port, WireOf(rpc::RequestHeader('H', 0, 0)), 5s);
  EXPECT_EQ(answer.size(), kRpcHeaderSize);
  EXPECT_LT(Since(start), 3000ms);
  // With three connections held, a fourth makes the oldest silent one go.
  std::vector<qvt::UniqueFd> crowd;
  for (int i = 0; i < 4; ++i) {
    crowd.push_back(ConnectFrom("127.0.0.8", at, options.port));
    std::this_thread::sleep_for(20ms);  // an order of arrival to tell the oldest by
  }
  char c;
  ASSERT_EQ(qvt::WaitReadable(crowd[0].get(), qvt::DeadlineIn(3s)), qvt::IoResult::kDone);
  EXPECT_EQ(recv(crowd[0].get(), &c, 1, MSG_DONTWAIT), 0);
  EXPECT_EQ(qvt::WaitReadable(crowd[3].get(), qvt::DeadlineIn(50ms)), qvt::IoResult::kTimedOut);
  server.Stop();
}

// An answer is bounded and converted as the request's type has it, and one that
// fails carries no payload.
TEST_F(RpcPortDefenceTest, AnswersAreTakenByTheRequestsType) {
  RpcHeader claimsConfig = rpc::RequestHeader('G', 1, 20000);
  claimsConfig.Kind = 'S';
  RpcHeader failed = rpc::RequestHeader('H', 1, 96);
  failed.Kind = 'S';
  failed.RC = -1;
  struct Case {
    const char* name;
    std::string answer;
    int rc;
  };
  const Case cases[] = {
      {"another type's bound", WireOf(claimsConfig) + std::string(20000, 'g'), RPC_TRANSPORT},
      {"payload of a failure", WireOf(failed) + std::string(96, 'h'), -1},
  };
  for (const Case& c : cases) {
    qvt::test::FakeProductPeer peer("127.0.0.3", Port(), c.answer);
    ASSERT_TRUE(peer.listening());
    RpcHeader request = rpc::RequestHeader('H', 0, 0);
    RpcHeader response;
    void* answer = nullptr;
    EXPECT_EQ(QVT_RPC(Loopback("127.0.0.3"), &request, nullptr, &response, &answer), c.rc)
        << c.name;
    EXPECT_EQ(answer, nullptr) << c.name;
    EXPECT_EQ(response.Count, 0u) << c.name;
    std::free(answer);
  }
}

// CPU time qvttask has used, in clock ticks.
long CpuTicks(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

// The qvttask child of this process.
int QvttaskPid() {
  int found = -1;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    int parent = 0;
    char state = 0;
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || text.find("(qvttask)") == std::string::npos) continue;
    std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent);
    if (parent == getpid()) found = pid;
  }
  closedir(proc);
  return found;
}

// With its descriptors used up, qvttask waits for them instead of spinning on the
// connections it cannot take.
TEST(QvttaskDescriptors, RunningOutDoesNotSpin) {
  ProductHost host("RpcHeaderDeadline=60\nRpcDeadline=60");
  ASSERT_TRUE(host.Start({}, {"/usr/bin/prlimit", "--nofile=16"}));
  const int pid = QvttaskPid();
  ASSERT_GT(pid, 0);
  const std::uint32_t target = Loopback("127.0.0.1");
  std::vector<qvt::UniqueFd> held;
  for (int source = 20; source < 50; ++source) {
    const std::string from = "127.0.0." + std::to_string(source);
    for (int i = 0; i < 3; ++i)
      held.push_back(ConnectFrom(from.c_str(), target, host.productPort()));
  }
  const long before = CpuTicks(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(1s);  // the window over which its CPU time is measured
  const long ticks = CpuTicks(pid) - before;
  const long perSecond = sysconf(_SC_CLK_TCK) * Since(start).count() / 1000;
  EXPECT_LT(ticks, perSecond / 3) << ticks << " ticks of " << perSecond;
  held.clear();
  // It serves again once they are back.
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string answer = qvt::test::TcpExchange(
            target, host.productPort(), WireOf(rpc::RequestHeader('H', 0, 0)), 1s);
        return answer.size() >= kRpcHeaderSize && HeaderOf(answer).RC == 0;
      },
      10s));
}

// ---------------------------------------------------------------------------------
// Floods that would grow the log.

class RpcLogGrowthTest : public RpcPortDefenceTest {};

TEST_F(RpcLogGrowthTest, FloodsOfPeersLeaveAFewLines) {
  // Garbage datagrams, connections that close at once, refused requests.
  qvt::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = Target();
  addr.sin_port = htons(Port());
  const std::string junk(300, 'j');
  for (int i = 0; i < 400; ++i) {
    sendto(fd.get(), junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  for (int i = 0; i < 100; ++i) ConnectFrom("127.0.0.9", Target(), Port());
  const std::string report = WireOf(rpc::RequestHeader('N', 1, 16)) + std::string(16, '\0');
  for (int i = 0; i < 100; ++i) EXPECT_EQ(RawFrom("127.0.0.10", report), -8);
  EXPECT_EQ(HostInfo(), 0);
  const std::string during = host_.Log();
  EXPECT_LE(Count(during, "Malformed datagram message"), 5);
  EXPECT_LE(Count(during, "closed or stalled"), 5);
  EXPECT_LE(Count(during, "Invalid login attempt from host '127.0.0.10'"), 5);
  EXPECT_LE(Count(during, "Bad RPC RC in QVT_RPC: -8"), 5);
  // What was held back is told in one line each, at the latest when qvttask stops.
  EXPECT_EQ(host_.Stop(), 0);
  const std::string after = host_.Log();
  EXPECT_NE(after.find("repeated"), std::string::npos);
  EXPECT_NE(after.find("times: malformed datagram message"), std::string::npos) << after;
}

// ---------------------------------------------------------------------------------
// Texts of peers.

class RpcPeerTextTest : public ::testing::Test {
 protected:
  RpcPeerTextTest() { product_.cv().TraceLevel = 1; }
  qvt::test::ScopedProduct product_;
};

TEST_F(RpcPeerTextTest, MessagesAndCommandsCannotForgeLines) {
  rpc::UserMessageRecord message{};
  std::strcpy(message.Text, "hello\r\nERROR: forged line");
  message.MessageType = 3;
  RpcHeader request = rpc::RequestHeader('M', 1, sizeof message);
  RpcHeader response;
  void* answer = nullptr;
  EXPECT_EQ(QVT_RPC(0, &request, &message, &response, &answer), 0);
  rpc::ControlRecord control{};
  std::strcpy(control.Command, "X\r\nERROR: forged command");
  const rpc::Response served = rpc::Dispatch(
      rpc::Request{rpc::Caller::Trusted(),
                   rpc::RequestHeader('B', 1, sizeof control),
                   {reinterpret_cast<const std::uint8_t*>(&control), sizeof control}});
  EXPECT_EQ(served.header.RC, 0);
  const std::string log = product_.Log();
  EXPECT_NE(log.find("hello??ERROR: forged line"), std::string::npos) << log;
  EXPECT_NE(log.find("QVT_E_0030 Error in control parameters entered: X??ERROR: forged command"),
            std::string::npos)
      << log;
  EXPECT_FALSE(AnyLineStartsWith(log, "ERROR: forged"));
}

// Children of this process that run the stand-in message program.
std::vector<int> StandInMessagePrograms(const std::string& marker) {
  std::vector<int> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::stringstream text;
    text << cmdline.rdbuf();
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string statText((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = statText.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    std::sscanf(statText.c_str() + close + 1, " %c %d", &state, &parent);
    if (parent == getpid() && state != 'Z' && text.str().find(marker) != std::string::npos) {
      found.push_back(pid);
    }
  }
  closedir(proc);
  return found;
}

// A flood of user messages opens only a few message programs, and those that end are
// reaped.
TEST_F(RpcPeerTextTest, MessageProgramsStayFew) {
  qvt::test::TempDir bin;
  const std::string marker = "qvt-standin-" + std::to_string(getpid());
  WriteFile(bin / "qvtmsg", "#!/bin/bash\nexec -a " + marker + " sleep 30\n", 0755);
  qvt::test::ScopedEnv path("PATH", bin.path() + ":" + std::getenv("PATH"));
  for (int i = 0; i < 12; ++i) {
    rpc::UserMessageRecord message{};
    std::strcpy(message.Text, "look at me");
    message.MessageType = 3;
    const RpcHeader header = rpc::RequestHeader('M', 1, sizeof message);
    rpc::Dispatch(rpc::Request{rpc::Caller::Requester(0x0A000001 + i % 3, header),
                               header,
                               {reinterpret_cast<const std::uint8_t*>(&message), sizeof message}});
  }
  // The stand-ins are the sleeps they became, named after the marker; wait until every
  // program started has become one, or a late one would outlive the test.
  EXPECT_TRUE(Eventually([&] {
    const std::size_t named = StandInMessagePrograms(marker).size();
    return named > 0 && static_cast<int>(named) == QVT_LiveMessagePrograms();
  }));
  const std::vector<int> started = StandInMessagePrograms(marker);
  EXPECT_LE(static_cast<int>(started.size()), kMaxMessagePrograms);
  for (int pid : started) kill(pid, SIGTERM);
  EXPECT_TRUE(Eventually([&] { return QVT_LiveMessagePrograms() == 0; }));
  for (int pid : started) EXPECT_FALSE(qvt::test::FileExists("/proc/" + std::to_string(pid)));
  // On a failure above, nothing of the test's outlives it.
  for (int pid : StandInMessagePrograms(marker)) kill(pid, SIGKILL);
}

// ---------------------------------------------------------------------------------
// Start-up.

TEST(QvttaskStart, InternationalHostRefusesDes3Rules) {
  ProductHost host;
  ASSERT_TRUE(host.Start({"--international"}));
  EXPECT_TRUE(Eventually([&] { return (qvt::CvLoad(host.cv().Flags) & kFlagInternational) != 0; }));
  host.cv().Features = kFeatureCompacta | kFeatureCloaker;
  host.cv().DebugEnableEncrypt = 1;
  WriteFile(host / "config/policy.cfg", "0 8000 6 1 0 3 0\n");
  qvt::test::Child reinit({QVTCTRL_PATH, "REINIT"});
  reinit.Wait(10000);
  EXPECT_NE(host.Log().find("QVT_E_0007 DES3 is not available with this version of Cloaker."),
            std::string::npos)
      << host.Log();
}

TEST(QvttaskStart, AdministratorWithTheProductsKeysIsWarnedOf) {
  struct Case {
    std::string settings;
    bool warned;
  };
  const Case cases[] = {
      {"AdminUserID=someone", true},
      {"AdminUserID=someone\nUserIDKey=0123456789ABCDEF\nPasswordKey=FEDCBA9876543210", false},
      {"", false},
  };
  for (const Case& c : cases) {
    ProductHost host(c.settings);
    ASSERT_TRUE(host.Start()) << c.settings;
    EXPECT_EQ(host.Log().find("QVT_W_0101") != std::string::npos, c.warned) << c.settings;
  }
}

TEST(ProgramHelp, EveryProgramAnswersEveryForm) {
  struct Program {
    const char* path;
    const char* usage;
  };
  const Program programs[] = {{QVTTASK_PATH, "Usage: qvttask"}, {QVTMSG_PATH, "Usage: qvtmsg"}};
  for (const Program& p : programs) {
    for (const char* form : {"/?", "/h", "/help", "/HELP", "--help"}) {
      qvt::test::Child child({p.path, form});
      EXPECT_EQ(child.ReadLine().rfind(p.usage, 0), 0u) << p.path << " " << form;
      EXPECT_EQ(child.Wait(), 0) << p.path << " " << form;
    }
  }
  // The text of a message is never taken for a help request.
  qvt::test::Child shown({QVTMSG_PATH, "5", "/help"}, {"DISPLAY=", "WAYLAND_DISPLAY="});
  EXPECT_EQ(shown.Wait(), 0);
}

// A wrong option says what is wrong with it, before anything starts.
TEST(QvttaskOptions, WrongOnesAreNamed) {
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  const Case cases[] = {
      {{"--bind", "10.0.0.300"},
       "qvttask: --bind needs an IPv4 address of this host, not '10.0.0.300'"},
      {{"--bind"}, "qvttask: --bind needs an IPv4 address of this host, not ''"},
      {{"--demon"}, "qvttask: unknown option '--demon'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {QVTTASK_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    qvt::test::ChildStreams streams;
    streams.errorToOutput = true;  // where the complaint goes
    qvt::test::Child child(argv, {}, streams);
    EXPECT_EQ(child.ReadToEnd().find(c.said), 0u) << c.said;
    EXPECT_EQ(child.Wait(), 2) << c.said;
  }
}

}  // namespace

namespace {

// Guesses of the administrator's password from another host. Root only: the user is
// made for the test.
class RpcLoginGuessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!user_.made()) GTEST_SKIP() << "needs root and useradd to make a user of its own";
    ASSERT_TRUE(host_.StartAsOtherHost());
    std::strcpy(host_.cv().AdminUserID, user_.name().c_str());
  }
  // The RC of a report request with these credentials from source.
  int Guess(const char* source, const std::string& user, const std::string& password) {
    RpcHeader request = rpc::RequestHeader('N', 1, 16);
    rpc::SetCredentials(&request, user.c_str(), password.c_str());
    const std::string answer =
        qvt::test::TcpExchangeFrom(source, Loopback(ProductHost::kOtherHost), host_.productPort(),
                                   WireOf(request) + std::string(16, '\0'), 5s);
    return answer.size() >= kRpcHeaderSize ? HeaderOf(answer).RC : 1;
  }

  qvt::test::SystemUser user_{"qvtgss"};
  ProductHost host_{"LoginFailureLimit=2\nLoginBackoffSeconds=1\nLoginLockoutSeconds=60"};
};

// A failed guess takes as long with a wrong user id as with the right one.
TEST_F(RpcLoginGuessTest, WrongUserIdTakesAsLongAsAWrongPassword) {
  const auto wrongUser = Clock::now();
  EXPECT_EQ(Guess("127.0.0.11", "nobody-here", "guess"), -8);
  const std::chrono::milliseconds userTime = Since(wrongUser);
  const auto wrongPassword = Clock::now();
  EXPECT_EQ(Guess("127.0.0.12", user_.name(), "guess"), -8);
  const std::chrono::milliseconds passwordTime = Since(wrongPassword);
  EXPECT_GE(userTime, 200ms);
  EXPECT_GE(passwordTime, 200ms);
}

// After a wrong guess even the right password waits; guesses go on being refused
// unchecked, and after the limit the host is locked out.
TEST_F(RpcLoginGuessTest, GuessesBackOffAndLockOut) {
  EXPECT_EQ(Guess("127.0.0.13", user_.name(), "guess"), -8);
  EXPECT_EQ(Guess("127.0.0.13", user_.name(), user_.password()), -8);
  EXPECT_EQ(Guess("127.0.0.14", user_.name(), user_.password()), 0);  // another host is not
  // Guessing on, as fast as it can, until the second checked failure locks it out.
  EXPECT_TRUE(Eventually(
      [&] {
        Guess("127.0.0.13", user_.name(), "guess");
        return host_.Log().find(
                   "QVT_S_0101 Administrator logins from host 127.0.0.13 are locked "
                   "out for 60 seconds after 2 failed attempts.") != std::string::npos;
      },
      10s));
  EXPECT_EQ(Guess("127.0.0.13", user_.name(), user_.password()), -8);
  EXPECT_NE(host_.Log().find("QVT_S_0102 Administrator login from host 127.0.0.13 refused"),
            std::string::npos);
  EXPECT_EQ(host_.Log().find(user_.password()), std::string::npos);
}

}  // namespace
