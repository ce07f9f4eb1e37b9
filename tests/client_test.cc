// The demo client against fake demo servers on the loopback interface, its command line,
// its output, and the cpa_c program itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/demo_client.h"
#include "common/bytes.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// No fake server waits longer than this for anything, so a broken client cannot hang a test.
constexpr auto kFakePatience = 5s;
constexpr auto kPoll = 20ms;

in_addr Loopback() {
  in_addr address{};
  address.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int BoundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A socket bound to 127.0.0.1 on a port the system picks.
int BindLoopback(int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr = Loopback();
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot bind a loopback socket: " << std::strerror(errno);
  }
  return fd;
}

void WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// How a fake server answers.
struct Script {
  std::int32_t compat_reply = 1;
  std::optional<std::int32_t> transfer_reply;  // else the announced size
  bool close_early = false;                    // TCP: half a reply, then close
  bool silent = false;                         // reads requests, never answers
  bool ack = true;                             // UDP: acknowledge each data datagram
};

// What a fake server saw in one exchange.
struct Seen {
  std::int32_t word = 0;
  std::int64_t received = 0;  // data bytes (TCP: including any sent after the reply)
  int datagrams = 0;
  bool bad_datagram = false;  // an empty datagram, or a request word not of 4 bytes
};

// The server side of the demo protocol on one loopback port, one exchange at a time.
class FakeServer {
 public:
  FakeServer(demo::Protocol protocol, Script script) : script_(script) {
    const bool tcp = protocol == demo::Protocol::kTcp;
    fd_ = BindLoopback(tcp ? SOCK_STREAM : SOCK_DGRAM);
    if (tcp) listen(fd_, 4);
    port_ = BoundPort(fd_);
    thread_ = std::thread([this, tcp] { tcp ? ServeTcp() : ServeUdp(); });
  }
  ~FakeServer() { Stop(); }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }

  // Ends the server and returns every exchange it saw, in order.
  std::vector<Seen> Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return seen_;
  }

 private:
  // Waits for fd to be readable; false when stopped or out of patience.
  bool Readable(int fd, Clock::time_point deadline) {
    while (!stop_ && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(kPoll.count())) == 1) return true;
    }
    return false;
  }

  // Reads up to size bytes; fewer only at the end of the stream, on stop or time-out.
  std::size_t ReadUpTo(int fd, char* buffer, std::size_t size) {
    const Clock::time_point deadline = Clock::now() + kFakePatience;
    std::size_t got = 0;
    while (got < size && Readable(fd, deadline)) {
      ssize_t n = recv(fd, buffer + got, size - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

  void ServeTcp() {
    while (!stop_) {
      if (!Readable(fd_, Clock::now() + kFakePatience)) continue;
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      seen_.push_back(ServeConnection(conn));
      close(conn);
    }
  }

  Seen ServeConnection(int conn) {
    Seen seen;
    std::uint8_t word[4];
    if (ReadUpTo(conn, reinterpret_cast<char*>(word), 4) != 4) return seen;
    seen.word = static_cast<std::int32_t>(qvt::LoadBig32(word));
    if (seen.word >= demo::kMinTransfer) {
      std::vector<char> buffer(65536);
      while (seen.received < seen.word) {
        std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(seen.word - seen.received, buffer.size()));
        std::size_t got = ReadUpTo(conn, buffer.data(), want);
        seen.received += static_cast<std::int64_t>(got);
        if (got < want) break;
      }
    }
    if (script_.silent) {
      while (Readable(conn, Clock::now() + kFakePatience)) {
        char sink[256];
        if (recv(conn, sink, sizeof sink, 0) <= 0) break;
      }
      return seen;
    }
    std::uint8_t reply[4];
    qvt::StoreBig32(reply, static_cast<std::uint32_t>(Reply(seen.word)));
    WriteAll(conn, reply, script_.close_early ? 2 : 4);
    if (script_.close_early) return seen;
    // Anything the client sends after the reply is too much, and counts.
    char sink[4096];
    for (std::size_t n; (n = ReadUpTo(conn, sink, sizeof sink)) > 0;) {
      seen.received += static_cast<std::int64_t>(n);
    }
    return seen;
  }

  std::int32_t Reply(std::int32_t word) const {
    if (word < demo::kMinTransfer) return script_.compat_reply;
    return script_.transfer_reply.value_or(word);
  }

  void ServeUdp() {
    std::vector<std::uint8_t> datagram(70000);
    std::optional<Seen> open;  // a transfer under way
    while (!stop_) {
      if (!Readable(fd_, Clock::now() + kFakePatience)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, datagram.data(), datagram.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      auto answer = [&](const std::uint8_t* bytes) {
        sendto(fd_, bytes, 4, 0, reinterpret_cast<const sockaddr*>(&from), len);
      };
      if (!open) {
        Seen seen;
        seen.bad_datagram = n != 4;
        seen.word = n == 4 ? static_cast<std::int32_t>(qvt::LoadBig32(datagram.data())) : 0;
        if (seen.word >= demo::kMinTransfer) {
          open = seen;
          continue;
        }
        seen_.push_back(seen);
        std::uint8_t reply[4];
        qvt::StoreBig32(reply, static_cast<std::uint32_t>(Reply(seen.word)));
        if (!script_.silent) answer(reply);
        continue;
      }
      open->bad_datagram |= n == 0;
      open->received += n;
      open->datagrams += 1;
      if (script_.ack && !script_.silent) answer(demo::kUdpAck);
      if (open->received >= open->word) {
        std::uint8_t reply[4];
        qvt::StoreBig32(reply, static_cast<std::uint32_t>(Reply(open->word)));
        if (!script_.silent) answer(reply);
        seen_.push_back(*open);
        open.reset();
      }
    }
    if (open) seen_.push_back(*open);
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Seen> seen_;  // written by the thread only, read after it ends
};

demo::Target LoopbackTarget(demo::Protocol protocol, int port,
                            std::chrono::milliseconds timeout = 2000ms) {
  demo::Target target;
  target.host = "127.0.0.1";
  target.address = Loopback();
  target.port = port;
  target.protocol = protocol;
  target.timeout = timeout;
  return target;
}

std::string Name(demo::Protocol protocol) { return demo::ProtocolName(protocol); }

// ---- Exchanges against fake servers ------------------------------------------------

TEST(ClientTransfer, CountedAndReplied) {
  struct Case {
    demo::Protocol protocol;
    std::int32_t size;
    int block;
  };
  const Case cases[] = {
      {demo::Protocol::kTcp, 1000000, 8192},
      {demo::Protocol::kTcp, 10, 65536},
      {demo::Protocol::kTcp, 5003, 1},
      {demo::Protocol::kUdp, 100000, 8192},
      {demo::Protocol::kUdp, 2 * 65507 + 5, 65507},
      {demo::Protocol::kUdp, 10, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.protocol) + " size " + std::to_string(c.size) + " block " +
                 std::to_string(c.block));
    FakeServer server(c.protocol, {});
    demo::Options options;
    options.host = "127.0.0.1";
    options.compacta_port = server.port();
    options.protocol = c.protocol;
    options.size = c.size;
    options.block = c.block;
    options.repeat = 2;
    options.timeout = 2000ms;
    const std::vector<char> block = demo::MakePayload(demo::Payload::kText, c.block);
    demo::PortResult result;
    std::string error;
    ASSERT_TRUE(demo::RunPort(options, Loopback(), demo::Role::kCompacta, block, &result, &error))
        << error;
    EXPECT_EQ(result.port, server.port());
    EXPECT_EQ(result.bytes, c.size);
    ASSERT_EQ(result.seconds.size(), 2u);
    EXPECT_GT(result.seconds[0], 0);

    std::vector<Seen> seen = server.Stop();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].word, demo::kClientVersion);
    EXPECT_EQ(seen[0].received, 0);
    for (int i = 1; i < 3; ++i) {
      EXPECT_EQ(seen[i].word, c.size);
      EXPECT_EQ(seen[i].received, c.size);
      EXPECT_FALSE(seen[i].bad_datagram);
      if (c.protocol == demo::Protocol::kUdp) {
        EXPECT_EQ(seen[i].datagrams, (c.size + c.block - 1) / c.block);
      }
    }
  }
}

TEST(ClientCompat, ReplyDecides) {
  struct Case {
    demo::Protocol protocol;
    std::int32_t reply;
    std::string error;  // empty when the check passes
  };
  const Case cases[] = {
      {demo::Protocol::kTcp, 1, ""},
      {demo::Protocol::kUdp, 1, ""},
      {demo::Protocol::kTcp, 9, "server speaks demo protocol version 9, this client speaks 1"},
      {demo::Protocol::kUdp, 9, "server speaks demo protocol version 9, this client speaks 1"},
      {demo::Protocol::kTcp, -1, "server speaks demo protocol version -1, this client speaks 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.protocol) + " reply " + std::to_string(c.reply));
    Script script;
    script.compat_reply = c.reply;
    FakeServer server(c.protocol, script);
    std::string error;
    EXPECT_EQ(demo::CheckCompat(LoopbackTarget(c.protocol, server.port()), &error),
              c.error.empty());
    EXPECT_EQ(error, c.error);
    std::vector<Seen> seen = server.Stop();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].word, 1);
  }
}

TEST(ClientCompat, AnyWordBelowTenIsSentAsIs) {
  for (std::int32_t word : {0, -5, 9}) {
    FakeServer server(demo::Protocol::kUdp, {});
    std::int32_t reply = 0;
    std::string error;
    EXPECT_TRUE(demo::ExchangeCompat(LoopbackTarget(demo::Protocol::kUdp, server.port()), word,
                                     &reply, &error))
        << error;
    EXPECT_EQ(reply, 1);
    std::vector<Seen> seen = server.Stop();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].word, word);
    EXPECT_FALSE(seen[0].bad_datagram);
  }
  std::int32_t reply = 0;
  std::string error;
  EXPECT_FALSE(demo::ExchangeCompat(LoopbackTarget(demo::Protocol::kTcp, 1), 10, &reply, &error));
  EXPECT_THAT(error, HasSubstr("not a compat word"));
}

TEST(ClientErrors, BadServersGiveClearMessages) {
  struct Case {
    std::string name;
    demo::Protocol protocol;
    Script script;
    bool transfer;  // else the compat check
    std::string error;
  };
  Script wrong;
  wrong.transfer_reply = 5;
  Script early;
  early.close_early = true;
  Script silent;
  silent.silent = true;
  Script no_ack;
  no_ack.ack = false;
  const Case cases[] = {
      {"wrong reply", demo::Protocol::kTcp, wrong, true, "wrong reply: got 5, expected 20000"},
      {"wrong reply", demo::Protocol::kUdp, wrong, true, "wrong reply: got 5, expected 20000"},
      {"short reply", demo::Protocol::kTcp, early, true,
       "short reply: the server closed the connection after 2 of 4 bytes"},
      {"short compat reply", demo::Protocol::kTcp, early, false,
       "short reply: the server closed the connection after 2 of 4 bytes"},
      {"silent", demo::Protocol::kTcp, silent, false, "no reply within 0.2 s"},
      {"silent", demo::Protocol::kTcp, silent, true, "no reply within 0.2 s"},
      {"silent", demo::Protocol::kUdp, silent, false, "no reply within 0.2 s"},
      {"no ack", demo::Protocol::kUdp, no_ack, true,
       "no acknowledgment for datagram 1 of 3 within 0.2 s"},
  };
  const std::vector<char> block = demo::MakePayload(demo::Payload::kZeros, 8192);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " over " + Name(c.protocol) + (c.transfer ? " transfer" : " compat"));
    FakeServer server(c.protocol, c.script);
    const demo::Target target = LoopbackTarget(c.protocol, server.port(), 200ms);
    const Clock::time_point start = Clock::now();
    std::string error;
    double seconds = 0;
    EXPECT_FALSE(c.transfer ? demo::Transfer(target, 20000, block, &seconds, &error)
                            : demo::CheckCompat(target, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_LT(Clock::now() - start, 3s);
  }
}

TEST(ClientErrors, RefusedConnection) {
  // A TCP socket that is bound but not listening refuses connections, and holds its port
  // so that nobody else takes it meanwhile.
  int tcp = BindLoopback(SOCK_STREAM);
  // A UDP port just closed answers with "port unreachable".
  int udp = BindLoopback(SOCK_DGRAM);
  const int udp_port = BoundPort(udp);
  close(udp);
  for (auto [protocol, port] : {std::pair{demo::Protocol::kTcp, BoundPort(tcp)},
                                std::pair{demo::Protocol::kUdp, udp_port}}) {
    SCOPED_TRACE(Name(protocol));
    std::string error;
    EXPECT_FALSE(demo::CheckCompat(LoopbackTarget(protocol, port), &error));
    EXPECT_EQ(error, "connection refused; is cpa_s running on 127.0.0.1?");
  }
  close(tcp);
}

TEST(ClientErrors, ConnectTimesOut) {
  // With a backlog of 0 the kernel queues one connection; while nobody accepts it, it
  // drops the SYNs of the next, which therefore never completes.
  int listener = BindLoopback(SOCK_STREAM);
  ASSERT_EQ(listen(listener, 0), 0);
  const int port = BoundPort(listener);
  int first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr = Loopback();
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(connect(first, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const Clock::time_point start = Clock::now();
  std::string error;
  EXPECT_FALSE(demo::CheckCompat(LoopbackTarget(demo::Protocol::kTcp, port, 200ms), &error));
  EXPECT_EQ(error, "timed out after 0.2 s connecting");
  EXPECT_LT(Clock::now() - start, 3s);
  close(first);
  close(listener);
}

TEST(ClientErrors, RunPortNamesHostPortAndExchange) {
  Script wrong;
  wrong.transfer_reply = 7;
  FakeServer server(demo::Protocol::kUdp, wrong);
  int refusing = BindLoopback(SOCK_STREAM);
  struct Case {
    demo::Protocol protocol;
    demo::Role role;
    int port;
    int repeat;
    std::string error;
  };
  const Case cases[] = {
      {demo::Protocol::kTcp, demo::Role::kCompacta, BoundPort(refusing), 1,
       "127.0.0.1 port " + std::to_string(BoundPort(refusing)) +
           " (Compacta, TCP) compat check: connection refused; is cpa_s running on 127.0.0.1?"},
      {demo::Protocol::kUdp, demo::Role::kPlain, server.port(), 3,
       "127.0.0.1 port " + std::to_string(server.port()) +
           " (plain, UDP) transfer 1 of 3: wrong reply: got 7, expected 1000"},
      {demo::Protocol::kUdp, demo::Role::kPlain, server.port(), 1,
       "127.0.0.1 port " + std::to_string(server.port()) +
           " (plain, UDP) transfer: wrong reply: got 7, expected 1000"},
  };
  const std::vector<char> block = demo::MakePayload(demo::Payload::kText, 512);
  for (const Case& c : cases) {
    demo::Options options;
    options.host = "127.0.0.1";
    options.protocol = c.protocol;
    (c.role == demo::Role::kCompacta ? options.compacta_port : options.plain_port) = c.port;
    options.size = 1000;
    options.repeat = c.repeat;
    options.timeout = 2000ms;
    demo::PortResult result;
    std::string error;
    EXPECT_FALSE(demo::RunPort(options, Loopback(), c.role, block, &result, &error));
    EXPECT_EQ(error, c.error);
  }
  close(refusing);
}

TEST(ClientErrors, BadArgumentsRefusedBeforeConnecting) {
  const demo::Target udp = LoopbackTarget(demo::Protocol::kUdp, 1);
  const demo::Target tcp = LoopbackTarget(demo::Protocol::kTcp, 1);
  const std::vector<char> big(65536), empty;
  std::string error;
  double seconds;
  EXPECT_FALSE(demo::Transfer(udp, 100000, big, &seconds, &error));
  EXPECT_EQ(error, "block of 65536 bytes; use 1 to 65507 for UDP");
  EXPECT_FALSE(demo::Transfer(tcp, 100000, empty, &seconds, &error));
  EXPECT_EQ(error, "block of 0 bytes; use 1 to 65536 for TCP");
  EXPECT_FALSE(demo::Transfer(tcp, 9, big, &seconds, &error));
  EXPECT_EQ(error, "transfer of 9 bytes; use at least 10");
}

TEST(ClientResolve, NamesAndAddresses) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    in_addr address{};
    std::string error;
    ASSERT_TRUE(demo::ResolveHost(host, &address, &error)) << host << ": " << error;
    EXPECT_EQ(ntohl(address.s_addr), INADDR_LOOPBACK) << host;
  }
}

TEST(ClientPayload, KindsAndSizes) {
  EXPECT_EQ(demo::MakePayload(demo::Payload::kZeros, 3), std::vector<char>(3, 0));
  const std::vector<char> text = demo::MakePayload(demo::Payload::kText, 40);
  EXPECT_EQ(std::string(text.begin(), text.end()), "Compacta demo line 000001: the quick bro");
  const std::vector<char> random = demo::MakePayload(demo::Payload::kRandom, 65507);
  EXPECT_EQ(random.size(), 65507u);
  EXPECT_EQ(random, demo::MakePayload(demo::Payload::kRandom, 65507));
  EXPECT_EQ(demo::MakePayload(demo::Payload::kText, 65536).size(), 65536u);
}

// ---- Command line ------------------------------------------------------------------

TEST(CpaCOptions, ParseTable) {
  struct Case {
    std::vector<std::string> args;  // after the program name
    std::string error;              // empty when the parse succeeds
    std::function<void(const demo::Options&)> check;
  };
  auto size_is = [](std::int32_t size) {
    return [size](const demo::Options& o) { EXPECT_EQ(o.size, size); };
  };
  auto block_is = [](int block) {
    return [block](const demo::Options& o) { EXPECT_EQ(o.block, block); };
  };
  const Case cases[] = {
      {{"server"},
       "",
       [](const demo::Options& o) {
         EXPECT_EQ(o.host, "server");
         EXPECT_EQ(o.compacta_port, 8000);
         EXPECT_EQ(o.plain_port, 8001);
         EXPECT_EQ(o.protocol, demo::Protocol::kTcp);
         EXPECT_EQ(o.size, 10000000);
         EXPECT_EQ(o.block, 8192);
         EXPECT_EQ(o.repeat, 1);
         EXPECT_TRUE(o.run_compacta && o.run_plain);
         EXPECT_EQ(o.payload, demo::Payload::kText);
         EXPECT_EQ(o.timeout, 10000ms);
         EXPECT_FALSE(o.json || o.help);
       }},
      {{"--size", "10", "h"}, "", size_is(10)},
      {{"h", "--size", "2147483647"}, "", size_is(2147483647)},
      {{"h", "-s", "1K"}, "", size_is(1024)},
      {{"h", "--size=3m"}, "", size_is(3 * 1048576)},
      {{"h", "--size", "1G"}, "", size_is(1073741824)},
      {{"h", "--size", "9"}, "--size: 9 is out of range; use 10 to 2147483647 bytes", nullptr},
      {{"h", "--size", "2147483648"},
       "--size: 2147483648 is out of range; use 10 to 2147483647 bytes",
       nullptr},
      {{"h", "--size", "2G"}, "--size: 2G is out of range; use 10 to 2147483647 bytes", nullptr},
      {{"h", "--size", "99999999999999999999"},
       "--size: '99999999999999999999' is not a byte count (digits, optionally followed by K, "
       "M or G)",
       nullptr},
      {{"h", "--size", "12x"},
       "--size: '12x' is not a byte count (digits, optionally followed by K, M or G)",
       nullptr},
      {{"h", "--size", "-5"},
       "--size: '-5' is not a byte count (digits, optionally followed by K, M or G)",
       nullptr},
      {{"h", "--size", "K"},
       "--size: 'K' is not a byte count (digits, optionally followed by K, M or G)",
       nullptr},
      {{"h", "--block", "65536"}, "", block_is(65536)},
      {{"h", "-b", "1"}, "", block_is(1)},
      {{"h", "--block", "0"}, "--block: 0 is out of range; use 1 to 65536 bytes", nullptr},
      {{"h", "--block", "65537"}, "--block: 65537 is out of range; use 1 to 65536 bytes", nullptr},
      {{"h", "--udp", "--block", "65536"}, "", block_is(65507)},
      {{"h", "--block", "64K", "-u"}, "", block_is(65507)},
      {{"h", "--udp", "--block", "1000"}, "", block_is(1000)},
      {{"h", "--udp"},
       "",
       [](const demo::Options& o) {
         EXPECT_EQ(o.protocol, demo::Protocol::kUdp);
         EXPECT_EQ(o.block, 8192);
       }},
      {{"h", "--compacta-port", "1", "--plain-port", "65535"},
       "",
       [](const demo::Options& o) {
         EXPECT_EQ(o.compacta_port, 1);
         EXPECT_EQ(o.plain_port, 65535);
       }},
      {{"h", "--compacta-port", "0"},
       "--compacta-port: '0' is not a whole number from 1 to 65535",
       nullptr},
      {{"h", "--plain-port", "65536"},
       "--plain-port: '65536' is not a whole number from 1 to 65535",
       nullptr},
      {{"h", "--plain-port", "http"},
       "--plain-port: 'http' is not a whole number from 1 to 65535",
       nullptr},
      {{"h", "--only", "compacta"},
       "",
       [](const demo::Options& o) { EXPECT_TRUE(o.run_compacta && !o.run_plain); }},
      {{"h", "--only", "plain"},
       "",
       [](const demo::Options& o) { EXPECT_TRUE(!o.run_compacta && o.run_plain); }},
      {{"h", "--only", "both"}, "--only: 'both' is neither 'compacta' nor 'plain'", nullptr},
      {{"h", "--repeat", "1000"}, "", [](const demo::Options& o) { EXPECT_EQ(o.repeat, 1000); }},
      {{"h", "-r", "0"}, "--repeat: '0' is not a whole number from 1 to 1000", nullptr},
      {{"h", "--repeat", "1001"}, "--repeat: '1001' is not a whole number from 1 to 1000", nullptr},
      {{"h", "--timeout", "0.25"}, "", [](const demo::Options& o) { EXPECT_EQ(o.timeout, 250ms); }},
      {{"h", "-t", "3600"}, "", [](const demo::Options& o) { EXPECT_EQ(o.timeout, 3600s); }},
      {{"h", "-t", ".5"}, "", [](const demo::Options& o) { EXPECT_EQ(o.timeout, 500ms); }},
      {{"h", "--timeout", "0"},
       "--timeout: '0' is not a number of seconds from 0.001 to 3600",
       nullptr},
      {{"h", "--timeout", "3601"},
       "--timeout: '3601' is not a number of seconds from 0.001 to 3600",
       nullptr},
      {{"h", "--timeout", "1e3"},
       "--timeout: '1e3' is not a number of seconds from 0.001 to 3600",
       nullptr},
      {{"h", "--data", "random"},
       "",
       [](const demo::Options& o) { EXPECT_EQ(o.payload, demo::Payload::kRandom); }},
      {{"h", "--data", "zeros"},
       "",
       [](const demo::Options& o) { EXPECT_EQ(o.payload, demo::Payload::kZeros); }},
      {{"h", "--data", "pdf"}, "--data: 'pdf' is not one of text, zeros, random", nullptr},
      {{"--json", "h"}, "", [](const demo::Options& o) { EXPECT_TRUE(o.json); }},
      {{"-ju", "h"},
       "",
       [](const demo::Options& o) {
         EXPECT_TRUE(o.json);
         EXPECT_EQ(o.protocol, demo::Protocol::kUdp);
       }},
      {{"--help"}, "", [](const demo::Options& o) { EXPECT_TRUE(o.help); }},
      {{"h", "-h", "--bogus"}, "", [](const demo::Options& o) { EXPECT_TRUE(o.help); }},
      {{}, "missing HOST", nullptr},
      {{"--udp"}, "missing HOST", nullptr},
      {{"h", "i"}, "unexpected argument 'i'", nullptr},
      {{""}, "HOST is empty", nullptr},
      {{"h", "--bogus"}, "unrecognized option '--bogus'", nullptr},
      {{"h", "--bogus=1"}, "unrecognized option '--bogus'", nullptr},
      {{"h", "--udp=1"}, "option '--udp' takes no value", nullptr},
      {{"h", "--size"}, "option '--size' needs a value", nullptr},
      {{"h", "-s"}, "option '-s' needs a value", nullptr},
      {{"h", "-x"}, "unknown option '-x'", nullptr},
      {{"h", "--udp", "-jx"}, "unknown option '-x'", nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"cpa_c"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string trace;
    for (const std::string& a : c.args) trace += " [" + a + "]";
    SCOPED_TRACE(trace);
    demo::Options options;
    std::string error;
    EXPECT_EQ(demo::ParseOptions(args, &options, &error), c.error.empty());
    EXPECT_EQ(error, c.error);
    if (c.check) c.check(options);
  }
}

TEST(CpaCOptions, UsageNamesEveryOption) {
  const std::string usage = demo::Usage();
  EXPECT_THAT(usage, StartsWith("Usage: cpa_c HOST [options]\n"));
  for (const char* word :
       {"--compacta-port", "--plain-port", "--udp", "--size", "--block", "--repeat", "--only",
        "--data", "--timeout", "--json", "--help", "65507", "1024", "Exit status"}) {
    EXPECT_THAT(usage, HasSubstr(word));
  }
}

// ---- Output ------------------------------------------------------------------------

demo::Report TwoPorts(int repeat, std::vector<double> compacta, std::vector<double> plain) {
  demo::Report report;
  report.host = "10.1.2.3";
  report.size = 10000000;
  report.block = 8192;
  report.repeat = repeat;
  report.ports = {{demo::Role::kCompacta, 8000, 10000000, std::move(compacta)},
                  {demo::Role::kPlain, 8001, 10000000, std::move(plain)}};
  return report;
}

TEST(CpaCOutput, Table) {
  struct Case {
    std::string name;
    demo::Report report;
    std::string table;
  };
  demo::Report udp_only = TwoPorts(1, {}, {0.5});
  udp_only.protocol = demo::Protocol::kUdp;
  udp_only.ports.erase(udp_only.ports.begin());
  const Case cases[] = {
      {"one run each", TwoPorts(1, {0.0123}, {0.0110}),
       "                    Compacta port 8000   Plain port 8001\n"
       "Protocol            TCP                  TCP\n"
       "Bytes               10000000             10000000\n"
       "Seconds             0.0123               0.0110\n"
       "MB/s                813.0                909.1\n"
       "Compacta port ran at 0.89x the plain port's rate.\n"},
      {"median of three", TwoPorts(3, {0.04, 0.01, 0.02}, {0.05, 0.03, 0.04}),
       "                    Compacta port 8000   Plain port 8001\n"
       "Protocol            TCP                  TCP\n"
       "Bytes               10000000             10000000\n"
       "Transfers           median of 3          median of 3\n"
       "Seconds             0.0200               0.0400\n"
       "MB/s                500.0                250.0\n"
       "Compacta port ran at 2.00x the plain port's rate (medians of 3).\n"},
      {"plain only", udp_only,
       "                    Plain port 8001\n"
       "Protocol            UDP\n"
       "Bytes               10000000\n"
       "Seconds             0.5000\n"
       "MB/s                20.0\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(demo::FormatTable(c.report), c.table) << c.name;
  }
}

TEST(CpaCOutput, Json) {
  demo::Report both = TwoPorts(2, {0.0123, 0.0125}, {0.011, 0.011});
  EXPECT_EQ(demo::FormatJson(both),
            "{\n"
            "  \"host\": \"10.1.2.3\",\n"
            "  \"protocol\": \"tcp\",\n"
            "  \"size\": 10000000,\n"
            "  \"block\": 8192,\n"
            "  \"repeat\": 2,\n"
            "  \"data\": \"text\",\n"
            "  \"ports\": [\n"
            "    {\"port\": 8000, \"role\": \"compacta\", \"bytes\": 10000000, \"seconds\": "
            "[0.012300, 0.012500], \"median\": 0.012400, \"mb_per_s\": 806.452},\n"
            "    {\"port\": 8001, \"role\": \"plain\", \"bytes\": 10000000, \"seconds\": "
            "[0.011000, 0.011000], \"median\": 0.011000, \"mb_per_s\": 909.091}\n"
            "  ],\n"
            "  \"ratio\": 0.8871\n"
            "}\n");
  demo::Report one = TwoPorts(1, {0.25}, {});
  one.ports.pop_back();
  one.host = "a\"b\\c";
  one.protocol = demo::Protocol::kUdp;
  one.payload = demo::Payload::kRandom;
  EXPECT_EQ(demo::FormatJson(one),
            "{\n"
            "  \"host\": \"a\\\"b\\\\c\",\n"
            "  \"protocol\": \"udp\",\n"
            "  \"size\": 10000000,\n"
            "  \"block\": 8192,\n"
            "  \"repeat\": 1,\n"
            "  \"data\": \"random\",\n"
            "  \"ports\": [\n"
            "    {\"port\": 8000, \"role\": \"compacta\", \"bytes\": 10000000, \"seconds\": "
            "[0.250000], \"median\": 0.250000, \"mb_per_s\": 40.000}\n"
            "  ],\n"
            "  \"ratio\": null\n"
            "}\n");
}

TEST(CpaCOutput, MedianAndRate) {
  EXPECT_EQ(demo::Median({}), 0);
  EXPECT_EQ(demo::Median({3, 1, 2}), 2);
  EXPECT_EQ(demo::Median({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(demo::MegabytesPerSecond(2000000, 0.5), 4);
  EXPECT_EQ(demo::MegabytesPerSecond(2000000, 0), 0);
}

TEST(CpaCRun, BothPortsInProcess) {
  FakeServer compacta(demo::Protocol::kTcp, {});
  FakeServer plain(demo::Protocol::kTcp, {});
  demo::Options options;
  options.host = "127.0.0.1";
  options.compacta_port = compacta.port();
  options.plain_port = plain.port();
  options.size = 300000;
  options.timeout = 2000ms;
  std::ostringstream out, err;
  EXPECT_EQ(demo::RunClient(options, out, err), demo::kExitOk);
  EXPECT_EQ(err.str(), "");
  EXPECT_THAT(out.str(),
              StartsWith("                    Compacta port " + std::to_string(compacta.port())));
  EXPECT_THAT(out.str(), HasSubstr("x the plain port's rate.\n"));
  EXPECT_EQ(compacta.Stop().size(), 2u);
  EXPECT_EQ(plain.Stop().size(), 2u);
}

// ---- The cpa_c program -------------------------------------------------------------

struct ProgramRun {
  int status = -1;  // -1 when it did not exit by itself in time
  std::string out;
  std::string err;
};

// Runs cpa_c with args, collecting both output streams; killed after 10 s.
ProgramRun RunCpaC(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {CPA_C_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  int out[2], err[2];
  ProgramRun run;
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return run;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  const Clock::time_point deadline = Clock::now() + 10s;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0 && Clock::now() < deadline) {
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  if (open > 0) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (open == 0 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

TEST(CpaCProgram, ExitStatusesAndMessages) {
  int refusing = BindLoopback(SOCK_STREAM);
  const std::string refused = std::to_string(BoundPort(refusing));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected start of standard output
    std::string err;  // expected start of standard error
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: cpa_c HOST [options]\n", ""},
      {{"--bogus"},
       2,
       "",
       "cpa_c: unrecognized option '--bogus'\nUsage: cpa_c HOST [options]; see cpa_c --help\n"},
      {{"127.0.0.1", "--size", "9"},
       2,
       "",
       "cpa_c: --size: 9 is out of range; use 10 to 2147483647 bytes\n"},
      {{}, 2, "", "cpa_c: missing HOST\n"},
      {{"127.0.0.1", "--compacta-port", refused, "--timeout", "2"},
       1,
       "",
       "cpa_c: 127.0.0.1 port " + refused +
           " (Compacta, TCP) compat check: connection refused; is cpa_s running on "
           "127.0.0.1?\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(no arguments)" : c.args[0]);
    ProgramRun run = RunCpaC(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.out, StartsWith(c.out));
    EXPECT_THAT(run.err, StartsWith(c.err));
    if (c.out.empty()) {
      EXPECT_EQ(run.out, "");
    }
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    }
  }
  close(refusing);
}

TEST(CpaCProgram, AgainstFakeServers) {
  struct Case {
    demo::Protocol protocol;
    std::vector<std::string> extra;
    std::string present;  // in standard output
    std::string absent;   // not in standard output
    std::size_t plain_exchanges;
    int datagrams;  // per UDP transfer
  };
  const Case cases[] = {
      {demo::Protocol::kTcp, {"--json", "--repeat", "2"}, "\"ratio\": ", "\"ratio\": null", 3, 0},
      // 204800 bytes go as three datagrams of 65507 and one of 8279.
      {demo::Protocol::kUdp,
       {"--udp", "--only", "compacta", "--block", "64K"},
       "Protocol            UDP\n",
       "ran at",
       0,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.protocol));
    FakeServer compacta(c.protocol, {});
    FakeServer plain(c.protocol, {});
    std::vector<std::string> args = {"127.0.0.1",
                                     "--compacta-port",
                                     std::to_string(compacta.port()),
                                     "--plain-port",
                                     std::to_string(plain.port()),
                                     "--size",
                                     "200K",
                                     "--timeout",
                                     "2"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ProgramRun run = RunCpaC(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.out, HasSubstr(c.present));
    EXPECT_THAT(run.out, Not(HasSubstr(c.absent)));
    std::vector<Seen> seen = compacta.Stop();
    EXPECT_EQ(plain.Stop().size(), c.plain_exchanges);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[1].received, 200 * 1024);
    if (c.protocol == demo::Protocol::kUdp) {
      EXPECT_EQ(seen[1].datagrams, c.datagrams);
    }
  }
}

}  // namespace
