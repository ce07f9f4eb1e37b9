// The demo server engine: one receive thread per demo port, and a watcher that
// restarts them when a started transfer stops moving.
//
//   cpa_s <compacta port> <NO compacta port> <TCP|UDP> <block size> <receive buffer size>
//         [OneThread]
//
// Threads are stopped cooperatively and at once: the stop flag is set and every socket
// the thread may block on is shut down, which wakes accept() and recv(); the thread
// then ends and is joined. A thread releases its own sockets and buffer when it ends,
// so nothing it held is needed by the threads that replace it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

class DemoThread;

// The engine's argument vector: "cpa_s", the two ports, "TCP" or "UDP", the block
// size, the socket receive buffer size, "0" or "1" for OneThread, and null. The
// display fills the buffers before each start of the engine.
inline constexpr int kDemoArgCount = 7;
extern char* DemoServerArgs[kDemoArgCount + 1];
void DemoFillServerArgs(std::uint16_t compactaPort, std::uint16_t noCompactaPort, bool tcp,
                        std::uint32_t blockSize, std::uint32_t bufferSize, bool oneThread);

// Engine settings.
extern std::atomic<std::uint32_t> RcvBlockSize;     // 8192 until set; 65536 for UDP
extern std::atomic<std::uint32_t> SORcvBufferSize;  // 32768 until set
extern std::atomic<bool> OneThread;

// One per demo port: [0] the Compacta port, [1] the other.
struct DemoListener {
  std::uint16_t port = 0;
  int compactaPort = 0;
  int tcp = 1;
  std::atomic<std::uint32_t> remaining{0};  // bytes still expected; 0 when idle
  std::uint32_t lastSeen = 0;               // remaining at the watcher's last check
  DemoThread* thread = nullptr;

  // Kept under the socket table's lock, so that a stop shuts down only sockets that
  // are still open.
  int listenSocket = -1;
  int connection = -1;
  std::atomic<bool> stop{false};
  int bindFailures = 0;  // reported once, however often a retry fails
};
extern DemoListener DemoListeners[2];

// Returns 0 when the common vector or the instance step fails, 1 after a usage
// failure or when a thread cannot start, 2 when stopped by DemoStopEngine; ends the
// process with status 0 after showing the command summary; otherwise serves forever.
int DemoServerMain(int argc, char** argv);
// Thread body: counts the vector's entries and runs DemoServerMain. Returns 0.
int DemoServerThread(char** argv);

// The engine on a thread of its own, for the display. Start returns false when the
// thread cannot be started; Stop stops the engine and its receive threads at once.
bool DemoStartEngine(char** argv);
void DemoStopEngine();

// Release what the engine registered: shut down and close every registered socket,
// free every registered buffer. Each is released once, whoever gets there first.
void DemoCloseSockets();
void DemoFreeBuffers();

// Registration, used by the receive threads. Releasing a socket closes it unless a
// cleanup closed it already.
void DemoRegisterSocket(DemoListener* owner, int fd, bool listening);
void DemoReleaseSocket(DemoListener* owner, int fd);
void DemoRegisterBuffer(void* buffer);
void DemoReleaseBuffer(void* buffer);

// The receive thread's body.
void DemoReceiveThread(DemoListener* record);

// One completed exchange, for a console that reports each.
struct DemoExchange {
  std::uint16_t port;
  bool compacta;
  bool tcp;
  std::int32_t word;    // the request word
  std::uint32_t bytes;  // received
  double seconds;       // from the request word to the reply
};
using DemoExchangeHook = void (*)(const DemoExchange&);
void DemoSetExchangeHook(DemoExchangeHook hook);
DemoExchangeHook DemoGetExchangeHook();

// Timing of the engine; tests shorten it.
struct DemoTiming {
  std::chrono::milliseconds watch{3000};         // between stall checks
  std::chrono::milliseconds usagePause{5000};    // after a usage failure
  std::chrono::milliseconds requestWord{10000};  // for a TCP client's request word
  std::chrono::milliseconds hostLookup{2000};    // for the peer's name
  std::chrono::milliseconds stopJoin{2000};      // for a stopped thread to end
};
DemoTiming& DemoTimes();
