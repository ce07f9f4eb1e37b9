// The demo server engine through real sockets on loopback.
#include "engine/engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/cv.h"
#include "common/io.h"
#include "common/shm.h"
#include "diag/trace.h"
#include "engine/display.h"
#include "tests/demo_peers.h"
#include "tests/engine_gate.h"
#include "tests/test_util.h"

namespace {

using qvt::test::Count;
using qvt::test::Eventually;
using qvt::test::Gate;

using namespace std::chrono_literals;
using qvt::test::FreePort;
using qvt::test::Loopback;
using qvt::test::ReadFile;
using qvt::test::ScopedEnv;
using qvt::test::TempDir;
using qvt::test::WriteFile;

// A connection to port, from the loopback address from (host order) when given.
int Connect(std::uint16_t port, std::uint32_t from = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from != 0) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(from);
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in addr = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Closes fd with a reset instead of an orderly end.
void Reset(int fd) {
  linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

bool SendAll(int fd, const void* data, std::size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool SendWord(int fd, std::int32_t word) {
  std::uint32_t net = htonl(static_cast<std::uint32_t>(word));
  return SendAll(fd, &net, 4);
}

bool SendData(int fd, std::size_t bytes) {
  static const std::vector<char> block(65536, 'd');
  while (bytes > 0) {
    std::size_t n = std::min(bytes, block.size());
    if (!SendAll(fd, block.data(), n)) return false;
    bytes -= n;
  }
  return true;
}

// The 4-byte reply, or nothing when the peer closed or the time ran out.
std::optional<std::uint32_t> ReadReply(int fd, int timeoutMs = 5000) {
  std::uint8_t bytes[4];
  std::size_t got = 0;
  while (got < 4) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return std::nullopt;
    ssize_t n = recv(fd, bytes + got, 4 - got, 0);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  std::uint32_t net;
  std::memcpy(&net, bytes, 4);
  return ntohl(net);
}

// One whole TCP exchange; nothing when it failed.
std::optional<std::uint32_t> TcpExchange(std::uint16_t port, std::int32_t word,
                                         std::size_t data = 0) {
  int fd = Connect(port);
  if (fd < 0) return std::nullopt;
  std::optional<std::uint32_t> reply;
  if (SendWord(fd, word) && SendData(fd, data)) reply = ReadReply(fd);
  close(fd);
  return reply;
}

class Udp {
 public:
  explicit Udp(std::uint16_t port)
      : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), to_(Loopback(port)) {}
  ~Udp() { close(fd_); }
  bool Send(const void* data, std::size_t length) {
    return sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) ==
           static_cast<ssize_t>(length);
  }
  bool SendWord(std::int32_t word) {
    std::uint32_t net = htonl(static_cast<std::uint32_t>(word));
    return Send(&net, 4);
  }
  // The next 4-byte datagram, raw.
  std::optional<std::string> Receive(int timeoutMs = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return std::nullopt;
    char buf[16];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
  static std::string Net(std::uint32_t v) {
    std::uint32_t net = htonl(v);
    return std::string(reinterpret_cast<char*>(&net), 4);
  }

 private:
  int fd_;
  sockaddr_in to_;
};

const std::string kAck("\xFF\xFF\xFF\x7F", 4);

// A compat check over UDP from a socket of its own: the reply 1 within the time.
bool UdpCompat(std::uint16_t port, int timeoutMs = 2000) {
  Udp u(port);
  return u.SendWord(1) && u.Receive(timeoutMs) == Udp::Net(1);
}

// Messages shown to the user, kept in memory for the test's life: a test that takes
// every descriptor cannot count them in the log, which is opened for each line.
class ShownMessages {
 public:
  ShownMessages() { qvt::SetReportSink(&kSink); }
  ~ShownMessages() {
    qvt::SetReportSink(nullptr);
    std::lock_guard guard(lock_);
    texts_.clear();
  }
  ShownMessages(const ShownMessages&) = delete;
  ShownMessages& operator=(const ShownMessages&) = delete;

  // How many of them hold what.
  static int Count(const std::string& what) {
    std::lock_guard guard(lock_);
    return static_cast<int>(std::count_if(texts_.begin(), texts_.end(), [&](const std::string& t) {
      return t.find(what) != std::string::npos;
    }));
  }

 private:
  static void Show(int, const char* text) {
    std::lock_guard guard(lock_);
    texts_.emplace_back(text);
  }
  static inline std::mutex lock_;
  static inline std::vector<std::string> texts_;
  static inline const qvt::ReportSink kSink{nullptr, Show};
};

// UndefinedBehaviorSanitizer checks the target of a virtual call through a pipe it
// opens when its cache misses; with no descriptor to be had it reports an error that
// is none. Present only in a build with it.
extern "C" void __ubsan_handle_dynamic_type_cache_miss(void*, void*, void*) __attribute__((weak));
bool SanitizerNeedsDescriptors() { return &__ubsan_handle_dynamic_type_cache_miss != nullptr; }

// No new descriptor for the process while the object lives: the soft limit is
// lowered below every free number, so that socket() and accept() fail with EMFILE as
// when all are taken (one already reserved by an accept() under way still serves it).
// Descriptors open already keep working.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit none = saved_;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_NOFILE, &none);
  }
  ~NoNewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }
  NoNewDescriptors(const NoNewDescriptors&) = delete;
  NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;

 private:
  rlimit saved_{};
};

// Remembers every position it is given.
class RecordingBar : public TextProgressBar {
 public:
  std::vector<std::uint32_t> Positions() {
    std::lock_guard guard(lock_);
    return positions_;
  }
  void Clear() {
    std::lock_guard guard(lock_);
    positions_.clear();
  }
  std::uint32_t SetPos(std::uint32_t pos) override {
    {
      std::lock_guard guard(lock_);
      positions_.push_back(pos);
    }
    return TextProgressBar::SetPos(pos);
  }

 private:
  std::mutex lock_;
  std::vector<std::uint32_t> positions_;
};

int OpenDescriptors() { return qvt::test::OpenDescriptorCount(); }
int Threads() { return qvt::test::ThreadCount(); }

// Short enough for tests; the request word's time still lets a busy machine through.
DemoTiming ShortTiming() {
  DemoTiming t;
  t.watch = 40ms;
  t.usagePause = 10ms;
  t.requestWord = 300ms;
  return t;
}

std::vector<std::string> TcpArgs(std::uint16_t a, std::uint16_t b, std::uint32_t block = 8192,
                                 bool oneThread = false) {
  return {"cpa_s", std::to_string(a),    std::to_string(b), "TCP", std::to_string(block),
          "32768", oneThread ? "1" : "0"};
}

// A null-terminated vector over args, which must outlive it.
std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// An engine's console as the test reads it: a pipe of the test's own.
class ConsoleReader {
 public:
  explicit ConsoleReader(DemoConsole& console) : console_(console) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    lines_ = qvt::test::LineReader(read_.get());
    console.UseOutput(write_.get());
  }
  ~ConsoleReader() { console_.UseOutput(-1); }
  ConsoleReader(const ConsoleReader&) = delete;
  ConsoleReader& operator=(const ConsoleReader&) = delete;

  // The next line, or "" when none comes within the time.
  std::string Next(int timeoutMs = 5000) { return lines_.Next(timeoutMs); }
  // The next n lines, sorted: lines of two ports' threads come in either order.
  std::vector<std::string> NextSorted(int n) {
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i) lines.push_back(Next());
    std::sort(lines.begin(), lines.end());
    return lines;
  }

 private:
  DemoConsole& console_;
  qvt::UniqueFd read_, write_;
  qvt::test::LineReader lines_{-1};
};

// A product directory, a shared block of the test's own, the display's bars and two
// free ports; the engine is the test's to choose.
class EngineHost : public ::testing::Test {
 protected:
  EngineHost()
      : name_("qvt-engine-test-" + std::to_string(getpid())),
        ini_("QVT_INI", dir_ / "qvt.ini"),
        cvName_("QVT_CV_NAME", name_),
        state_("XDG_STATE_HOME", dir_ / "state") {
    mkdir((dir_ / "logs").c_str(), 0700);
    mkdir((dir_ / "config").c_str(), 0700);
    WriteFile(dir_ / "qvt.ini", "[NET]\nPath=" + dir_.path() + "\nMINBUILD=16\nCOMPACTABUILD=16\n");
    if (getcwd(cwd_, sizeof cwd_) == nullptr) cwd_[0] = '\0';
    DemoDisplay::Get().UseBars(&compactaBar_, &otherBar_);
    DemoDisplay::Get().SetVisible(true);
    tcpA_ = FreePort();
    tcpB_ = FreePort();
  }
  // REQUIRES: the test's engines have stopped.
  ~EngineHost() override {
    DemoDisplay::Get().UseBars(nullptr, nullptr);
    DemoDisplay::Get().SetVisible(false);
    qvt::UnmapCommonVector();
    unlink(qvt::SharedPath(name_).c_str());
    unlink(qvt::SharedPath("cpa_s " + name_).c_str());
    if (cwd_[0] != '\0' && chdir(cwd_) != 0) std::abort();
  }

  std::string Log() { return ReadFile(dir_ / "logs/qvt.log"); }

  static void Start(DemoEngine& engine, std::vector<std::string> args) {
    std::vector<char*> argv = Argv(args);
    ASSERT_TRUE(engine.Start(argv.data()));
  }
  // Started once both ports (one with oneThread) have answered a compat check.
  void StartTcp(DemoEngine& engine, std::uint32_t block = 8192, bool oneThread = false) {
    Start(engine, TcpArgs(tcpA_, tcpB_, block, oneThread));
    ASSERT_TRUE(Eventually([&] { return TcpExchange(tcpA_, 1) == 1u; }));
    if (!oneThread) {
      ASSERT_TRUE(Eventually([&] { return TcpExchange(tcpB_, 1) == 1u; }));
    }
  }

  TempDir dir_;
  std::string name_;
  ScopedEnv ini_, cvName_, state_;
  char cwd_[4096];
  RecordingBar compactaBar_, otherBar_;
  std::uint16_t tcpA_ = 0, tcpB_ = 0, udpA_ = 0, udpB_ = 0;
};

// An engine object of the test's own.
class EngineTest : public EngineHost {
 protected:
  explicit EngineTest(const DemoTiming& timing = ShortTiming(), DemoResolver::LookupFn lookup = {})
      : engine_(timing, std::move(lookup)) {}
  ~EngineTest() override { engine_.Stop(); }

  void Start(std::vector<std::string> args) { EngineHost::Start(engine_, std::move(args)); }
  void StartTcp(std::uint32_t block = 8192, bool oneThread = false) {
    EngineHost::StartTcp(engine_, block, oneThread);
  }
  void StartUdp() {
    udpA_ = FreePort();
    udpB_ = FreePort();
    Start({"cpa_s", std::to_string(udpA_), std::to_string(udpB_), "UDP", "8192", "32768"});
    for (std::uint16_t port : {udpA_, udpB_}) {
      ASSERT_TRUE(Eventually([&] {
        Udp u(port);
        return u.SendWord(1) && u.Receive(100) == Udp::Net(1);
      }));
    }
  }

  DemoEngine engine_;
};

// The engine's two ways of receiving TCP data: splice() to /dev/null, and recv()
// into the buffer (the setting off, or a socket that refuses splice()). What a client
// and the display see must not tell them apart.
class EnginePathTest : public EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  EnginePathTest() { engine_.settings().zeroCopy = GetParam(); }
};

std::string PathName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Splice" : "Recv";
}

// The process's engine, with short timing for the test's life.
class ScopedProcessTiming {
 public:
  explicit ScopedProcessTiming(const DemoTiming& timing = ShortTiming()) {
    DemoProcessEngine().SetTiming(timing);
  }
  ~ScopedProcessTiming() {
    DemoStopEngine();
    DemoProcessEngine().SetTiming(DemoTiming{});
  }
};

TEST_F(EngineTest, CompatWords) {
  StartTcp();
  struct Case {
    std::int32_t word;
    bool complains;
  };
  const Case cases[] = {{1, false}, {0, true}, {9, true}, {-5, true}, {INT32_MIN, true}};
  for (const Case& c : cases) {
    const int before = Count(Log(), "Incompatible client and server demo programs!");
    EXPECT_EQ(TcpExchange(tcpA_, c.word), 1u) << c.word;
    EXPECT_EQ(DemoDisplay::Get().Text(NumberOfBytesField), "0");
    EXPECT_EQ(Count(Log(), "Incompatible client and server demo programs!") - before,
              c.complains ? 1 : 0)
        << c.word;
  }
  // Once replied, the thread goes back to listening.
  EXPECT_TRUE(Eventually([&] {
    return DemoDisplay::Get().Text(CompactaStatus) ==
           "Listening for incoming connection on port " + std::to_string(tcpA_) + " ...\n";
  }));
}

TEST_P(EnginePathTest, TransfersAndProgress) {
  StartTcp();
  EXPECT_EQ(TcpExchange(tcpA_, 10, 10), 10u);
  compactaBar_.Clear();
  EXPECT_EQ(TcpExchange(tcpA_, 20000, 20000), 20000u);
  EXPECT_EQ(compactaBar_.Positions(), (std::vector<std::uint32_t>{0, 41, 82, 100}));
  EXPECT_EQ(DemoDisplay::Get().Text(NumberOfBytesField), "20000");
  EXPECT_TRUE(Eventually([] { return DemoDisplay::Get().Text(StatusLine) == "Waiting...\n"; }));
  // The other port moves its own bar.
  otherBar_.Clear();
  EXPECT_EQ(TcpExchange(tcpB_, 1000000, 1000000), 1000000u);
  EXPECT_EQ(otherBar_.Positions().back(), 100u);
  EXPECT_EQ(engine_.listener(1).remaining, 0u);
}

TEST_F(EngineTest, HiddenDisplayKeepsItsTextsButMovesItsBars) {
  StartTcp();
  DemoDisplay::Get().SetText(StatusLine, "before");
  DemoDisplay::Get().SetVisible(false);
  compactaBar_.Clear();
  EXPECT_EQ(TcpExchange(tcpA_, 100, 100), 100u);
  EXPECT_EQ(DemoDisplay::Get().Text(StatusLine), "before");
  EXPECT_EQ(compactaBar_.Positions().back(), 100u);
}

TEST_F(EngineTest, RequestWordMustBeWhole) {
  StartTcp();
  // Closed after two bytes, then silent after three: neither ends the port's thread.
  int fd = Connect(tcpA_);
  ASSERT_TRUE(SendAll(fd, "\0\0", 2));
  close(fd);
  fd = Connect(tcpA_);
  ASSERT_TRUE(SendAll(fd, "\0\0\0", 3));
  EXPECT_EQ(ReadReply(fd, 2000), std::nullopt);  // dropped after its time
  close(fd);
  EXPECT_EQ(TcpExchange(tcpA_, 50, 50), 50u);
  EXPECT_EQ(Count(Log(), "QVT_E_0003"), 0);
}

TEST_F(EngineTest, SecondClientWaitsForTheFirst) {
  StartTcp();
  int first = Connect(tcpA_);
  ASSERT_TRUE(SendWord(first, 1000));
  ASSERT_TRUE(SendData(first, 500));
  int second = Connect(tcpA_);  // into the backlog
  ASSERT_GE(second, 0);
  ASSERT_TRUE(SendWord(second, 1));
  EXPECT_EQ(ReadReply(second, 300), std::nullopt);
  ASSERT_TRUE(SendData(first, 500));
  EXPECT_EQ(ReadReply(first), 1000u);
  EXPECT_EQ(ReadReply(second), 1u);
  close(first);
  close(second);
}

// A client that breaks off, or was never one, ends its own exchange only: its port
// serves the next client at once, and the other port's transfer goes on.
TEST_P(EnginePathTest, ABrokenClientLeavesBothPortsServing) {
  struct Case {
    const char* what;
    bool tcp;
    std::function<void(std::uint16_t port)> breakOff;
    const char* reported;  // in the log afterwards; null: no socket error at all
  };
  const Case cases[] = {
      {"closed in the middle of the data", true,
       [](std::uint16_t port) {
         int fd = Connect(port);
         SendWord(fd, 10000000);
         SendData(fd, 100000);
         close(fd);
       },
       "'recv' function (0)."},
      {"reset in the middle of the data", true,
       [](std::uint16_t port) {
         int fd = Connect(port);
         SendWord(fd, 10000000);
         SendData(fd, 100000);
         Reset(fd);
       },
       "'recv' function"},
      {"an HTTP request", true,
       [](std::uint16_t port) {
         int fd = Connect(port);
         const std::string request = "GET / HTTP/1.1\r\nHost: localhost:8000\r\n\r\n";
         SendAll(fd, request.data(), request.size());
         close(fd);
       },
       nullptr},
      {"an HTTP request that waits for an answer", true,
       [](std::uint16_t port) {
         int fd = Connect(port);
         const std::string request = "POST /upload HTTP/1.1\r\nContent-Length: 9\r\n\r\n";
         SendAll(fd, request.data(), request.size());
         // The port does not wait for more: it closes the connection.
         EXPECT_EQ(ReadReply(fd), std::nullopt);
         close(fd);
       },
       nullptr},
      {"an empty datagram in the middle of the data", false,
       [](std::uint16_t port) {
         Udp client(port);
         client.SendWord(100000);
         client.Send(std::string(1000, 'u').data(), 1000);
         client.Receive();  // acknowledged
         client.Send("", 0);
       },
       "'recvfrom' function (0)."},
      {"a request datagram of the wrong size", false,
       [](std::uint16_t port) {
         Udp client(port);
         client.Send("G", 1);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.tcp) {
      StartTcp();
    } else {
      StartUdp();
    }
    const std::uint16_t broken = c.tcp ? tcpA_ : udpA_, other = c.tcp ? tcpB_ : udpB_;
    const int binds = Count(Log(), "Binding to port");
    const std::string reported = std::string("QVT_E_0003 A socket error occurred with the ") +
                                 (c.reported != nullptr ? c.reported : "");
    const int reportedBefore = Count(Log(), reported);
    // A transfer under way on the other port.
    int moving = -1;
    std::unique_ptr<Udp> movingUdp;
    if (c.tcp) {
      moving = Connect(other);
      ASSERT_TRUE(SendWord(moving, 2000));
      ASSERT_TRUE(SendData(moving, 1000));
    } else {
      movingUdp = std::make_unique<Udp>(other);
      ASSERT_TRUE(movingUdp->SendWord(2000));
      ASSERT_TRUE(movingUdp->Send(std::string(1000, 'm').data(), 1000));
      ASSERT_EQ(movingUdp->Receive(), kAck);
    }

    c.breakOff(broken);
    // At the first try: the port was not closed for a while.
    if (c.tcp) {
      EXPECT_EQ(TcpExchange(broken, 1), 1u);
      EXPECT_EQ(TcpExchange(broken, 100, 100), 100u);
      ASSERT_TRUE(SendData(moving, 1000));
      EXPECT_EQ(ReadReply(moving), 2000u);
      close(moving);
    } else {
      EXPECT_TRUE(UdpCompat(broken));
      ASSERT_TRUE(movingUdp->Send(std::string(1000, 'm').data(), 1000));
      EXPECT_EQ(movingUdp->Receive(), kAck);
      EXPECT_EQ(movingUdp->Receive(), Udp::Net(2000));
    }
    EXPECT_EQ(Count(Log(), "Binding to port"), binds);  // neither port's thread restarted
    // Reported as before, once.
    EXPECT_EQ(Count(Log(), reported) - reportedBefore, c.reported != nullptr ? 1 : 0);
    engine_.Stop();
  }
}

TEST_P(EnginePathTest, OneStalledPortRestartsBothAndCutsTheOther) {
  ConsoleReader console(engine_.console());
  StartTcp();
  const std::string served =
      "serving TCP " + std::to_string(tcpA_) + " (Compacta) and " + std::to_string(tcpB_);
  ASSERT_EQ(console.Next(), served);
  int stalled = Connect(tcpA_);
  ASSERT_TRUE(SendWord(stalled, 100000));
  ASSERT_TRUE(SendData(stalled, 1000));
  int moving = Connect(tcpB_);
  ASSERT_TRUE(SendWord(moving, 1000000));
  ASSERT_TRUE(SendData(moving, 1000));
  // Keep the other transfer moving; the restart cuts it off all the same.
  bool cut = false;
  for (int i = 0; i < 300 && !cut; ++i) {
    cut = !SendData(moving, 100);
    pollfd p{moving, POLLIN, 0};
    if (poll(&p, 1, 5) == 1) cut = true;  // closed by the server
  }
  EXPECT_TRUE(cut);
  close(stalled);
  close(moving);
  EXPECT_TRUE(Eventually([&] { return TcpExchange(tcpB_, 10, 10) == 10u; }));
  EXPECT_TRUE(Eventually([&] { return TcpExchange(tcpA_, 10, 10) == 10u; }));
  EXPECT_EQ(console.Next(), "port " + std::to_string(tcpA_) +
                                ": the transfer stopped moving; restarting both ports");
  EXPECT_EQ(console.Next(), served);
}

TEST_F(EngineTest, IdlePortsNeverRestart) {
  StartTcp();
  const int before = OpenDescriptors();
  int fd = Connect(tcpA_);  // a connection that stays open across many checks
  ASSERT_TRUE(SendWord(fd, 1));
  EXPECT_EQ(ReadReply(fd), 1u);
  ASSERT_TRUE(engine_.AwaitWatchChecks(20, 10s));
  close(fd);
  EXPECT_EQ(Count(Log(), "Binding to port"), 2);
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= before; }));
}

// A sender far slower than a block per check still moves its transfer at every
// check, and is never cut off as stalled.
TEST_P(EnginePathTest, AMovingTransferNeverCountsAsStalled) {
  DemoTiming timing = ShortTiming();
  timing.watch = 100ms;
  engine_.SetTiming(timing);
  StartTcp(65536, true);  // one port: five checks without progress would restart it
  int fd = Connect(tcpA_);
  ASSERT_TRUE(SendWord(fd, 4000));  // less than a block
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(engine_.AwaitWatchChecks(1, 5s)) << i;
    ASSERT_TRUE(SendData(fd, 100)) << i;
  }
  ASSERT_TRUE(SendData(fd, 2500));
  EXPECT_EQ(ReadReply(fd), 4000u);
  close(fd);
  EXPECT_EQ(Count(Log(), "Binding to port"), 1);
}

TEST_F(EngineTest, OneThreadServesTheCompactaPortOnly) {
  StartTcp(8192, true);
  EXPECT_EQ(TcpExchange(tcpA_, 1), 1u);
  ASSERT_TRUE(engine_.AwaitWatchChecks(2, 5s));  // past starting its threads
  EXPECT_EQ(Connect(tcpB_), -1);
}

TEST_F(EngineTest, UdpExchanges) {
  StartUdp();
  Udp client(udpA_);
  // 100 announced, one datagram of 1000: one acknowledgment, and the reply.
  ASSERT_TRUE(client.SendWord(100));
  std::string big(1000, 'u');
  ASSERT_TRUE(client.Send(big.data(), big.size()));
  EXPECT_EQ(client.Receive(), kAck);
  EXPECT_EQ(client.Receive(), Udp::Net(100));
  EXPECT_EQ(client.Receive(200), std::nullopt);

  // A transfer in several datagrams: one acknowledgment each.
  compactaBar_.Clear();
  ASSERT_TRUE(client.SendWord(300));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Send(big.data(), 100));
    EXPECT_EQ(client.Receive(), kAck);
  }
  EXPECT_EQ(client.Receive(), Udp::Net(300));
  EXPECT_EQ(compactaBar_.Positions(), (std::vector<std::uint32_t>{0, 34, 67, 100}));
  // The sender's name, as this host's resolver gives it, when it gives one.
  sockaddr_in loopback = Loopback(0);
  char name[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&loopback), sizeof loopback, name, sizeof name,
                  nullptr, 0, NI_NAMEREQD) == 0) {
    EXPECT_TRUE(Eventually([&] {
      return DemoDisplay::Get().Text(RemoteHostField) == std::string(name).substr(0, 79);
    }));
  }
}

// A UDP socket connected to the server takes only datagrams from the address it sent
// to. The server, bound to every address, answers from the address each datagram came
// to: a client that sent to another address of the host (127.0.0.2) hears it, and so
// does a client that sends from another address (127.0.0.3), with acknowledgments
// and replies alike.
TEST_F(EngineTest, UdpAnswersComeFromTheAddressSentTo) {
  StartUdp();
  struct Case {
    const char* from;  // nullptr: any
    const char* to;
  };
  for (const Case& c : {Case{nullptr, "127.0.0.2"}, Case{"127.0.0.3", "127.0.0.1"},
                        Case{"127.0.0.3", "127.0.0.2"}}) {
    SCOPED_TRACE(std::string(c.from != nullptr ? c.from : "any") + " to " + c.to);
    qvt::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (c.from != nullptr) {
      inet_pton(AF_INET, c.from, &addr.sin_addr);
      ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    inet_pton(AF_INET, c.to, &addr.sin_addr);
    addr.sin_port = htons(udpA_);
    ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto receive = [&]() -> std::optional<std::string> {
      pollfd p{fd.get(), POLLIN, 0};
      if (poll(&p, 1, 2000) != 1) return std::nullopt;
      char buf[16];
      const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
      if (n < 0) return std::nullopt;
      return std::string(buf, static_cast<std::size_t>(n));
    };
    const std::string compat = Udp::Net(1);
    ASSERT_EQ(send(fd.get(), compat.data(), 4, 0), 4);
    EXPECT_EQ(receive(), Udp::Net(1));
    const std::string word = Udp::Net(2000);
    ASSERT_EQ(send(fd.get(), word.data(), 4, 0), 4);
    const std::string data(1000, 'p');
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(send(fd.get(), data.data(), data.size(), 0), 1000);
      EXPECT_EQ(receive(), kAck);
    }
    EXPECT_EQ(receive(), Udp::Net(2000));
  }
  EXPECT_EQ(Count(Log(), "QVT_E_0003"), 0);
}

// A request is a datagram of 4 bytes; any other is passed over, the first of a run
// traced, and the port goes on serving.
TEST_F(EngineTest, RequestDatagramsOfTheWrongSizeArePassedOver) {
  StartUdp();
  const int binds = Count(Log(), "Binding to port");
  const std::string traced = "bytes on port " + std::to_string(udpA_) + " ignored";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    Udp client(udpA_);
    for (std::size_t size : {1u, 3u, 5u, 0u, 100u, 65507u}) {
      ASSERT_TRUE(client.Send(std::string(size, 'x').data(), size)) << size;
    }
    // The next request is served as if nothing had come before it.
    ASSERT_TRUE(client.SendWord(300));
    ASSERT_TRUE(client.Send(std::string(300, 'd').data(), 300));
    EXPECT_EQ(client.Receive(), kAck);
    EXPECT_EQ(client.Receive(), Udp::Net(300));
    EXPECT_EQ(Count(Log(), traced), run);  // once per run of them
  }
  EXPECT_TRUE(UdpCompat(udpA_));
  EXPECT_EQ(Count(Log(), "QVT_E_0003"), 0);
  EXPECT_EQ(Count(Log(), "Binding to port"), binds);
}

// A port's step that keeps failing (here with no descriptor left: accept(), then the
// socket() of every new start of the port's thread) is reported once, not at every
// try, until the step succeeds again.
TEST_F(EngineTest, AStepThatKeepsFailingIsReportedOnceUntilItSucceeds) {
  if (SanitizerNeedsDescriptors()) {
    GTEST_SKIP() << "the undefined behaviour sanitizer needs descriptors of its own";
  }
  StartTcp(8192, true);
  ShownMessages shown;
  const std::string accept = "'accept' function (" + std::to_string(EMFILE) + ")";
  const std::string socket = "'socket' function (" + std::to_string(EMFILE) + ")";
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    qvt::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    {
      NoNewDescriptors none;
      // A client for the accept() under way: it fails on this one, or on the next
      // when this one is taken with a descriptor that accept() had reserved already.
      sockaddr_in addr = Loopback(tcpA_);
      ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      SendWord(client.get(), 1);
      ReadReply(client.get(), 1000);
      client.reset();
      ASSERT_TRUE(engine_.AwaitWatchChecks(8, 5s));  // the port's thread started again and again
    }
    EXPECT_EQ(ShownMessages::Count(accept), round);
    EXPECT_EQ(ShownMessages::Count(socket), round);
    // Served again once there are descriptors: the next failure is news.
    EXPECT_TRUE(Eventually([&] { return TcpExchange(tcpA_, 1) == 1u; }));
  }
}

TEST_F(EngineTest, PortTakenIsReportedOnceAndServedWhenFree) {
  ConsoleReader console(engine_.console());
  // Hold the Compacta port before the engine starts.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(tcpA_);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  Start(TcpArgs(tcpA_, tcpB_));
  ASSERT_TRUE(Eventually([&] { return TcpExchange(tcpB_, 1) == 1u; }));
  ASSERT_TRUE(engine_.AwaitWatchChecks(10, 10s));
  EXPECT_EQ(Count(Log(), "'bind' function"), 1);
  EXPECT_GE(Count(Log(), "Binding to port"), 5);  // retried, at most once per check
  EXPECT_LE(Count(Log(), "Binding to port"), 14);
  // The console says it once too, and what is served meanwhile.
  EXPECT_EQ(console.NextSorted(2),
            (std::vector<std::string>{
                "port " + std::to_string(tcpA_) + " is in use; retrying every 40 ms",
                "serving TCP " + std::to_string(tcpB_)}));
  EXPECT_EQ(console.Next(100), "");
  close(holder);
  EXPECT_TRUE(Eventually([&] { return TcpExchange(tcpA_, 1) == 1u; }));
  EXPECT_EQ(console.Next(),
            "serving TCP " + std::to_string(tcpA_) + " (Compacta) and " + std::to_string(tcpB_));
}

// Lines handed to a console that nobody reads are kept while there is room, counted
// when there is none, and never waited for; the count takes their place once the
// console is read again. A reader that goes for good ends the console's output.
TEST(EngineConsole, ANobodyReadingIsCountedNotWaitedFor) {
  DemoConsole console(8);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  qvt::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  fcntl(writeEnd.get(), F_SETPIPE_SZ, 4096);  // full after a few dozen lines
  console.UseOutput(writeEnd.get());
  constexpr int kLines = 400;
  const std::string pad(100, '.');
  int kept = 0;
  for (int i = 0; i < kLines; ++i) kept += console.Post("line " + std::to_string(i) + pad) ? 1 : 0;
  EXPECT_LT(kept, kLines);

  // Read back: the kept lines in order, and counts for the rest.
  qvt::test::LineReader reader(readEnd.get());
  const std::regex note(R"(\((\d+) console lines dropped\))");
  int shown = 0, dropped = 0, last = -1;
  while (shown + dropped < kLines) {
    const std::string line = reader.Next();
    ASSERT_FALSE(line.empty()) << shown << " shown, " << dropped << " dropped";
    std::smatch m;
    if (std::regex_match(line, m, note)) {
      dropped += std::stoi(m[1]);
      continue;
    }
    ASSERT_EQ(line.substr(0, 5), "line ");
    const int i = std::stoi(line.substr(5));
    EXPECT_GT(i, last);
    last = i;
    ++shown;
  }
  EXPECT_EQ(shown, kept);
  EXPECT_EQ(dropped, kLines - kept);
  EXPECT_TRUE(console.Post("after"));
  EXPECT_EQ(reader.Next(), "after");

  readEnd.reset();
  console.Post("to nobody");
  EXPECT_TRUE(Eventually([&] { return !console.HasOutput(); }));
  EXPECT_FALSE(console.Post("still nobody"));
  console.UseOutput(-1);
}

// Once every port's thread has bound its socket or failed, the console says which ports
// are served, and says it again when a restart has served them anew.
TEST_F(EngineTest, TheConsoleSaysWhichPortsAreServed) {
  struct Case {
    const char* protocol;
    bool oneThread;
  };
  for (const Case& c : {Case{"TCP", false}, Case{"UDP", false}, Case{"TCP", true}}) {
    const std::uint16_t a = FreePort(), b = FreePort();
    const std::string served = std::string("serving ") + c.protocol + " " + std::to_string(a) +
                               " (Compacta)" + (c.oneThread ? "" : " and " + std::to_string(b));
    SCOPED_TRACE(served);
    ConsoleReader console(engine_.console());
    Start({"cpa_s", std::to_string(a), std::to_string(b), c.protocol, "8192", "32768",
           c.oneThread ? "1" : "0"});
    EXPECT_EQ(console.Next(), served);
    ASSERT_TRUE(engine_.AwaitWatchChecks(3, 5s));
    EXPECT_EQ(console.Next(100), "");  // idle ports are never said again
    engine_.Stop();
    EXPECT_EQ(console.Next(100), "");  // nor is a stop
  }
}

// One UDP transfer of size bytes in datagrams of random sizes, each acknowledged.
bool UdpTransfer(std::uint16_t port, std::uint32_t size, std::mt19937& random) {
  Udp client(port);
  if (!client.SendWord(static_cast<std::int32_t>(size))) return false;
  static const std::string data(2000, 'u');
  for (std::uint32_t left = size; left > 0;) {
    const std::uint32_t n = std::min<std::uint32_t>(left, 1 + random() % data.size());
    if (!client.Send(data.data(), n) || client.Receive() != kAck) return false;
    left -= n;
  }
  return client.Receive() == Udp::Net(size);
}

TEST_P(EnginePathTest, SoakLeavesAllPortsServingAndNoDescriptorBehind) {
  // A TCP engine and a UDP engine side by side, with clients good and bad.
  StartTcp(4096);
  udpA_ = FreePort();
  udpB_ = FreePort();
  DemoEngine udp(ShortTiming());
  EngineHost::Start(
      udp, {"cpa_s", std::to_string(udpA_), std::to_string(udpB_), "UDP", "8192", "32768"});
  for (std::uint16_t port : {udpA_, udpB_}) {
    ASSERT_TRUE(Eventually([&] { return UdpCompat(port, 100); }));
  }
  const int before = OpenDescriptors();
  const int binds = Count(Log(), "Binding to port");
  // Every port answers at the first try.
  auto allServe = [&] {
    return TcpExchange(tcpA_, 1) == 1u && TcpExchange(tcpB_, 1) == 1u && UdpCompat(udpA_) &&
           UdpCompat(udpB_);
  };
  std::mt19937 random(42);
  for (int i = 0; i < 1000; ++i) {
    bool broken = false;
    int waiting = -1;  // a client that still waits while the ports are checked
    if (random() % 3 != 0) {
      const std::uint16_t port = random() % 2 ? tcpA_ : tcpB_;
      switch (random() % 10) {
        case 0:    // dropped in the middle of the data
        case 1: {  // reset there
          const bool reset = random() % 2 != 0;
          int fd = Connect(port);
          SendWord(fd, 5000);
          SendData(fd, random() % 4000);
          reset ? Reset(fd) : static_cast<void>(close(fd));
          broken = true;
          break;
        }
        case 2: {  // a stray web request, which may wait for an answer
          int fd = Connect(port);
          const std::string request = "GET /index.html HTTP/1.1\r\nHost: demo\r\n\r\n";
          SendAll(fd, request.data(), request.size());
          if (random() % 2 != 0) {
            waiting = fd;
          } else {
            close(fd);
          }
          broken = true;
          break;
        }
        case 3: {  // a part of a request word
          int fd = Connect(port);
          SendAll(fd, "\0", 1);
          close(fd);
          break;
        }
        case 4:
          EXPECT_EQ(TcpExchange(port, 1), 1u) << i;
          break;
        default: {
          const std::int32_t size = 10 + static_cast<std::int32_t>(random() % 30000);
          EXPECT_EQ(TcpExchange(port, size, static_cast<std::size_t>(size)),
                    static_cast<std::uint32_t>(size))
              << i;
        }
      }
    } else {
      const std::uint16_t port = random() % 2 ? udpA_ : udpB_;
      switch (random() % 6) {
        case 0: {  // datagrams that are no request
          Udp client(port);
          for (int n = 1 + random() % 3; n > 0; --n) {
            std::size_t size = random() % 200;
            if (size == 4) size = 0;
            client.Send(std::string(size, 'g').data(), size);
          }
          broken = true;
          break;
        }
        case 1: {  // an empty datagram in the middle of the data
          Udp client(port);
          client.SendWord(5000);
          client.Send(std::string(100, 'u').data(), 100);
          client.Receive();
          client.Send("", 0);
          broken = true;
          break;
        }
        case 2:
          EXPECT_TRUE(UdpCompat(port)) << i;
          break;
        default:
          EXPECT_TRUE(UdpTransfer(port, 10 + random() % 8000, random)) << i;
      }
    }
    if (broken || i % 100 == 0) {
      ASSERT_TRUE(allServe()) << i;
    }
    if (waiting >= 0) close(waiting);
  }
  EXPECT_EQ(TcpExchange(tcpA_, 100, 100), 100u);
  EXPECT_EQ(TcpExchange(tcpB_, 100, 100), 100u);
  EXPECT_EQ(Count(Log(), "Binding to port"), binds);  // no port's thread had to start again
  udp.Stop();
  // Name lookups still under way may hold a descriptor for a moment; the UDP engine
  // has given back what it held.
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= before - 2; }))
      << OpenDescriptors() << " " << before;
}

// A receive thread on the zero-copy path holds a pipe of its own, and only then.
TEST_P(EnginePathTest, ThePipeIsTheThreadsAndGoesWithIt) {
  const int pipesBefore = qvt::test::OpenPipeCount();
  StartTcp(65536, true);
  EXPECT_EQ(TcpExchange(tcpA_, 3000000, 3000000), 3000000u);
  EXPECT_EQ(qvt::test::OpenPipeCount() - pipesBefore, GetParam() ? 2 : 0);
  engine_.Stop();
  EXPECT_EQ(qvt::test::OpenPipeCount(), pipesBefore);
}

// Many exchanges, whole and broken off, leave no descriptor behind.
TEST_P(EnginePathTest, AThousandExchangesLeaveNoDescriptorBehind) {
  StartTcp(8192, true);
  ASSERT_EQ(TcpExchange(tcpA_, 100, 100), 100u);
  const int before = OpenDescriptors();
  for (int i = 0; i < 1000; ++i) {
    if (i % 10 == 9) {
      int fd = Connect(tcpA_);
      SendWord(fd, 100000);
      SendData(fd, 5000);
      close(fd);
      continue;
    }
    ASSERT_EQ(TcpExchange(tcpA_, 20000 + i, 20000 + i), 20000u + i) << i;
  }
  EXPECT_TRUE(Eventually([&] { return TcpExchange(tcpA_, 10, 10) == 10u; }));
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= before; }));
}

INSTANTIATE_TEST_SUITE_P(Engine, EnginePathTest, ::testing::Bool(), PathName);

TEST(EngineArguments, UsageFailures) {
  ScopedProcessTiming timing;
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"cpa_s", "8000"}},
      {{"cpa_s", "8000", "8001", "TCP", "8192"}},
      {{"cpa_s", "65536", "8001", "TCP", "8192", "32768"}},
      {{"cpa_s", "8000", "0", "TCP", "8192", "32768"}},
      {{"cpa_s", "8000", "8001", "TCP", "15", "32768"}},
      {{"cpa_s", "8000", "8001", "UDP", "8192", "15"}},
  };
  TempDir dir;
  mkdir((dir / "logs").c_str(), 0700);
  WriteFile(dir / "qvt.ini", "[NET]\nPath=" + dir.path() + "\nMINBUILD=16\n");
  ScopedEnv ini("QVT_INI", dir / "qvt.ini");
  const std::string name = "qvt-args-test-" + std::to_string(getpid());
  ScopedEnv cvName("QVT_CV_NAME", name);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  for (const Case& c : cases) {
    std::vector<char*> argv;
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(DemoServerMain(static_cast<int>(c.args.size()), argv.data()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n\nCompacta Demo Program - Server\nSyntax:\n\ncpa_s <compacta port> <NO compacta "
              "port> <TCP|UDP> <block size> <receive buffer size>\n\n");
  }
  EXPECT_EQ(Count(ReadFile(dir / "logs/qvt.log"),
                  "QVT_E_9999 Syntax:  cpa_s <compacta port> <NO compacta port> <TCP|UDP> "
                  "<block size> <receive buffer size>\r\n"),
            static_cast<int>(std::size(cases)));
  qvt::UnmapCommonVector();
  unlink(qvt::SharedPath(name).c_str());
  unlink(qvt::SharedPath("cpa_s " + name).c_str());
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace

namespace {

TEST_F(EngineTest, CommandLineChoices) {
  struct Case {
    std::vector<std::string> args;  // after "cpa_s"; "A" and "B" stand for the test's ports
    bool tcp;
    bool otherServed;
    std::uint16_t compactaPort;  // 0: the test's port A
  };
  const Case cases[] = {
      {{"A", "B", "tcp", "8192", "32768"}, false, true, 0},
      {{"A", "B", "TCP", "8192", "-1"}, true, true, 0},
      {{"A", "B", "UDP", "15", "32768"}, false, true, 0},
      {{"A", "B", "TCP", "8192", "32768", "1"}, true, false, 0},
      {{"A", "B", "TCP", "8192", "32768", "0"}, true, true, 0},
      {{"A", "B", "TCP", "8192", "32768", "-1"}, true, true, 0},
      {{"70000", "B", "TCP", "8192", "32768"}, true, true, 4464},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"cpa_s"};
    const std::string a = std::to_string(tcpA_), b = std::to_string(tcpB_);
    for (const std::string& arg : c.args) args.push_back(arg == "A" ? a : arg == "B" ? b : arg);
    SCOPED_TRACE(args[1] + " " + args[3] + " " + args[4] + " " + args[5]);
    Start(args);
    const std::uint16_t first = c.compactaPort != 0 ? c.compactaPort : tcpA_;
    auto serves = [&](std::uint16_t port) {
      if (c.tcp) return TcpExchange(port, 1) == 1u;
      Udp u(port);
      return u.SendWord(1) && u.Receive(100) == Udp::Net(1);
    };
    EXPECT_TRUE(Eventually([&] { return serves(first); }));
    if (c.otherServed) {
      EXPECT_TRUE(Eventually([&] { return serves(tcpB_); }));
    } else {
      ASSERT_TRUE(engine_.AwaitWatchChecks(2, 5s));  // past starting its threads
      EXPECT_FALSE(serves(tcpB_));
    }
    if (!c.tcp) {
      EXPECT_EQ(engine_.settings().rcvBlockSize, 65536u);
    }
    engine_.Stop();
  }
}

TEST_F(EngineTest, WatchChecksAreCountedUntilTheEngineStops) {
  StartTcp();
  const std::uint64_t before = engine_.WatchChecks();
  ASSERT_TRUE(engine_.AwaitWatchChecks(3, 5s));
  EXPECT_GE(engine_.WatchChecks(), before + 3);
  engine_.Stop();
  const std::uint64_t stopped = engine_.WatchChecks();
  EXPECT_FALSE(engine_.AwaitWatchChecks(1, 5s));  // at once: nothing checks any more
  EXPECT_EQ(engine_.WatchChecks(), stopped);
}

// Engines of a test's own, where the test needs to choose what the engine is made with.
class EngineStop : public EngineHost {};

// Hooks are plain functions: the gate of the test under way.
std::atomic<Gate*> g_hookGate{nullptr};
void HeldHook(const DemoExchange&) {
  if (Gate* gate = g_hookGate) gate->Pass();
}

TEST_F(EngineStop, AStopWaitsForASlowReceiveThreadInsteadOfLeavingIt) {
  DemoTiming timing = ShortTiming();
  timing.stopJoin = 50ms;
  DemoEngine engine(timing);
  // What the process keeps for good (the shared block, the instance block) comes with
  // the first run; a run after that must give back all it took.
  StartTcp(engine);
  engine.Stop();
  const int threads = Threads();
  const int descriptors = OpenDescriptors();

  Gate gate;
  g_hookGate = &gate;
  engine.SetExchangeHook(HeldHook);
  StartTcp(engine);  // each port's thread now waits in the hook after its reply
  ASSERT_TRUE(gate.AwaitEntered(2));
  std::atomic<bool> stopped{false};
  int passedAtStop = -1;
  std::thread stopper([&] {
    engine.Stop();
    passedAtStop = gate.passed();
    stopped = true;
  });
  ASSERT_TRUE(Eventually([&] { return Count(Log(), "has not stopped within 50 ms") >= 1; }));
  // Still waiting a while later: the thread is not left behind.
  EXPECT_FALSE(Eventually([&] { return stopped.load(); }, 300ms));
  gate.Open();
  stopper.join();
  g_hookGate = nullptr;
  EXPECT_EQ(passedAtStop, 2);  // both threads had left the hook when the stop returned
  EXPECT_EQ(Threads(), threads);
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(EngineStop, NothingOutlivesAStopWhileANameLookupHangs) {
  DemoTiming timing = ShortTiming();
  timing.stopJoin = 50ms;  // at once: a slow stop would be traced
  auto lookups = std::make_shared<Gate>();
  DemoEngine engine(timing, [lookups](const sockaddr_in&, char*, std::size_t) {
    lookups->Pass();
    return false;
  });
  Start(engine, TcpArgs(tcpA_, tcpB_));
  ASSERT_TRUE(engine.AwaitWatchChecks(1, 5s));  // both ports open
  engine.Stop();
  const int threads = Threads();
  const int descriptors = OpenDescriptors();

  Start(engine, TcpArgs(tcpA_, tcpB_));
  int client = -1;
  ASSERT_TRUE(Eventually([&] { return (client = Connect(tcpA_)) >= 0; }));
  ASSERT_TRUE(lookups->AwaitEntered(1));
  close(client);
  engine.Stop();
  EXPECT_EQ(Count(Log(), "has not stopped within"), 0);
  // The lookup still hangs, in the resolver's own worker, which was there before.
  EXPECT_EQ(lookups->entered(), 1);
  EXPECT_EQ(Threads(), threads);
  EXPECT_EQ(OpenDescriptors(), descriptors);
  lookups->Open();
}

// The remote host field shows the peer's address at once and its name when the
// lookup answers; no exchange waits for the name, over TCP or UDP.
TEST_F(EngineStop, RemoteHostShowsTheAddressAtOnceAndTheNameWhenItComes) {
  const std::string longName(100, 'n');
  struct Case {
    const char* what;
    bool tcp;
    std::optional<std::string> name;  // what the lookup finds
    bool hangs;                       // until the exchanges are done
    std::string shown;                // in the end
  };
  const Case cases[] = {
      {"found", true, "peer.example", false, "peer.example"},
      {"cut to fit", true, longName, false, longName.substr(0, 79)},
      {"none", true, std::nullopt, false, "127.0.0.1"},
      {"late", true, "late.example", true, "late.example"},
      {"UDP, found", false, "peer.example", false, "peer.example"},
      {"UDP, none", false, std::nullopt, false, "127.0.0.1"},
      {"UDP, late", false, "late.example", true, "late.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto late = std::make_shared<Gate>();
    DemoEngine engine(ShortTiming(), [&c, late](const sockaddr_in&, char* host, std::size_t size) {
      if (c.hangs) late->Pass();
      if (!c.name) return false;
      std::snprintf(host, size, "%s", c.name->c_str());
      return true;
    });
    DemoDisplay::Get().SetText(RemoteHostField, "");
    std::function<bool()> exchange;
    if (c.tcp) {
      StartTcp(engine, 8192, true);
      exchange = [&] { return TcpExchange(tcpA_, 100, 100) == 100u; };
    } else {
      udpA_ = FreePort();
      udpB_ = FreePort();
      Start(engine,
            {"cpa_s", std::to_string(udpA_), std::to_string(udpB_), "UDP", "8192", "32768", "1"});
      ASSERT_TRUE(Eventually([&] { return UdpCompat(udpA_, 100); }));
      exchange = [&] { return UdpCompat(udpA_); };
    }
    if (c.hangs) {
      ASSERT_TRUE(late->AwaitEntered(1));
      EXPECT_EQ(DemoDisplay::Get().Text(RemoteHostField), "127.0.0.1");
      EXPECT_TRUE(exchange());  // served while the name is still being looked up
      EXPECT_TRUE(exchange());
      EXPECT_EQ(late->passed(), 0);
      late->Open();
    } else {
      EXPECT_TRUE(exchange());
    }
    EXPECT_TRUE(Eventually([&] { return DemoDisplay::Get().Text(RemoteHostField) == c.shown; }))
        << DemoDisplay::Get().Text(RemoteHostField);
    engine.Stop();
  }
}

// Both ports write the remote host field: a name that comes late never covers the
// address of a peer shown after it.
TEST_F(EngineStop, ALateNameStaysOutOfANewerPeersField) {
  auto first = std::make_shared<Gate>();
  auto secondAsked = std::make_shared<Gate>();
  DemoEngine engine(ShortTiming(),
                    [first, secondAsked](const sockaddr_in& peer, char* host, std::size_t size) {
                      if (ntohl(peer.sin_addr.s_addr) == 0x7F000001) {
                        first->Pass();
                        std::snprintf(host, size, "first.example");
                        return true;
                      }
                      secondAsked->Open();
                      secondAsked->Pass();
                      return false;
                    });
  Start(engine, TcpArgs(tcpA_, tcpB_));
  ASSERT_TRUE(Eventually([&] { return TcpExchange(tcpB_, 1) == 1u; }));  // from 127.0.0.1
  ASSERT_TRUE(first->AwaitEntered(1));
  // Another peer on the other port, while the first one's name is still on its way.
  int fd = -1;
  ASSERT_TRUE(Eventually([&] { return (fd = Connect(tcpA_, 0x7F000002)) >= 0; }));
  ASSERT_TRUE(SendWord(fd, 1));
  EXPECT_EQ(ReadReply(fd), 1u);
  close(fd);
  EXPECT_EQ(DemoDisplay::Get().Text(RemoteHostField), "127.0.0.2");
  first->Open();
  // The worker takes lookups in turn: once the second is asked, the first has answered.
  ASSERT_TRUE(secondAsked->AwaitEntered(1));
  EXPECT_EQ(DemoDisplay::Get().Text(RemoteHostField), "127.0.0.2");
  engine.Stop();
}

TEST_F(EngineStop, TheIdleLimitEndsASilentTransferButNotAWait) {
  DemoTiming timing = ShortTiming();
  timing.idle = 30ms;  // inside the stall window, so that it comes first here
  {
    DemoEngine engine(timing);
    StartTcp(engine, 8192, true);
    int fd = Connect(tcpA_);
    ASSERT_TRUE(SendWord(fd, 1000));
    ASSERT_TRUE(SendData(fd, 10));
    EXPECT_TRUE(
        Eventually([&] { return Count(Log(), "TCP receive failed on GetData -1 1000 990") == 1; }));
    EXPECT_EQ(Count(Log(), "'recv' function (" + std::to_string(ETIMEDOUT) + ")"), 1);
    close(fd);
    engine.Stop();
  }
  {
    DemoEngine engine(timing);
    udpA_ = FreePort();
    udpB_ = FreePort();
    Start(engine, {"cpa_s", std::to_string(udpA_), std::to_string(udpB_), "UDP", "8192", "32768"});
    auto serves = [&] {
      Udp u(udpA_);
      return u.SendWord(1) && u.Receive(1000) == Udp::Net(1);
    };
    ASSERT_TRUE(Eventually(serves));
    ASSERT_TRUE(engine.AwaitWatchChecks(5, 5s));  // several idle limits long
    EXPECT_TRUE(serves());
    EXPECT_EQ(Count(Log(), "'recvfrom' function"), 0);
    engine.Stop();
  }
}

// The entry points over the process's engine.
class ProcessEngineTest : public EngineHost {
 protected:
  static DemoTiming Timing() {
    DemoTiming timing = ShortTiming();
    timing.usagePause = 300ms;
    return timing;
  }
  void FillArgs() { DemoFillServerArgs(tcpA_, tcpB_, true, 8192, 32768, false); }
  // DemoServerMain with args, its standard output dropped.
  static int Main(std::vector<std::string> args) {
    std::vector<char*> argv = Argv(args);
    testing::internal::CaptureStdout();
    const int result = DemoServerMain(static_cast<int>(args.size()), argv.data());
    testing::internal::GetCapturedStdout();
    return result;
  }

  ScopedProcessTiming timing_{Timing()};
};

TEST_F(ProcessEngineTest, StartsFromACopyOfTheArgumentVector) {
  FillArgs();
  ASSERT_TRUE(DemoStartEngine(DemoServerArgs));
  // The display may fill the buffers again at once.
  DemoFillServerArgs(1, 2, false, 16, 16, true);
  EXPECT_TRUE(Eventually([&] { return TcpExchange(tcpA_, 1) == 1u; }));
  EXPECT_TRUE(Eventually([&] { return TcpExchange(tcpB_, 1) == 1u; }));
  DemoStopEngine();
  EXPECT_EQ(Connect(tcpA_), -1);
  EXPECT_EQ(Connect(tcpB_), -1);
}

TEST_F(ProcessEngineTest, UsagePauseAfterAnEngineWasStopped) {
  FillArgs();
  ASSERT_TRUE(DemoStartEngine(DemoServerArgs));
  ASSERT_TRUE(Eventually([&] { return TcpExchange(tcpA_, 1) == 1u; }));
  DemoStopEngine();
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(Main({"cpa_s", "8000"}), kDemoFailed);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, Timing().usagePause);
}

TEST_F(ProcessEngineTest, StopBeforeTheEngineThreadBeginsStillStopsIt) {
  FillArgs();
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(DemoStartEngine(DemoServerArgs));
    // Mostly before the engine's thread has begun; no other stop follows it.
    DemoProcessEngine().RequestStop();
    EXPECT_TRUE(Eventually([] { return !DemoProcessEngine().Serving(); }, 2s)) << round;
    DemoStopEngine();  // joins it, and ends an engine whose stop was lost
    EXPECT_EQ(Connect(tcpA_), -1) << round;
  }
}

TEST_F(ProcessEngineTest, HelpReturnsInsteadOfEndingTheProcess) {
  const char* const asks[] = {"/?", "/h", "/HELP", "/Help"};
  int shown = 0;
  for (const char* ask : asks) {
    EXPECT_EQ(Main({"cpa_s", std::to_string(tcpA_), ask}), kDemoHelpShown) << ask;
    EXPECT_EQ(Count(Log(), "cpa_s - Demo Program Server Command Summary"), ++shown) << ask;
  }
  EXPECT_EQ(Connect(tcpA_), -1);
}

// The console program itself.
class CpaSTest : public ::testing::Test {
 protected:
  CpaSTest() : name_("qvt-cpas-test-" + std::to_string(getpid())) {
    mkdir((dir_ / "logs").c_str(), 0700);
    WriteFile(dir_ / "qvt.ini", "[NET]\nPath=" + dir_.path() + "\nMINBUILD=16\n");
  }
  ~CpaSTest() override {
    unlink(qvt::SharedPath(name_).c_str());
    unlink(qvt::SharedPath("cpa_s " + name_).c_str());
  }
  // The settings of the test's installation, without a display server: what the
  // product shows the user goes to the terminal, not into message boxes.
  std::vector<std::string> Env(const std::string& ini = "qvt.ini") const {
    return {"QVT_INI=" + (dir_ / ini), "QVT_CV_NAME=" + name_, "XDG_STATE_HOME=" + (dir_ / "state"),
            "DISPLAY=", "WAYLAND_DISPLAY="};
  }
  std::unique_ptr<qvt::test::Child> Run(std::vector<std::string> args,
                                        const std::string& ini = "qvt.ini") {
    args.insert(args.begin(), CPA_S_PATH);
    return std::make_unique<qvt::test::Child>(args, Env(ini));
  }
  TempDir dir_;
  std::string name_;
};

TEST_F(CpaSTest, HelpShowsTheSummaryAndEnds) {
  auto child = Run({"8000", "/HELP"});
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_NE(ReadFile(dir_ / "logs/qvt.log").find("INFO: compat,"), std::string::npos);
  EXPECT_NE(ReadFile(dir_ / "logs/qvt.log").find("cpa_s - Demo Program Server Command Summary\n"),
            std::string::npos);
}

const std::vector<std::string> kSummary = {
    "cpa_s - Demo Program Server Command Summary", "Run the server side of Compacta demo.",
    "cpa_s\tCompactaPort NoCompactaPort Protocol RcvBlockSize SORcvBufferSize OneThread"};

// Help is printed on standard output in every form, and needs no installation.
TEST_F(CpaSTest, HelpIsPrintedWithoutAnInstallation) {
  for (const char* form : {"--help", "/h", "/?", "/help", "/HELP"}) {
    auto child = Run({form}, "none.ini");
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < kSummary.size(); ++i) lines.push_back(child->ReadLine());
    EXPECT_EQ(lines, kSummary) << form;
    EXPECT_EQ(child->ReadLine(1000), "") << form;
    EXPECT_EQ(child->Wait(), 0) << form;
  }
  // Shown and logged as the product shows it, in the log of a user without a product.
  EXPECT_EQ(Count(ReadFile(dir_ / "state/qvt/qvt.log"), "Demo Program Server Command Summary"), 5);
}

// At a terminal without a display server the summary comes once: the message program,
// which would print it there again, is left to message boxes.
TEST_F(CpaSTest, HelpAtATerminalIsPrintedOnce) {
  const qvt::test::TerminalRun run = qvt::test::RunAtTerminal({CPA_S_PATH, "--help"}, Env());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, kSummary[0] + "\r\n" + kSummary[1] + "\r\n" + kSummary[2] + "\r\n");
  EXPECT_NE(ReadFile(dir_ / "logs/qvt.log").find("cpa_s - Demo Program Server Command Summary\n"),
            std::string::npos);
}

// The display program's help at a terminal without a display server: its summary once,
// not again through the message program.
TEST_F(CpaSTest, TheDisplaysHelpAtATerminalIsPrintedOnce) {
  WriteFile(dir_ / "display.ini", "[NET]\nPath=" + dir_.path() + "\nMINBUILD=16\nCOMPACTABUILD=16\n");
  const qvt::test::TerminalRun run =
      qvt::test::RunAtTerminal({CPA_S_DISPLAY_PATH, "/h"}, Env("display.ini"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Count(run.output, kSummary[0]), 1) << run.output;
}

TEST_F(CpaSTest, AProductThatCannotStartEndsWithStatusOne) {
  // A shared block open to others is refused.
  mkdir(qvt::RuntimeDirectory().c_str(), 0700);
  WriteFile(qvt::SharedPath(name_), "", 0644);
  auto child = Run({"8000", "/HELP"});
  EXPECT_EQ(child->Wait(), 1);
  EXPECT_EQ(ReadFile(dir_ / "logs/qvt.log").find("Command Summary"), std::string::npos);
}

TEST_F(CpaSTest, PromptsAndOneLinePerExchange) {
  const std::uint16_t a = FreePort(), b = FreePort();
  auto child = Run({});
  // A block size below 16 takes the default.
  ASSERT_TRUE(child->Write(std::to_string(a) + "\n" + std::to_string(b) + "\ntcp\n15\n\n"));
  // The prompts have no line ends: the line that says the ports are served follows them.
  const std::string prompts =
      "Enter Compacta port number [default 8000]: Enter NO Compacta port number [default 8001]: "
      "TCP or UDP [default TCP]: Enter Receive Block Size [default 8192]: Enter SetSockOpt "
      "Buffer Size [default 32768]: ";
  EXPECT_EQ(child->ReadLine(),
            prompts + "serving TCP " + std::to_string(a) + " (Compacta) and " + std::to_string(b));
  ASSERT_EQ(TcpExchange(a, 20000, 20000), 20000u);
  ASSERT_EQ(TcpExchange(b, 1), 1u);
  // Each port's thread hands its line over after its reply, so the two may come in
  // either order.
  std::vector<std::string> lines = {child->ReadLine(), child->ReadLine()};
  if (lines[1].rfind("port " + std::to_string(a) + " ", 0) == 0) std::swap(lines[0], lines[1]);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("port " + std::to_string(a) +
                           R"( \(Compacta\) TCP: 20000 bytes in [0-9.]+ s, [0-9.]+ MB/s)")))
      << lines[0];
  EXPECT_EQ(lines[1],
            "port " + std::to_string(b) + " (no Compacta) TCP: compat check, client version 1");
}

// Ctrl-C, a polite kill or a hang-up end the console engine as its own end does: the
// ports are closed, the shared blocks' names go with it, and the status says which
// signal it was.
TEST_F(CpaSTest, ASignalStopsItCleanly) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    const std::uint16_t a = FreePort(), b = FreePort();
    auto child = Run({std::to_string(a), std::to_string(b), "TCP", "8192", "32768"});
    ASSERT_EQ(child->ReadLine(10000),
              "serving TCP " + std::to_string(a) + " (Compacta) and " + std::to_string(b));
    ASSERT_EQ(TcpExchange(a, 20000, 20000), 20000u);
    child->Kill(signal);
    EXPECT_EQ(child->Wait(10000), 128 + signal);
    EXPECT_FALSE(qvt::test::Listens(a));
    EXPECT_FALSE(std::filesystem::exists(qvt::SharedPath(name_)));
    EXPECT_FALSE(std::filesystem::exists(qvt::SharedPath("cpa_s " + name_)));
  }
}

// A port held by another program is said plainly, with what happens next, and the
// ports are said again once both are served.
TEST_F(CpaSTest, ATakenPortIsSaidAndRetried) {
  const std::uint16_t a = FreePort(), b = FreePort();
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(a);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  auto child = Run({std::to_string(a), std::to_string(b), "TCP", "8192", "32768"});
  std::vector<std::string> first = {child->ReadLine(), child->ReadLine()};
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{
                       "port " + std::to_string(a) + " is in use; retrying every 3 s",
                       "serving TCP " + std::to_string(b)}));
  close(holder);
  EXPECT_EQ(child->ReadLine(10000),
            "serving TCP " + std::to_string(a) + " (Compacta) and " + std::to_string(b));
  EXPECT_EQ(TcpExchange(a, 1), 1u);
}

// A console that nobody reads loses lines, and says how many once it is read, but
// never holds up a port.
TEST_F(CpaSTest, AConsoleNobodyReadsNeverHoldsUpThePorts) {
  const std::uint16_t a = FreePort(), b = FreePort();
  auto child = Run({std::to_string(a), std::to_string(b), "TCP", "8192", "32768"});
  fcntl(child->output(), F_SETPIPE_SZ, 4096);  // full after a few dozen lines
  ASSERT_EQ(child->ReadLine(),
            "serving TCP " + std::to_string(a) + " (Compacta) and " + std::to_string(b));
  constexpr int kExchanges = 2000;
  for (int i = 0; i < kExchanges; ++i) {
    ASSERT_EQ(TcpExchange(i % 2 == 0 ? a : b, 1), 1u) << i;
  }
  const std::regex note(R"(\((\d+) console lines dropped\))");
  int printed = 0, dropped = 0;
  while (printed + dropped < kExchanges) {
    const std::string line = child->ReadLine();
    ASSERT_FALSE(line.empty()) << printed << " printed, " << dropped << " dropped";
    std::smatch m;
    if (std::regex_match(line, m, note)) {
      dropped += std::stoi(m[1]);
    } else {
      EXPECT_NE(line.find("compat check, client version 1"), std::string::npos) << line;
      ++printed;
    }
  }
  EXPECT_GT(dropped, 0);
}

}  // namespace
