#include "engine/engine.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/address.h"
#include "common/cv.h"
#include "common/hash.h"
#include "diag/trace.h"
#include "engine/display.h"
#include "product/compat.h"
#include "product/syscall.h"

QVT_TRACE_MODULE("cCPA_S");

namespace {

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

// Everything the watcher waits for: an ended thread, or a stop.
std::mutex g_watchLock;
std::condition_variable g_watchWake;
std::uint64_t g_threadsEnded = 0;
bool g_engineStop = false;

DemoExchangeHook g_exchangeHook = nullptr;
DemoTiming g_timing;

struct SocketSlot {
  int fd = -1;
  DemoListener* owner = nullptr;
};

// The socket table: 10 slots filled from a rotating index. A slot whose socket is
// still open is never overwritten; when all are taken the socket goes to an overflow
// list that the cleanup also reaches.
std::mutex g_tableLock;
SocketSlot g_sockets[10];
std::size_t g_socketIndex = 0;
std::vector<SocketSlot> g_socketOverflow;
void* g_buffers[4] = {};
std::size_t g_bufferIndex = 0;
std::vector<void*> g_bufferOverflow;

void ForgetOwnerSocket(DemoListener* owner, int fd) {
  if (owner == nullptr) return;
  if (owner->listenSocket == fd) owner->listenSocket = -1;
  if (owner->connection == fd) owner->connection = -1;
}

bool Sleep(std::chrono::milliseconds time) {
  std::unique_lock lock(g_watchLock);
  return !g_watchWake.wait_for(lock, time, [] { return g_engineStop; });
}

}  // namespace

// A receive thread with a handle that can be waited for with a time-out.
class DemoThread {
 public:
  explicit DemoThread(DemoListener* record)
      : started_(std::chrono::steady_clock::now()), thread_([this, record] {
          DemoReceiveThread(record);
          {
            std::lock_guard lock(g_watchLock);
            ended_ = true;
            ++g_threadsEnded;
          }
          g_watchWake.notify_all();
        }) {}
  ~DemoThread() {
    if (thread_.joinable()) thread_.detach();
  }
  bool Ended() const {
    std::lock_guard lock(g_watchLock);
    return ended_;
  }
  std::chrono::steady_clock::time_point started() const { return started_; }
  // Waits for the thread to end; false when it did not within the time.
  bool Join(std::chrono::milliseconds time) {
    std::unique_lock lock(g_watchLock);
    if (!g_watchWake.wait_for(lock, time, [this] { return ended_; })) return false;
    lock.unlock();
    thread_.join();
    return true;
  }

 private:
  bool ended_ = false;  // under g_watchLock
  std::chrono::steady_clock::time_point started_;
  std::thread thread_;
};

char* DemoServerArgs[kDemoArgCount + 1] = {g_argName,       g_argBuffers[0], g_argBuffers[1],
                                           g_argBuffers[2], g_argBuffers[3], g_argBuffers[4],
                                           g_argBuffers[5], nullptr};
std::atomic<std::uint32_t> RcvBlockSize{kDefaultBlockSize};
std::atomic<std::uint32_t> SORcvBufferSize{kDefaultBufferSize};
std::atomic<bool> OneThread{false};
DemoListener DemoListeners[2];

void DemoFillServerArgs(std::uint16_t compactaPort, std::uint16_t noCompactaPort, bool tcp,
                        std::uint32_t blockSize, std::uint32_t bufferSize, bool oneThread) {
  QVT_FormatStr(g_argBuffers[0], "%u", compactaPort);
  QVT_FormatStr(g_argBuffers[1], "%u", noCompactaPort);
  QVT_FormatStr(g_argBuffers[2], "%s", tcp ? "TCP" : "UDP");
  QVT_FormatStr(g_argBuffers[3], "%u", blockSize);
  QVT_FormatStr(g_argBuffers[4], "%u", bufferSize);
  QVT_FormatStr(g_argBuffers[5], "%s", oneThread ? "1" : "0");
}

DemoTiming& DemoTimes() { return g_timing; }
void DemoSetExchangeHook(DemoExchangeHook hook) { g_exchangeHook = hook; }
DemoExchangeHook DemoGetExchangeHook() { return g_exchangeHook; }

void DemoRegisterSocket(DemoListener* owner, int fd, bool listening) {
  std::lock_guard lock(g_tableLock);
  SocketSlot slot{fd, owner};
  bool stored = false;
  for (std::size_t tried = 0; tried < std::size(g_sockets) && !stored; ++tried) {
    SocketSlot& s = g_sockets[g_socketIndex];
    g_socketIndex = (g_socketIndex + 1) % std::size(g_sockets);
    if (s.fd < 0) {
      s = slot;
      stored = true;
    }
  }
  if (!stored) g_socketOverflow.push_back(slot);
  if (owner != nullptr) (listening ? owner->listenSocket : owner->connection) = fd;
}

void DemoReleaseSocket(DemoListener* owner, int fd) {
  if (fd < 0) return;
  std::lock_guard lock(g_tableLock);
  bool held = false;
  for (SocketSlot& s : g_sockets) {
    if (s.fd == fd) {
      s = SocketSlot{};
      held = true;
    }
  }
  for (auto it = g_socketOverflow.begin(); it != g_socketOverflow.end();) {
    if (it->fd == fd) {
      it = g_socketOverflow.erase(it);
      held = true;
    } else {
      ++it;
    }
  }
  ForgetOwnerSocket(owner, fd);
  if (held) close(fd);  // a cleanup that got here first closed it already
}

void DemoCloseSockets() {
  std::lock_guard lock(g_tableLock);
  auto release = [](SocketSlot& s) {
    if (s.fd < 0) return;
    shutdown(s.fd, SHUT_RDWR);
    close(s.fd);
    ForgetOwnerSocket(s.owner, s.fd);
    s = SocketSlot{};
  };
  for (SocketSlot& s : g_sockets) release(s);
  for (SocketSlot& s : g_socketOverflow) release(s);
  g_socketOverflow.clear();
  g_socketIndex = 0;
}

void DemoRegisterBuffer(void* buffer) {
  std::lock_guard lock(g_tableLock);
  for (std::size_t tried = 0; tried < std::size(g_buffers); ++tried) {
    void*& slot = g_buffers[g_bufferIndex];
    g_bufferIndex = (g_bufferIndex + 1) % std::size(g_buffers);
    if (slot == nullptr) {
      slot = buffer;
      return;
    }
  }
  g_bufferOverflow.push_back(buffer);
}

void DemoReleaseBuffer(void* buffer) {
  if (buffer == nullptr) return;
  std::lock_guard lock(g_tableLock);
  bool held = false;
  for (void*& slot : g_buffers) {
    if (slot == buffer) {
      slot = nullptr;
      held = true;
    }
  }
  for (auto it = g_bufferOverflow.begin(); it != g_bufferOverflow.end();) {
    if (*it == buffer) {
      it = g_bufferOverflow.erase(it);
      held = true;
    } else {
      ++it;
    }
  }
  if (held) std::free(buffer);
}

void DemoFreeBuffers() {
  std::lock_guard lock(g_tableLock);
  for (void*& slot : g_buffers) {
    std::free(slot);
    slot = nullptr;
  }
  for (void* b : g_bufferOverflow) std::free(b);
  g_bufferOverflow.clear();
  g_bufferIndex = 0;
}

namespace {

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

int UsageFailure() {
  std::puts("\n\nCompacta Demo Program - Server");
  std::fputs(
      "Syntax:\n\ncpa_s <compacta port> <NO compacta port> <TCP|UDP> <block size> <receive "
      "buffer size>\n\n",
      stdout);
  std::fflush(stdout);
  QVT_MESSAGE(QVT_LOG_ERROR,
              "Syntax:  cpa_s <compacta port> <NO compacta port> <TCP|UDP> <block size> "
              "<receive buffer size>");
  Sleep(g_timing.usagePause);
  return 1;
}

struct Values {
  std::uint16_t compactaPort = kDefaultCompactaPort;
  std::uint16_t noCompactaPort = kDefaultNoCompactaPort;
  bool tcp = true;
  bool oneThread = false;
};

bool ValuesFromArguments(int argc, char** argv, Values* v) {
  v->compactaPort = static_cast<std::uint16_t>(Number(argv[1]));
  if (v->compactaPort == 0) return false;
  v->noCompactaPort = static_cast<std::uint16_t>(Number(argv[2]));
  if (v->noCompactaPort == 0) return false;
  v->tcp = std::strcmp(argv[3], "TCP") == 0;
  std::uint32_t block = Number(argv[4]);
  if (block < kSmallest && v->tcp) return false;
  RcvBlockSize = v->tcp ? block : kUdpBlockSize;
  std::uint32_t buffer = Number(argv[5]);
  if (buffer < kSmallest) return false;
  SORcvBufferSize = buffer;
  v->oneThread = argc > 6 && argv[6] != nullptr && static_cast<std::int32_t>(Number(argv[6])) > 0;
  return true;
}

void ValuesByPrompting(Values* v) {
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
    RcvBlockSize = block < kSmallest ? kDefaultBlockSize : block;
  } else {
    RcvBlockSize = kUdpBlockSize;
  }
  QVT_FormatStr(question, "Enter SetSockOpt Buffer Size [default %ld]: ", kDefaultBufferSize);
  std::uint32_t buffer = Number(Prompt(question).c_str());
  SORcvBufferSize = buffer < kSmallest ? kDefaultBufferSize : buffer;
  v->oneThread = false;
}

// Stops a receive thread at once: its stop flag, then every socket it may block on
// shut down, which wakes accept() and recv().
void StopReceiveThread(DemoListener* r) {
  if (r->thread == nullptr) return;
  r->stop = true;
  {
    std::lock_guard lock(g_tableLock);
    if (r->listenSocket >= 0) shutdown(r->listenSocket, SHUT_RDWR);
    if (r->connection >= 0) shutdown(r->connection, SHUT_RDWR);
  }
  if (!r->thread->Join(g_timing.stopJoin)) {
    // It holds nothing the next threads need; leave it to end on its own.
    QVT_TRACE(0, "Receive thread of port %d did not stop in time", r->port);
  }
  delete r->thread;
  r->thread = nullptr;
  r->remaining = 0;
  r->stop = false;
}

bool StartReceiveThread(DemoListener* r) {
  r->stop = false;
  try {
    r->thread = new DemoThread(r);
  } catch (const std::system_error& e) {
    r->thread = nullptr;
    errno = e.code().value();
    return false;
  }
  return true;
}

int WatchedCount() { return OneThread ? 1 : 2; }

enum class Watch { kRestart, kStopped };

// Checks every watch interval (or when a thread ends) until the stall count reaches
// its limit. A thread that ended while idle is started again at the next check, but
// not more often than once per interval, so a port that cannot be bound is retried
// at a bounded rate instead of in a loop.
Watch WatchThreads() {
  int stall = 0;
  std::unique_lock lock(g_watchLock);
  std::uint64_t seenEnded = g_threadsEnded;
  while (stall < kStallLimit) {
    g_watchWake.wait_for(lock, g_timing.watch,
                         [&] { return g_engineStop || g_threadsEnded != seenEnded; });
    if (g_engineStop) return Watch::kStopped;
    seenEnded = g_threadsEnded;
    lock.unlock();
    const int watched = WatchedCount();
    for (int i = 0; i < watched; ++i) {
      DemoListener& r = DemoListeners[i];
      const std::uint32_t remaining = r.remaining;
      if (remaining != 0 && remaining == r.lastSeen) stall += watched == 1 ? 3000 : 1500;
      r.lastSeen = remaining;
      if (remaining == 0 && r.thread != nullptr && r.thread->Ended() &&
          std::chrono::steady_clock::now() - r.thread->started() >= g_timing.watch) {
        StopReceiveThread(&r);
        StartReceiveThread(&r);
      }
    }
    lock.lock();
  }
  return Watch::kRestart;
}

void StopReceiveThreads() {
  for (DemoListener& r : DemoListeners) StopReceiveThread(&r);
}

}  // namespace

int DemoServerMain(int argc, char** argv) {
  DemoCloseSockets();
  DemoFreeBuffers();
  cGlobalHeap = QVT_ProcessHeap();
  if (QVT_MapCommonVector() == nullptr) return 0;
  if (QVT_SingleInstance("cpa_s", 0, 0, 1, 0) == 0) return 0;
  QVT_GetHostInfo();
  if (QVT_InitSockets(1) == 0) {
    QVT_MESSAGE(QVT_LOG_ERROR, "QVT_E_0032 Unable to initialize the WINSOCK environment!");
    return 1;
  }
  static const char* const kSummary[] = {
      "cpa_s - Demo Program Server Command Summary\n", "Run the server side of Compacta demo.\n",
      "cpa_s\tCompactaPort NoCompactaPort Protocol RcvBlockSize SORcvBufferSize OneThread\n",
      nullptr};
  if (QVT_HelpRequested(argc, argv, kSummary) != 0) std::exit(0);

  Values values;
  if (argc == 1) {
    ValuesByPrompting(&values);
  } else if (argc < 6 || !ValuesFromArguments(argc, argv, &values)) {
    return UsageFailure();
  }
  OneThread = values.oneThread;
  const std::uint16_t ports[2] = {values.compactaPort, values.noCompactaPort};
  for (int i = 0; i < 2; ++i) {
    DemoListeners[i].port = ports[i];
    DemoListeners[i].compactaPort = i == 0 ? 1 : 0;
    DemoListeners[i].tcp = values.tcp ? 1 : 0;
    DemoListeners[i].bindFailures = 0;
  }

  for (;;) {
    {
      std::lock_guard lock(g_watchLock);
      if (g_engineStop) break;
    }
    if (!StartReceiveThread(&DemoListeners[0])) {
      QVT_MESSAGE(QVT_LOG_ERROR, "CreateThread Compacta error %d", errno);
      return 1;
    }
    if (!OneThread && !StartReceiveThread(&DemoListeners[1])) {
      QVT_MESSAGE(QVT_LOG_ERROR, "CreateThread NOCompacta error %d", errno);
      return 1;
    }
    const Watch outcome = WatchThreads();
    StopReceiveThreads();
    DemoCloseSockets();
    DemoFreeBuffers();
    if (outcome == Watch::kStopped) break;
  }
  return 2;
}

int DemoServerThread(char** argv) {
  int argc = 0;
  while (argv[argc] != nullptr) ++argc;
  DemoServerMain(argc, argv);
  return 0;
}

namespace {
std::unique_ptr<std::thread> g_engineThread;
}  // namespace

bool DemoStartEngine(char** argv) {
  DemoStopEngine();
  {
    std::lock_guard lock(g_watchLock);
    g_engineStop = false;
  }
  try {
    g_engineThread = std::make_unique<std::thread>(DemoServerThread, argv);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void DemoStopEngine() {
  {
    std::lock_guard lock(g_watchLock);
    g_engineStop = true;
  }
  g_watchWake.notify_all();
  if (g_engineThread != nullptr) {
    g_engineThread->join();
    g_engineThread.reset();
  }
  StopReceiveThreads();
  DemoCloseSockets();
  DemoFreeBuffers();
}
