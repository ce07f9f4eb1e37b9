// The request protocol: encoding, the local and remote paths, the handlers, and
// qvttask serving the product port.
#include "rpc/rpc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/infofile.h"
#include "diag/trace.h"
#include "product/kernel_protocol.h"
#include "product/syscall.h"
#include "rpc/handlers.h"
#include "tests/product_host.h"
#include "tests/test_util.h"

namespace {

using qvt::test::Eventually;

using namespace std::chrono_literals;
using qvt::test::ReadFile;
using qvt::test::WriteFile;

TEST(RpcEncoding, HeaderTravelsBigEndian) {
  RpcHeader h{};
  std::memcpy(h.Eye, "TRPC", 4);
  h.Kind = 'Q';
  h.Type = 'H';
  h.RC = -9;
  h.Flags = 1;
  h.VersInfo = 0x0210;
  h.OSInfo = 0x1006;
  h.HostFlags[0] = 0x01;
  h.HostFlags[1] = 0x10;
  h.SrcAddr = 0x0A000001;
  h.Count = 0x01020304;
  h.RecSize = 96;
  h.Selector = 'U';
  h.UserID[0] = 0xAB;
  h.Password[31] = 0xCD;
  std::uint8_t wire[kRpcHeaderSize];
  qvt::EncodeHeader(h, wire);
  const std::uint8_t golden[44] = {'T', 'R',  'P',  'C',  'Q',  'H',  0xFF, 0xF7, 1, 0,  0,
                                   0,   0x02, 0x10, 0x10, 0x06, 0x01, 0x10, 0,    0, 10, 0,
                                   0,   1,    0,    0,    0,    0,    0,    0,    0, 0,  1,
                                   2,   3,    4,    0,    0,    0,    96,   0,    0, 0,  'U'};
  EXPECT_EQ(std::memcmp(wire, golden, sizeof golden), 0);
  EXPECT_EQ(wire[44], 0xAB);
  EXPECT_EQ(wire[111], 0xCD);
  RpcHeader back{};
  qvt::DecodeHeader(wire, &back);
  EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
}

TEST(RpcEncoding, PayloadFieldsByTypeAndKind) {
  struct Case {
    char type, kind;
    std::size_t length;
    std::uint32_t count;
    std::vector<std::size_t> swapped4, swapped2;  // offsets of converted fields
  };
  const Case cases[] = {
      {'N', 'S', 144, 1, {0, 4, 100, 104, 124}, {}},
      {'H', 'S', 96, 1, {36}, {0, 2, 8, 10}},
      {'R', 'S', 240, 2, {0, 8, 20, 56, 120, 128, 140, 176}, {4, 12, 16, 96, 100, 124, 216, 220}},
      {'M', 'Q', 252, 1, {248}, {}},
      {'L', 'Q', 4, 1, {0}, {}},
      {'G', 'S', 16, 1, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> payload(c.length);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    const std::vector<std::uint8_t> original = payload;
    RpcHeader h{};
    h.Count = c.count;
    QVT_RPCToNet(c.type, c.kind, &h, payload.data(), payload.size());
    for (std::size_t at : c.swapped4) {
      EXPECT_EQ(payload[at], original[at + 3]) << c.type << c.kind << " at " << at;
    }
    for (std::size_t at : c.swapped2) {
      EXPECT_EQ(payload[at], original[at + 1]) << c.type << c.kind << " at " << at;
    }
    if (c.swapped4.empty() && c.swapped2.empty()) {
      EXPECT_EQ(payload, original);
    }
    QVT_RPCToHost(c.type, c.kind, &h, payload.data(), payload.size());
    EXPECT_EQ(payload, original) << c.type << c.kind;
  }
  // A payload shorter than its fields is converted as far as it goes.
  std::uint8_t shortPayload[6] = {1, 2, 3, 4, 5, 6};
  RpcHeader h{};
  QVT_RPCToNet('H', 'S', &h, shortPayload, sizeof shortPayload);
  EXPECT_EQ(shortPayload[4], 5);
}

TEST(RpcEncoding, OtherCompatibilityLevelStopsTheHeader) {
  qvt::test::TempDir dir;
  mkdir((dir / "logs").c_str(), 0700);
  qvt::test::ScopedCommonVector cv(dir.path() + "/");
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  RpcHeader other = qvt::RequestHeader('H', 7, 8);
  other.VersInfo = 0x0310;
  other.Selector = 5;
  std::uint8_t wire[kRpcHeaderSize];
  qvt::EncodeHeader(other, wire);
  ASSERT_EQ(write(pair[1], wire, 40), 40);  // the rest never comes
  std::uint8_t got[kRpcHeaderSize] = {};
  EXPECT_EQ(QVT_TCP_Recv(pair[0], got, sizeof got, 1), 1);
  RpcHeader h;
  qvt::DecodeHeader(got, &h);
  EXPECT_EQ(h.RC, -9);
  EXPECT_EQ(h.Count, 0u);
  EXPECT_EQ(h.RecSize, 0u);
  EXPECT_EQ(h.Selector, 0u);
  EXPECT_NE(ReadFile(dir / "logs/qvt.log").find("] Compat flags not equal 3 vs. 2\r\n"),
            std::string::npos);
  close(pair[1]);
  EXPECT_EQ(QVT_TCP_Recv(pair[0], got, sizeof got, 0), 0);
  close(pair[0]);
}

class RpcLocalTest : public ::testing::Test {
 protected:
  RpcLocalTest() : cv_(dir_.path() + "/") {
    mkdir((dir_ / "logs").c_str(), 0700);
    mkdir((dir_ / "config").c_str(), 0700);
    cv_->TraceLevel = 3;
  }
  std::string Log() { return ReadFile(dir_ / "logs/qvt.log"); }
  qvt::test::TempDir dir_;
  qvt::test::ScopedCommonVector cv_;
};

TEST_F(RpcLocalTest, UnknownTypeIsRefused) {
  RpcHeader request = qvt::RequestHeader('Z', 0, 0);
  RpcHeader response;
  void* payload = reinterpret_cast<void*>(1);
  EXPECT_EQ(QVT_RPC(htonl(0x7F000001), &request, nullptr, &response, &payload), -5);
  EXPECT_EQ(payload, nullptr);
  EXPECT_EQ(response.Kind, 'S');
  const std::string log = Log();
  EXPECT_NE(log.find("] Not supported RPC request type 90 from host 0.0.0.0\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("] Bad RPC RC in QVT_RPC: -5\r\n"), std::string::npos);
}

TEST_F(RpcLocalTest, UserMessagesByType) {
  struct Case {
    std::uint32_t type;
    std::string line;
  };
  const Case cases[] = {
      {3, "ERROR: crpcutil,"},
      {4, "WARNING: crpcutil,"},
      {5, "INFO: crpcutil,"},
      {6, "] REMOTE SECURITY MSG <hello>"},
      {1, "] REMOTE DEBUG MSG <hello>"},
      {9, "] Unknown RPC MessageType 9 <hello>"},
  };
  for (const Case& c : cases) {
    unlink((dir_ / "logs/qvt.log").c_str());
    std::uint8_t payload[kUserMessageRecordSize] = {};
    std::memcpy(payload, "hello", 5);
    std::memcpy(payload + 248, &c.type, 4);
    RpcHeader request = qvt::RequestHeader('M', 1, kUserMessageRecordSize);
    RpcHeader response;
    void* answer = nullptr;
    EXPECT_EQ(QVT_RPC(0, &request, payload, &response, &answer), 0);
    EXPECT_EQ(response.Flags, 0);
    const std::string log = Log();
    EXPECT_NE(log.find("] Remote msg rcvd from 0.0.0.0 <hello>"), std::string::npos);
    EXPECT_NE(log.find(c.line), std::string::npos) << c.type << ": " << log;
  }
}

TEST_F(RpcLocalTest, KernelComponentMissing) {
  RpcHeader request = qvt::RequestHeader('H', 0, 0);
  RpcHeader response;
  void* answer = nullptr;
  EXPECT_EQ(QVT_RPC(0, &request, nullptr, &response, &answer), -1);
  EXPECT_EQ(answer, nullptr);
  EXPECT_EQ(response.Count, 0u);
  EXPECT_NE(Log().find("#P"), 0u);
  EXPECT_NE(Log().find("QVT_E_9999 Compacta and Cloaker system error (-1) making HOSTINFO system "
                       "call"),
            std::string::npos);
}

TEST_F(RpcLocalTest, LogsAndConfig) {
  cv_->TraceLevel = 0;  // the log under test stays as written
  // Get Config of a missing file is RC 2; the log requests by selector.
  RpcHeader request = qvt::RequestHeader('G', 0, 0);
  RpcHeader response;
  void* answer = nullptr;
  EXPECT_EQ(QVT_RPC(0, &request, nullptr, &response, &answer), 2);
  WriteFile(dir_ / "config/policy.cfg", "");
  EXPECT_EQ(QVT_RPC(0, &request, nullptr, &response, &answer), 0);
  EXPECT_EQ(answer, nullptr);
  WriteFile(dir_ / "config/policy.cfg", std::string(50000, 'p'));
  EXPECT_EQ(QVT_RPC(0, &request, nullptr, &response, &answer), 0);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(response.Count, 1u);
  EXPECT_EQ(response.RecSize, 40000u);
  std::free(answer);

  WriteFile(dir_ / "logs/qvt.log", std::string(4900, 'a') + std::string(100, 'z'));
  struct Case {
    std::uint32_t selector;
    std::uint32_t limit;
    int rc;
    std::uint32_t bytes;
  };
  const Case cases[] = {{'U', 100, 0, 100}, {'U', 100000, 0, 5000}, {'Q', 100, -2, 0}};
  for (const Case& c : cases) {
    RpcHeader get = qvt::RequestHeader('L', 1, 4);
    get.Selector = c.selector;
    std::uint32_t limit = c.limit;
    EXPECT_EQ(QVT_RPC(0, &get, &limit, &response, &answer), c.rc) << c.selector;
    EXPECT_EQ(response.RecSize, c.bytes);
    if (c.bytes == 100) {
      EXPECT_EQ(std::string(static_cast<char*>(answer), 100), std::string(100, 'z'));
    }
    std::free(answer);
  }
  EXPECT_NE(Log().find("] Bad log type 81\r\n"), std::string::npos);

  RpcHeader del = qvt::RequestHeader('X', 0, 0);
  del.Selector = 'U';
  EXPECT_EQ(QVT_RPC(0, &del, nullptr, &response, &answer), 0);
  EXPECT_LT(ReadFile(dir_ / "logs/qvt.log").size(), 1000u);  // emptied, then traced into
  del.Selector = 'x';
  EXPECT_EQ(QVT_RPC(0, &del, nullptr, &response, &answer), -2);
}

// qvttask serving the product port on 127.0.0.2, which is no address of this host by
// the local-host rule, so requests to it travel over TCP.
class RpcRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Start({"--bind", "127.0.0.2"}));
    host_.cv().LocalIPAddress = 0x0A0B0C0D;  // so that 127.0.0.2 is remote
    host_.cv().NICAddrs[0] = 0x0A0B0C0D;
  }
  std::uint32_t Target() { return inet_addr("127.0.0.2"); }
  int Request(char type, std::uint32_t count = 0, std::uint32_t recSize = 0,
              void* payload = nullptr, RpcHeader* response = nullptr, void** answer = nullptr) {
    RpcHeader request = qvt::RequestHeader(static_cast<std::uint8_t>(type), count, recSize);
    RpcHeader localResponse;
    void* localAnswer = nullptr;
    int rc = QVT_RPC(Target(), &request, payload, response ? response : &localResponse,
                     answer ? answer : &localAnswer);
    if (answer == nullptr) std::free(localAnswer);
    return rc;
  }
  // Connects to the served port and sends bytes; returns what came back before close.
  std::string Raw(const std::string& bytes, int waitMs = 5000) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = Target();
    addr.sin_port = htons(host_.productPort());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, waitMs) == 1) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
  }
  static std::string Wire(const RpcHeader& h) {
    std::uint8_t wire[kRpcHeaderSize];
    qvt::EncodeHeader(h, wire);
    return std::string(reinterpret_cast<char*>(wire), sizeof wire);
  }
  static RpcHeader Answer(const std::string& bytes) {
    RpcHeader h{};
    if (bytes.size() >= kRpcHeaderSize) {
      qvt::DecodeHeader(reinterpret_cast<const std::uint8_t*>(bytes.data()), &h);
    }
    return h;
  }
  bool StillServing() { return Request('H') == 0; }

  qvt::test::ProductHost host_{"RpcDeadline=1\nMaxRecvTCP=31000\nMaxSendTCP=31000"};
};

TEST_F(RpcRemoteTest, HostInformationTravelsBothWays) {
  host_.cv().TraceLevel = 3;
  RpcHeader response;
  void* answer = nullptr;
  ASSERT_EQ(Request('H', 1, 16, std::string(16, '\0').data(), &response, &answer), 0);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(response.Count, 1u);
  EXPECT_EQ(response.RecSize, kHostInfoRecordSize);
  const auto* record = static_cast<const std::uint8_t*>(answer);
  std::uint16_t vers, kernelVers;
  std::memcpy(&vers, record, 2);
  std::memcpy(&kernelVers, record + 8, 2);
  EXPECT_EQ(vers, 0x0210);
  EXPECT_EQ(kernelVers, 0x0210);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record) + 16), "Linux");
  std::free(answer);
  // The server saw the request come from the loopback address it was sent from.
  EXPECT_TRUE(Eventually([&] {
    return host_.Log().find("] Local RPC HostInfo Request handler from host 127.0.0.1") !=
           std::string::npos;
  }));
}

TEST_F(RpcRemoteTest, UnknownTypeAndAdminRefusals) {
  EXPECT_EQ(Request('Z'), -5);
  // No administrator set: administration only from this host itself.
  EXPECT_EQ(Request('N', 1, 16, std::string(16, '\0').data()), -8);
  EXPECT_TRUE(Eventually([&] {
    return host_.Log().find("Invalid login attempt from host '127.0.0.1' for user '***'") !=
           std::string::npos;
  }));
  host_.cv().EnableIncomingAdmin = 0;
  EXPECT_EQ(Request('N', 1, 16, std::string(16, '\0').data()), -6);
  EXPECT_EQ(Request('H'), 0);  // not an administrative request
  host_.cv().EnableIncomingAdmin = 1;
  std::strcpy(host_.cv().AdminUserID, "qvtadmin");
  RpcHeader request = qvt::RequestHeader('N', 0, 0);
  qvt::SetCredentials(&request, "someone", "secret");
  RpcHeader response;
  void* answer = nullptr;
  EXPECT_EQ(QVT_RPC(Target(), &request, nullptr, &response, &answer), -8);
  EXPECT_EQ(host_.Log().find("someone"), std::string::npos);
  EXPECT_EQ(host_.Log().find("secret"), std::string::npos);
}

TEST_F(RpcRemoteTest, PeersThatMisbehave) {
  RpcHeader base = qvt::RequestHeader('S', 0, 0);
  struct Case {
    const char* name;
    std::string bytes;
    int expectRc;  // 1: closed without an answer
  };
  RpcHeader huge = base;
  huge.Count = 0xFFFFFFFF;
  huge.RecSize = 1;
  RpcHeader overflow = base;
  overflow.Count = 0x00100000;
  overflow.RecSize = 0x00100000;
  RpcHeader other = qvt::RequestHeader('H', 0, 0);
  other.VersInfo = 0x0310;
  RpcHeader shortPayload = qvt::RequestHeader('M', 1, kUserMessageRecordSize);
  std::string garbage(kRpcHeaderSize, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 37 + 11);
  const Case cases[] = {
      {"huge Count", Wire(huge), -2},
      {"overflowing product", Wire(overflow), -2},
      {"another level", Wire(other), -9},
      {"truncated header", Wire(base).substr(0, 50), 1},
      {"payload cut short", Wire(shortPayload) + std::string(100, 'm'), 1},
      {"garbage", garbage, -9},
  };
  for (const Case& c : cases) {
    const std::string answer = Raw(c.bytes, 3000);
    if (c.expectRc == 1) {
      EXPECT_EQ(answer, "") << c.name;
    } else {
      ASSERT_EQ(answer.size(), kRpcHeaderSize) << c.name;
      EXPECT_EQ(Answer(answer).RC, c.expectRc) << c.name;
    }
    EXPECT_TRUE(StillServing()) << c.name;
  }
}

TEST_F(RpcRemoteTest, SilentPeerIsClosedWhileOthersAreServed) {
  int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = Target();
  addr.sin_port = htons(host_.productPort());
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(StillServing());
  pollfd p{silent, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);  // closed after its one-second deadline
  char c;
  EXPECT_EQ(recv(silent, &c, 1, 0), 0);
  close(silent);
}

// A peer of the test's own on 127.0.0.3 that answers what it is told to.
class FakePeer {
 public:
  FakePeer(std::uint16_t port, std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr("127.0.0.3");
    addr.sin_port = htons(port);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    listen(fd_, 1);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char header[kRpcHeaderSize];
      std::size_t got = 0;
      while (got < sizeof header) {
        ssize_t n = recv(c, header + got, sizeof header - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      close(c);
    });
  }
  ~FakePeer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

 private:
  std::string answer_;
  int fd_;
  std::thread thread_;
};

TEST_F(RpcRemoteTest, AnswersThatFail) {
  RpcHeader other = qvt::RequestHeader('H', 1, 96);
  other.Kind = 'S';
  other.VersInfo = 0x0310;
  struct Case {
    const char* name;
    std::string answer;
    int rc;
    const char* trace;
  };
  const Case cases[] = {
      {"closed mid-header", Wire(other).substr(0, 20), -3,
       "] TCP receive failed on GetData 0 0 124 104"},
      {"another level", Wire(other), -9, "] Compat flags not equal 3 vs. 2"},
  };
  for (const Case& c : cases) {
    FakePeer peer(host_.productPort(), c.answer);
    RpcHeader request = qvt::RequestHeader('H', 0, 0);
    RpcHeader response;
    void* answer = nullptr;
    EXPECT_EQ(QVT_RPC(inet_addr("127.0.0.3"), &request, nullptr, &response, &answer), c.rc)
        << c.name;
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(response.Count, 0u);
    EXPECT_NE(host_.Log().find(c.trace), std::string::npos) << c.name;
  }
  // Nobody on 127.0.0.4: the connection cannot be made.
  RpcHeader request = qvt::RequestHeader('H', 0, 0);
  RpcHeader response;
  void* answer = nullptr;
  EXPECT_EQ(QVT_RPC(inet_addr("127.0.0.4"), &request, nullptr, &response, &answer), -4);
}

TEST_F(RpcRemoteTest, ClearCacheMessageReachesTheReceiver) {
  const std::uint32_t before = host_.cv().NumCacheClearReq;
  std::uint8_t message[kRpcHeaderSize + 128] = {};
  RpcHeader header = qvt::RequestHeader('J', 1, 128);
  header.Flags = 2;
  std::memcpy(message, &header, sizeof header);
  const std::uint32_t hosts[2] = {0x0A000001, 0x0A000002};
  std::memcpy(message + 124, hosts, sizeof hosts);
  EXPECT_EQ(QVT_UDP_RPC(Target(), message), 0);
  // Two addresses, two clear-cache requests to the kernel component.
  EXPECT_TRUE(Eventually([&] { return host_.cv().NumCacheClearReq == before + 2; }));
  // Garbage datagrams are ignored.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = Target();
  addr.sin_port = htons(host_.productPort());
  for (std::size_t size : {0u, 10u, 124u, 300u}) {
    std::string junk(size, 'j');
    sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  close(fd);
  EXPECT_TRUE(StillServing());
  EXPECT_EQ(host_.cv().NumCacheClearReq, before + 2);
}

}  // namespace

namespace {

// The set-config path of this host, with a live kernel component behind it.
class SetConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host_.Start()); }
  int SetConfig(const std::string& text) {
    RpcHeader request = qvt::RequestHeader('S', 1, static_cast<std::uint32_t>(text.size()));
    RpcHeader response;
    void* answer = nullptr;
    std::string payload = text;
    const int rc =
        QVT_RPC(0, &request, payload.empty() ? nullptr : payload.data(), &response, &answer);
    std::free(answer);
    return rc;
  }
  std::vector<std::string> KernelTrace() {
    std::vector<std::string> texts;
    QVT_KRECORD record;
    while (QVT_SysCall(qvt::kernel::kNextTrace, &record) == QVT_SYS_OK)
      texts.push_back(record.Text);
    return texts;
  }
  qvt::test::ProductHost host_{"MINBUILD=16\nCLOAKERBUILD=16"};
};

TEST_F(SetConfigTest, RulesReachTheKernelComponentMostSpecificFirst) {
  const std::string policy =
      "; demo rules\n"
      "0 0 255 0 0 0 0\n"
      "<INCOMING> 8001 6 0 0 0 0\n"
      "10.1.2.3 8000 6 1 0 0 0\n"
      "this line is not a rule\n"
      "<incoming> 8000 6 1 0 0 0\n";
  ASSERT_EQ(SetConfig(policy), 0);
  EXPECT_EQ(ReadFile(host_ / "config/policy.cfg"), policy);
  ASSERT_EQ(QVT_SysCallValue(qvt::kernel::kDumpTable, 7), QVT_SYS_OK);
  std::vector<std::string> rules;
  for (const std::string& line : KernelTrace()) {
    if (line.find("] Set ") != std::string::npos) rules.push_back(line);
    if (line.find(": ") != std::string::npos && line.find("Marlin[") != std::string::npos) {
      rules.push_back(
          line.substr(line.find("] ") + 2, line.find(" Marlin[") - line.find("] ") - 2));
    }
  }
  EXPECT_EQ(rules,
            (std::vector<std::string>{"QVTSys:0[] Set 4 new rules\r\n",
                                      "1: 10.1.2.3:8000 (6) dir 0", "2: 0.0.0.0:8000 (6) dir 1",
                                      "3: 0.0.0.0:8001 (6) dir 1", "4: 0.0.0.0:0 (255) dir 0"}));
}

TEST_F(SetConfigTest, NoRulesLeaveTheKernelComponentAlone) {
  ASSERT_EQ(SetConfig("10.1.2.3 8000 6 1 0 0 0\n"), 0);
  KernelTrace();
  EXPECT_EQ(SetConfig("; nothing but a comment\n"), 0);
  EXPECT_EQ(ReadFile(host_ / "config/policy.cfg"), "; nothing but a comment\n");
  for (const std::string& line : KernelTrace()) EXPECT_EQ(line.find("] Set "), std::string::npos);
  EXPECT_NE(host_.Log().find("No rule table records are in the policy rule table"),
            std::string::npos);
  // An empty policy still empties the file.
  EXPECT_EQ(SetConfig(""), 0);
  EXPECT_EQ(ReadFile(host_ / "config/policy.cfg"), "");
}

TEST(RpcLogin, PamDecidesForTheAdministrator) {
  if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0) {
    GTEST_SKIP() << "needs root and useradd to make a user of its own";
  }
  const std::string user = "qvtpam" + std::to_string(getpid() % 100000);
  const std::string password = "Pw-" + std::to_string(getpid()) + "-x9";
  ASSERT_EQ(std::system(("/usr/sbin/useradd -M -s /usr/sbin/nologin " + user).c_str()), 0);
  ASSERT_EQ(std::system(("echo '" + user + ":" + password + "' | /usr/sbin/chpasswd").c_str()), 0);
  {
    qvt::test::ProductHost host;
    ASSERT_TRUE(host.Start({"--bind", "127.0.0.2"}));
    host.cv().LocalIPAddress = 0x0A0B0C0D;
    std::strcpy(host.cv().AdminUserID, user.c_str());
    struct Case {
      std::string user, password;
      int rc;
    };
    const Case cases[] = {{user, password, 0}, {user, "wrong", -8}, {"root", password, -8}};
    for (const Case& c : cases) {
      RpcHeader request = qvt::RequestHeader('N', 1, 16);
      qvt::SetCredentials(&request, c.user.c_str(), c.password.c_str());
      std::uint8_t zero[16] = {};
      RpcHeader response;
      void* answer = nullptr;
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(QVT_RPC(inet_addr("127.0.0.2"), &request, zero, &response, &answer), c.rc)
          << c.user << " " << c.rc;
      // A failed logon does not wait out the system's delay.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
      std::free(answer);
    }
    EXPECT_EQ(host.Log().find(password), std::string::npos);
  }
  std::system(("/usr/sbin/userdel " + user).c_str());
}

}  // namespace
