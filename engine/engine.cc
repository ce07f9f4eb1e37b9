#include "engine/engine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "common/address.h"
#include "common/cv.h"
#include "common/hash.h"
#include "diag/trace.h"
#include "engine/receive.h"
#include "product/compat.h"
#include "product/syscall.h"

QVT_TRACE_MODULE("cCPA_S");

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kDefaultCompactaPort = 8000;
constexpr std::uint16_t kDefaultNoCompactaPort = 8001;
constexpr std::uint32_t kDefaultBlockSize = 8192;
constexpr std::uint32_t kUdpBlockSize = 65536;
constexpr std::uint32_t kDefaultBufferSize = 32768;
constexpr std::uint32_t kSmallest = 16;
constexpr int kStallLimit = 15000;

// The argument buffers: 11 characters and the terminator each.
char g_argName[] = "cpa_s";
char g_argBuffers[kDemoArgCount - 1][12];

// Numbers of the command line: the leading decimal integer, with optional white
// space and sign; 0 without one. Only the low 32 bits count.
std::uint32_t Number(const char* text) {
  return static_cast<std::uint32_t>(std::strtoll(text, nullptr, 10));
}

// One answer at the console; an empty line (or the end of input) reads as 0.
std::string Prompt(const char* question) {
  std::fputs(question, stdout);
  std::fflush(stdout);
  char line[256];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return std::string();
  std::string answer(line);
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  return answer;
}

struct Values {
  std::uint16_t compactaPort = kDefaultCompactaPort;
  std::uint16_t noCompactaPort = kDefaultNoCompactaPort;
  bool tcp = true;
  bool oneThread = false;
};

bool ValuesFromArguments(int argc, char** argv, DemoSettings* settings, Values* v) {
  v->compactaPort = static_cast<std::uint16_t>(Number(argv[1]));
  if (v->compactaPort == 0) return false;
  v->noCompactaPort = static_cast<std::uint16_t>(Number(argv[2]));
  if (v->noCompactaPort == 0) return false;
  v->tcp = std::strcmp(argv[3], "TCP") == 0;
  std::uint32_t block = Number(argv[4]);
  if (block < kSmallest && v->tcp) return false;
  settings->rcvBlockSize = v->tcp ? block : kUdpBlockSize;
  std::uint32_t buffer = Number(argv[5]);
  if (buffer < kSmallest) return false;
  settings->soRcvBufferSize = buffer;
  v->oneThread = argc > 6 && argv[6] != nullptr && static_cast<std::int32_t>(Number(argv[6])) > 0;
  return true;
}

void ValuesByPrompting(DemoSettings* settings, Values* v) {
  std::uint16_t port = static_cast<std::uint16_t>(
      Number(Prompt("Enter Compacta port number [default 8000]: ").c_str()));
  v->compactaPort = port != 0 ? port : kDefaultCompactaPort;
  port = static_cast<std::uint16_t>(
      Number(Prompt("Enter NO Compacta port number [default 8001]: ").c_str()));
  v->noCompactaPort = port != 0 ? port : kDefaultNoCompactaPort;
  std::string protocol = Prompt("TCP or UDP [default TCP]: ");
  v->tcp = protocol.empty() || protocol == "TCP" || protocol == "tcp";
  char question[64];
  if (v->tcp) {
    QVT_FormatStr(question, "Enter Receive Block Size [default %ld]: ", kDefaultBlockSize);
    std::uint32_t block = Number(Prompt(question).c_str());
    settings->rcvBlockSize = block < kSmallest ? kDefaultBlockSize : block;
  } else {
    settings->rcvBlockSize = kUdpBlockSize;
  }
  QVT_FormatStr(question, "Enter SetSockOpt Buffer Size [default %ld]: ", kDefaultBufferSize);
  std::uint32_t buffer = Number(Prompt(question).c_str());
  settings->soRcvBufferSize = buffer < kSmallest ? kDefaultBufferSize : buffer;
  v->oneThread = false;
}

}  // namespace

const char* const kDemoCommandSummary[] = {
    "cpa_s - Demo Program Server Command Summary\n", "Run the server side of Compacta demo.\n",
    "cpa_s\tCompactaPort NoCompactaPort Protocol RcvBlockSize SORcvBufferSize OneThread\n",
    nullptr};

DemoEngine::DemoEngine(const DemoTiming& timing, DemoResolver::LookupFn lookup)
    : resolver_(std::move(lookup)), timing_(timing) {}

DemoEngine::~DemoEngine() {
  RequestStop();
  {
    std::unique_lock lock(watchLock_);
    watchWake_.wait(lock, [this] { return serving_ == 0; });
  }
  Stop();
}

int DemoEngine::Main(int argc, char** argv) {
  {
    std::lock_guard lock(watchLock_);
    stop_ = false;
    ++serving_;
  }
  const int result = Serve(argc, argv);
  ServingEnded();
  return result;
}

bool DemoEngine::Serving() const {
  std::lock_guard lock(watchLock_);
  return serving_ > 0;
}

void DemoEngine::ServingEnded() {
  {
    std::lock_guard lock(watchLock_);
    --serving_;
  }
  watchWake_.notify_all();
}

bool DemoEngine::Start(char** argv) {
  std::lock_guard control(controlLock_);
  Halt();
  args_.clear();
  for (char** a = argv; *a != nullptr; ++a) args_.emplace_back(*a);
  {
    // Cleared here rather than by the thread, so that a Stop that comes before the
    // thread has begun is not lost.
    std::lock_guard lock(watchLock_);
    stop_ = false;
    ++serving_;
  }
  try {
    engineThread_ = std::thread([this] {
      std::vector<char*> argv;
      for (std::string& a : args_) argv.push_back(a.data());
      argv.push_back(nullptr);
      Serve(static_cast<int>(args_.size()), argv.data());
      ServingEnded();
    });
  } catch (const std::system_error&) {
    ServingEnded();
    return false;
  }
  return true;
}

void DemoEngine::RequestStop() {
  {
    std::lock_guard lock(watchLock_);
    stop_ = true;
  }
  watchWake_.notify_all();
}

void DemoEngine::Stop() {
  std::lock_guard control(controlLock_);
  Halt();
}

void DemoEngine::Halt() {
  RequestStop();
  if (engineThread_.joinable()) engineThread_.join();
  {
    // Also those of a Main on another thread (which then finds them stopped), and
    // those a Main left running when it returned early.
    std::lock_guard threads(threadsLock_);
    StopReceiveThreads();
  }
  CloseSockets();
  FreeBuffers();
}

bool DemoEngine::StopRequested() const {
  std::lock_guard lock(watchLock_);
  return stop_;
}

void DemoEngine::CloseSockets() {
  for (Port& p : ports_) p.record.CloseSockets();
}

void DemoEngine::FreeBuffers() {
  for (Port& p : ports_) p.record.FreeBuffer();
}

std::uint64_t DemoEngine::WatchChecks() const {
  std::lock_guard lock(watchLock_);
  return watchChecks_;
}

bool DemoEngine::AwaitWatchChecks(std::uint64_t n, std::chrono::milliseconds within) {
  std::unique_lock lock(watchLock_);
  const std::uint64_t target = watchChecks_ + n;
  watchWake_.wait_for(lock, within, [&] { return watchChecks_ >= target || stop_; });
  return watchChecks_ >= target;
}

void DemoEngine::CountWatchCheck() {
  {
    std::lock_guard lock(watchLock_);
    ++watchChecks_;
  }
  watchWake_.notify_all();
}

int DemoEngine::UsageFailure() {
  std::puts("\n\nCompacta Demo Program - Server");
  std::fputs(
      "Syntax:\n\ncpa_s <compacta port> <NO compacta port> <TCP|UDP> <block size> <receive "
      "buffer size>\n\n",
      stdout);
  std::fflush(stdout);
  QVT_MESSAGE(QVT_LOG_ERROR,
              "Syntax:  cpa_s <compacta port> <NO compacta port> <TCP|UDP> <block size> "
              "<receive buffer size>");
  std::unique_lock lock(watchLock_);
  watchWake_.wait_for(lock, timing_.usagePause, [this] { return stop_; });
  return kDemoFailed;
}

bool DemoEngine::StartReceiveThread(Port& port) {
  {
    std::lock_guard lock(watchLock_);
    port.ended = false;
    port.failedCall = nullptr;
  }
  port.begun = Clock::now();
  port.record.Begin();
  try {
    port.thread = std::thread([this, &port] {
      DemoReceiveThread(*this, port.record);
      port.record.End();
      {
        std::lock_guard lock(watchLock_);
        port.ended = true;
        ++threadsEnded_;
        ThreadEnded(port);
      }
      watchWake_.notify_all();
    });
  } catch (const std::system_error& e) {
    port.record.End();
    errno = e.code().value();
    return false;
  }
  return true;
}

void DemoEngine::StopReceiveThread(Port& port) {
  if (!port.thread.joinable()) return;
  port.record.Stop();
  {
    std::unique_lock lock(watchLock_);
    if (!watchWake_.wait_for(lock, timing_.stopJoin, [&] { return port.ended; })) {
      // Every call it may block in is bounded; it will end.
      QVT_TRACE(0, "Receive thread of port %d has not stopped within %d ms; waiting for it",
                port.record.port, static_cast<int>(timing_.stopJoin.count()));
    }
  }
  port.thread.join();
  port.record.remaining = 0;
  // Not running, and not ended either until it is started again: the console waits
  // for it before it says which ports are served.
  std::lock_guard lock(watchLock_);
  port.ended = false;
}

void DemoEngine::StopReceiveThreads() {
  for (Port& p : ports_) StopReceiveThread(p);
}

void DemoEngine::PortServed(DemoListener& record) {
  std::lock_guard lock(watchLock_);
  Port& port = PortOf(record);
  port.served = true;
  port.failedCall = nullptr;
  port.lastSaid.clear();  // a failure from now on is news
  SayServed();
}

void DemoEngine::PortFailed(DemoListener& record, const char* call, int error) {
  std::lock_guard lock(watchLock_);
  Port& port = PortOf(record);
  port.failedCall = call;
  port.failedError = error;
}

std::string DemoEngine::Every() const {
  const long long ms = timing_.watch.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// A port whose thread ended on its own is started again by the watcher: the console
// says why it is not served, once for as long as the reason stays the same.
void DemoEngine::ThreadEnded(Port& port) {
  const bool wasServed = port.served;
  port.served = false;
  said_ &= ~(1u << (&port == &ports_[0] ? 0 : 1));
  // A stop is the engine's own doing, and so is what the ports look like meanwhile.
  if (port.record.Stopping()) return;
  const unsigned number = port.record.port;
  std::string line;
  if (!wasServed && port.failedCall != nullptr && port.failedError == EADDRINUSE) {
    line = "port " + std::to_string(number) + " is in use";
  } else {
    line =
        "port " + std::to_string(number) + (wasServed ? " stopped serving" : " cannot be opened");
    if (port.failedCall != nullptr) {
      line += std::string(" (") + port.failedCall + ": " + std::strerror(port.failedError) + ")";
    }
  }
  line += "; retrying every " + Every();
  if (line != port.lastSaid) {
    console_.Post(line);
    port.lastSaid = std::move(line);
  }
  SayServed();
}

// Once every watched port is served or has failed, the ports served, if they are more
// than the console said last.
void DemoEngine::SayServed() {
  unsigned served = 0;
  for (int i = 0; i < WatchedCount(); ++i) {
    if (!ports_[i].served && !ports_[i].ended) return;
    if (ports_[i].served) served |= 1u << i;
  }
  if (served == 0 || served == said_) return;
  said_ = served;
  std::string line = std::string("serving ") + (ports_[0].record.tcp ? "TCP" : "UDP");
  if (served & 1) line += " " + std::to_string(ports_[0].record.port) + " (Compacta)";
  if (served == 3) line += " and";
  if (served & 2) line += " " + std::to_string(ports_[1].record.port);
  console_.Post(std::move(line));
}

// Checks every watch interval, and at once when a thread ends, until the stall count
// reaches its limit. Only a running thread's transfer can stall. A thread that has
// ended, idle or in a transfer, has ended for good: waiting for the stall count would
// only keep its port dark. It is started again on its own, the other port serving on,
// at the first check at least one interval after it began, so that a port that cannot
// be opened is retried at a bounded rate instead of in a loop.
DemoEngine::Watch DemoEngine::WatchThreads(unsigned* stalled) {
  int stall = 0;
  *stalled = 0;
  std::unique_lock lock(watchLock_);
  std::uint64_t seenEnded = threadsEnded_;
  for (;;) {
    watchWake_.wait_for(lock, timing_.watch, [&] { return stop_ || threadsEnded_ != seenEnded; });
    if (stop_) return Watch::kStopped;
    seenEnded = threadsEnded_;
    lock.unlock();
    {
      std::lock_guard threads(threadsLock_);
      const int watched = WatchedCount();
      for (int i = 0; i < watched; ++i) {
        Port& p = ports_[i];
        bool ended;
        {
          std::lock_guard watch(watchLock_);
          ended = p.ended && !stop_;
        }
        if (ended && p.thread.joinable() && Clock::now() - p.begun >= timing_.watch) {
          StopReceiveThread(p);
          StartReceiveThread(p);
        }
        const std::uint32_t remaining = p.record.remaining;
        if (!ended && remaining != 0 && remaining == p.record.lastSeen) {
          stall += watched == 1 ? 3000 : 1500;
          *stalled |= 1u << i;
        }
        p.record.lastSeen = remaining;
      }
    }
    if (stall >= kStallLimit) return Watch::kRestart;  // counted once restarted
    CountWatchCheck();
    lock.lock();
  }
}

int DemoEngine::Serve(int argc, char** argv) {
  CloseSockets();
  FreeBuffers();
  cGlobalHeap = QVT_ProcessHeap();
  if (QVT_MapCommonVector() == nullptr) return kDemoNoProduct;
  if (QVT_SingleInstance("cpa_s", 0, 0, 1, 0) == 0) return kDemoNoProduct;
  QVT_GetHostInfo();
  if (QVT_InitSockets(1) == 0) {
    QVT_MESSAGE(QVT_LOG_ERROR, "QVT_E_0032 Unable to initialize the WINSOCK environment!");
    return kDemoFailed;
  }
  if (QVT_HelpRequested(argc, argv, kDemoCommandSummary) != 0) return kDemoHelpShown;

  Values values;
  if (argc == 1) {
    ValuesByPrompting(&settings_, &values);
  } else if (argc < 6 || !ValuesFromArguments(argc, argv, &settings_, &values)) {
    return UsageFailure();
  }

  std::unique_lock threads(threadsLock_);
  // Threads an earlier Main left running (it returned when a second thread would not
  // start) end before their records change.
  StopReceiveThreads();
  settings_.oneThread = values.oneThread;
  const std::uint16_t ports[2] = {values.compactaPort, values.noCompactaPort};
  for (int i = 0; i < 2; ++i) {
    DemoListener& r = ports_[i].record;
    r.port = ports[i];
    r.compactaPort = i == 0 ? 1 : 0;
    r.tcp = values.tcp ? 1 : 0;
    r.reported = 0;
    std::lock_guard lock(watchLock_);
    ports_[i].lastSaid.clear();
  }

  for (bool restarted = false;; restarted = true) {
    if (StopRequested()) break;
    if (!StartReceiveThread(ports_[0])) {
      QVT_MESSAGE(QVT_LOG_ERROR, "CreateThread Compacta error %d", errno);
      return kDemoFailed;
    }
    if (!settings_.oneThread && !StartReceiveThread(ports_[1])) {
      QVT_MESSAGE(QVT_LOG_ERROR, "CreateThread NOCompacta error %d", errno);
      return kDemoFailed;
    }
    threads.unlock();
    if (restarted) CountWatchCheck();
    unsigned stalled = 0;
    const Watch outcome = WatchThreads(&stalled);
    for (int i = 0; i < 2 && outcome == Watch::kRestart; ++i) {
      if ((stalled & (1u << i)) == 0) continue;
      console_.Post("port " + std::to_string(ports_[i].record.port) +
                    ": the transfer stopped moving; restarting " +
                    (settings_.oneThread ? "the port" : "both ports"));
    }
    threads.lock();
    StopReceiveThreads();
    CloseSockets();
    FreeBuffers();
    if (outcome == Watch::kStopped) break;
  }
  return kDemoStopped;
}

// The process's engine and its entry points.

DemoEngine& DemoProcessEngine() {
  // Never destroyed: its threads may still be stopping while the process ends, and
  // nothing of it must go before them. DemoStopEngine is the orderly end.
  static DemoEngine& engine = [] () -> DemoEngine& {
    auto* made = new DemoEngine;
    const char* zeroCopy = std::getenv("QVT_DEMO_ZEROCOPY");
    made->settings().zeroCopy = zeroCopy == nullptr || std::strcmp(zeroCopy, "0") != 0;
    return *made;
  }();
  return engine;
}

char* DemoServerArgs[kDemoArgCount + 1] = {g_argName,       g_argBuffers[0], g_argBuffers[1],
                                           g_argBuffers[2], g_argBuffers[3], g_argBuffers[4],
                                           g_argBuffers[5], nullptr};

void DemoFillServerArgs(std::uint16_t compactaPort, std::uint16_t noCompactaPort, bool tcp,
                        std::uint32_t blockSize, std::uint32_t bufferSize, bool oneThread) {
  QVT_FormatStr(g_argBuffers[0], "%u", compactaPort);
  QVT_FormatStr(g_argBuffers[1], "%u", noCompactaPort);
  QVT_FormatStr(g_argBuffers[2], "%s", tcp ? "TCP" : "UDP");
  QVT_FormatStr(g_argBuffers[3], "%u", blockSize);
  QVT_FormatStr(g_argBuffers[4], "%u", bufferSize);
  QVT_FormatStr(g_argBuffers[5], "%s", oneThread ? "1" : "0");
}

int DemoServerMain(int argc, char** argv) { return DemoProcessEngine().Main(argc, argv); }

int DemoServerThread(char** argv) {
  int argc = 0;
  while (argv[argc] != nullptr) ++argc;
  DemoServerMain(argc, argv);
  return 0;
}

bool DemoStartEngine(char** argv) { return DemoProcessEngine().Start(argv); }
void DemoStopEngine() { DemoProcessEngine().Stop(); }
void DemoCloseSockets() { DemoProcessEngine().CloseSockets(); }
void DemoFreeBuffers() { DemoProcessEngine().FreeBuffers(); }
void DemoSetExchangeHook(DemoExchangeHook hook) { DemoProcessEngine().SetExchangeHook(hook); }
