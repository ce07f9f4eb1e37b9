// The scale of the rate traces: one for both ports.
#include "frontend/rate_trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "frontend/rates.h"

namespace {

using qvt::frontend::LiveTransfer;
using qvt::frontend::RateBoard;
using qvt::frontend::RateClock;

// Both transfers start with 10,000,000 bytes remaining; one second later the received bytes are
// subtracted, and the expected top is the larger port's bytes in millions, so 2,000,000 against
// 5,000,000 gives 5.
TEST(RateTrace, OneScaleForBothPorts) {
  struct Case {
    const char* name;
    std::uint32_t compacta;  // bytes received in the second
    std::uint32_t other;
    double top;
  };
  const Case cases[] = {
      {"nothing received", 0, 0, 0},
      {"the other port is faster", 2000000, 5000000, 5},
      {"the Compacta port is faster", 3000000, 1000000, 3},
      {"one port only", 0, 1500000, 1.5},
  };
  for (const Case& c : cases) {
    RateBoard board;
    const RateClock::time_point t0 = RateClock::now();
    LiveTransfer live[2];
    live[0] = {true, 10000000, 10000000, t0};
    live[1] = {true, 10000000, 10000000, t0};
    board.Sample(live, t0);
    live[0].remaining -= c.compacta;
    live[1].remaining -= c.other;
    board.Sample(live, t0 + std::chrono::seconds(1));
    EXPECT_DOUBLE_EQ(qvt::frontend::TraceTop(board), c.top) << c.name;
    // A minute later the trace has only quiet seconds.
    live[0].active = live[1].active = false;
    // Sampled with both transfers inactive 99 seconds on, the board's top drops to 0.
    board.Sample(live, t0 + std::chrono::seconds(100));
    EXPECT_DOUBLE_EQ(qvt::frontend::TraceTop(board), 0) << c.name;
  }
  // A board never sampled also has top 0.
  EXPECT_DOUBLE_EQ(qvt::frontend::TraceTop(RateBoard()), 0);
}

}  // namespace
