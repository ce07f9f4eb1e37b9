// The demo server engine: one receive thread per demo port, and a watcher that
// restarts them when a started transfer stops moving.
//
//   cpa_s <compacta port> <NO compacta port> <TCP|UDP> <block size> <receive buffer size>
//         [OneThread]
//
// A DemoEngine owns everything of one engine: the settings from its command line, the
// two port records with their sockets and buffers (engine/listener.h), the receive
// threads, the thread it runs on when started as a worker, its stop flag and watch
// state, the name resolver, the exchange hook and its console (engine/console.h), which
// says when the ports are served and when one fails. Every thread it starts is joined,
// never detached: a stop sets the stop flag and shuts down every socket a receive
// thread may block on, which wakes accept() and recv(); every other blocking call of a
// receive thread is bounded, so the thread ends and is joined.
//
// The Demo* functions are the engine's entry points for the display and the console
// program, over one engine that lives as long as the process (DemoProcessEngine).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/console.h"
#include "engine/listener.h"
#include "engine/resolver.h"

// The engine's argument vector: "cpa_s", the two ports, "TCP" or "UDP", the block
// size, the socket receive buffer size, "0" or "1" for OneThread, and null. The
// display fills the buffers before each start of the engine.
inline constexpr int kDemoArgCount = 7;
extern char* DemoServerArgs[kDemoArgCount + 1];
void DemoFillServerArgs(std::uint16_t compactaPort, std::uint16_t noCompactaPort, bool tcp,
                        std::uint32_t blockSize, std::uint32_t bufferSize, bool oneThread);

// The engine's command summary, the lines as the product shows them (each with its line
// end), null-terminated.
extern const char* const kDemoCommandSummary[];

// What DemoServerMain returns.
inline constexpr int kDemoNoProduct = 0;  // the common vector or the instance step failed
inline constexpr int kDemoFailed = 1;     // usage failure, no socket layer, a thread not started
inline constexpr int kDemoStopped = 2;    // stopped (DemoStopEngine, DemoEngine::Stop)
inline constexpr int kDemoHelpShown = 3;  // the command summary was shown; nothing served

// Timing of the engine; tests shorten it.
struct DemoTiming {
  std::chrono::milliseconds watch{3000};         // between stall checks
  std::chrono::milliseconds usagePause{5000};    // after a usage failure
  std::chrono::milliseconds requestWord{10000};  // for a TCP client's request word
  std::chrono::milliseconds stopJoin{2000};      // after which a slow stop is traced
  // A connection's (or the UDP socket's) sends and receives. Far beyond the longest
  // stall window (ten checks), so that the watcher, not a time-out, ends a stalled
  // transfer; it only bounds every call.
  std::chrono::milliseconds idle{120000};
};

// The settings from the command line. Atomic: a UDP receive thread sets the block size.
struct DemoSettings {
  std::atomic<std::uint32_t> rcvBlockSize{8192};      // 65536 for UDP
  std::atomic<std::uint32_t> soRcvBufferSize{32768};  // applied only where it adds room
  std::atomic<bool> oneThread{false};                 // serve the Compacta port only
  // TCP transfers moved to /dev/null with splice() instead of copied by recv(); a
  // thread whose socket refuses it copies. QVT_DEMO_ZEROCOPY=0 turns it off.
  std::atomic<bool> zeroCopy{true};
};

// One completed exchange, for a console that reports each.
struct DemoExchange {
  std::uint16_t port;
  bool compacta;
  bool tcp;
  std::int32_t word;    // the request word
  std::uint32_t bytes;  // received
  double seconds;       // from the request word to the reply
};
// Called on a receive thread after each exchange; it must not stop the engine, nor wait
// (a console line goes through DemoEngine::console()).
using DemoExchangeHook = void (*)(const DemoExchange&);

class DemoEngine {
 public:
  // lookup replaces the system's reverse name lookup (tests).
  explicit DemoEngine(const DemoTiming& timing = {}, DemoResolver::LookupFn lookup = {});
  // Stops the engine, waits for any Main still running and joins every thread.
  ~DemoEngine();
  DemoEngine(const DemoEngine&) = delete;
  DemoEngine& operator=(const DemoEngine&) = delete;

  // Runs the engine on the calling thread, from a clear stop flag: returns one of the
  // kDemo results; serves until stopped otherwise.
  int Main(int argc, char** argv);
  // Runs Main on a thread of the engine's own, with a copy of argv; stops an engine
  // that runs already first. False when the thread cannot start. A stop that comes
  // before the thread has begun still stops it.
  bool Start(char** argv);
  // Stops the engine at once wherever it runs, joins the threads it started and
  // releases their sockets and buffers. Not from a thread of the engine's own.
  void Stop();
  // Only sets the stop flag: Main ends its waits and pauses and stops its receive
  // threads. Stop does the rest.
  void RequestStop();
  // True from Start (or the call of Main) until Main has returned.
  bool Serving() const;

  // Shut down and close every socket, free every buffer of the port records; a
  // running receive thread closes and frees its own when the shut-down ends it.
  void CloseSockets();
  void FreeBuffers();

  DemoSettings& settings() { return settings_; }
  const DemoTiming& timing() const { return timing_; }
  // REQUIRES: nothing of the engine runs.
  void SetTiming(const DemoTiming& timing) { timing_ = timing; }
  void SetExchangeHook(DemoExchangeHook hook) { hook_ = hook; }
  DemoExchangeHook exchangeHook() const { return hook_; }
  DemoResolver& resolver() { return resolver_; }
  // Without an output (DemoConsole::UseOutput) it says nothing.
  DemoConsole& console() { return console_; }
  // [0] the Compacta port, [1] the other.
  DemoListener& listener(int i) { return ports_[i].record; }

  // From the receive thread of record: its socket is bound (and listening), the port
  // is served; and a failure it met (the call and the system's error code), which the
  // console names if the thread ends with it.
  void PortServed(DemoListener& record);
  void PortFailed(DemoListener& record, const char* call, int error);

  // The watcher's checks, each counted once it is done (with any restart it caused).
  std::uint64_t WatchChecks() const;
  // Waits for n checks more than counted at the call; false when they did not come
  // within the time (or the engine stopped first).
  bool AwaitWatchChecks(std::uint64_t n, std::chrono::milliseconds within);

 private:
  struct Port {
    DemoListener record;
    std::thread thread;                           // under threadsLock_
    std::chrono::steady_clock::time_point begun;  // under threadsLock_
    bool ended = false;                           // under watchLock_
    bool served = false;                          // under watchLock_: bound, thread running
    const char* failedCall = nullptr;  // under watchLock_: the running thread's last failure
    int failedError = 0;               // under watchLock_
    std::string lastSaid;  // under watchLock_: the failure the console last named for it
  };
  enum class Watch { kRestart, kStopped };

  int Serve(int argc, char** argv);
  void ServingEnded();
  // Stop's work. REQUIRES: controlLock_ held.
  void Halt();
  int UsageFailure();
  bool StopRequested() const;
  int WatchedCount() const { return settings_.oneThread ? 1 : 2; }
  Port& PortOf(DemoListener& record) {
    return &record == &ports_[0].record ? ports_[0] : ports_[1];
  }
  // The console's lines. REQUIRES: watchLock_ held.
  void ThreadEnded(Port& port);
  void SayServed();
  // The watch interval as the console says it ("3 s").
  std::string Every() const;
  // stalled gets the ports (bit 0 Compacta) whose transfer stalled, at a restart.
  Watch WatchThreads(unsigned* stalled);
  void CountWatchCheck();
  // REQUIRES: threadsLock_ held.
  bool StartReceiveThread(Port& port);
  void StopReceiveThread(Port& port);
  void StopReceiveThreads();

  DemoResolver resolver_;  // first in, last out: receive threads use it
  DemoConsole console_;    // after the resolver, before anything whose threads write to it
  DemoTiming timing_;
  DemoSettings settings_;
  std::atomic<DemoExchangeHook> hook_{nullptr};
  Port ports_[2];

  std::mutex controlLock_;         // Start and Stop, one at a time
  std::thread engineThread_;       // under controlLock_
  std::vector<std::string> args_;  // under controlLock_; read by engineThread_

  // Starting, stopping and restarting receive threads.
  std::mutex threadsLock_;

  // What the watcher and the pauses wait for: an ended thread, or a stop.
  mutable std::mutex watchLock_;
  std::condition_variable watchWake_;
  bool stop_ = false;               // under watchLock_
  std::uint64_t threadsEnded_ = 0;  // under watchLock_
  std::uint64_t watchChecks_ = 0;   // under watchLock_
  int serving_ = 0;                 // Mains under way, started or called; under watchLock_
  unsigned said_ = 0;               // ports (bit 0 Compacta) the console last said served;
                                    // under watchLock_
};

// The engine of the display and of the console program. It lives as long as the
// process; DemoStopEngine stops it.
DemoEngine& DemoProcessEngine();

// Runs the process's engine on the calling thread (DemoEngine::Main).
int DemoServerMain(int argc, char** argv);
// Thread body: counts the vector's entries and runs DemoServerMain. Returns 0.
int DemoServerThread(char** argv);

// The process's engine on a thread of its own, for the display (DemoEngine::Start,
// DemoEngine::Stop).
bool DemoStartEngine(char** argv);
void DemoStopEngine();

// Release what the process's engine holds (DemoEngine::CloseSockets, FreeBuffers).
void DemoCloseSockets();
void DemoFreeBuffers();

void DemoSetExchangeHook(DemoExchangeHook hook);
