// What an evaluator came to see: how fast each demo port receives. For each port the
// rate of the transfer under way and of the last completed one, the rate over the last
// minute, and, once both ports have completed a transfer of the same size, one line
// comparing them.
//
// Completed transfers arrive from the receive threads (Completed); the display thread
// samples the transfers under way at its own pace (Sample). Safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qvt::frontend {

using RateClock = std::chrono::steady_clock;

// A port's transfer under way, as the engine shows it.
struct LiveTransfer {
  bool active = false;
  std::uint32_t total = 0;      // bytes announced
  std::uint32_t remaining = 0;  // bytes still expected
  RateClock::time_point begun;
};

struct PortFigures {
  bool underWay = false;
  double currentMBps = 0;  // of the transfer under way, so far
  double currentSeconds = 0;
  bool haveLast = false;
  double lastMBps = 0;
  double lastSeconds = 0;
  std::uint32_t lastBytes = 0;
};

class RateBoard {
 public:
  static constexpr int kHistorySeconds = 60;

  // A transfer of bytes completed on port index (0 Compacta, 1 the other) in seconds.
  // Compat checks (no bytes) do not count.
  void Completed(int index, std::uint32_t bytes, double seconds);
  // The transfers under way at now; a second's worth of history is recorded per second.
  void Sample(const LiveTransfer (&live)[2], RateClock::time_point now);
  void Clear();

  PortFigures Figures(int index) const;
  // "Compacta port 3.2x faster", "Compacta port 1.5x slower" or "no difference
  // measured" once both ports completed transfers of one size; "" before. Taken from
  // the latest transfers of the latest size both have completed: with three or more
  // on each port a difference is claimed only when the two ports' rates do not
  // overlap; with fewer, one transfer on a busy host varies too much to tell less than
  // half again apart.
  std::string Comparison() const;
  // MB/s in each of the last seconds, oldest first (at most kHistorySeconds).
  std::vector<double> History(int index) const;
  // The figures as short text: "412.3 MB/s, 0.02 s (last 398.1 MB/s)".
  std::string Describe(int index) const;

 private:
  struct Done {
    std::uint32_t bytes;
    double mbps;
  };
  struct Port {
    PortFigures figures;
    std::vector<Done> recent;          // the latest completed transfers, oldest first
    std::uint64_t completedBytes = 0;  // every completed transfer's bytes
    std::uint64_t lastCounted = 0;     // received bytes at the last history second
    std::vector<double> history;
  };
  mutable std::mutex lock_;
  std::array<Port, 2> ports_;         // guarded by lock_
  RateClock::time_point nextSecond_;  // guarded by lock_
  bool started_ = false;              // guarded by lock_
};

// The board of the process's display.
RateBoard& DisplayRates();

}  // namespace qvt::frontend

namespace qvt::frontend {

// Completed exchanges of the process's engine go to board from now on (its exchange
// hook); null ends that.
void FeedRatesFromEngine(RateBoard* board);
// Samples the transfers under way on the process's engine into board.
void SampleEngineRates(RateBoard* board, RateClock::time_point now = RateClock::now());

}  // namespace qvt::frontend
