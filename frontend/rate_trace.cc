/*
 * Turns a port's per-second rate history into a fixed-length trace with a rounded top of scale,
 * and gives both ports one shared top.
 */
#include "frontend/rate_trace.h"

#include <algorithm>
#include <cmath>

#include "frontend/rates.h"

namespace qvt::frontend {

double RoundScaleTop(double mbps) {
  // NaN fails the first test and infinity fails the second, so both give 1, like any value up to
  // 1.
  if (!(mbps > 1) || !std::isfinite(mbps)) return 1;
  double power = std::pow(10.0, std::floor(std::log10(mbps)));
  // Tries 1, 2 and 5 times the power of ten at or below mbps, then the next decade: 230 gives 500,
  // and 700 gives 1000.
  for (;;) {
    for (double step : {1.0, 2.0, 5.0}) {
      // A little slack: log10 and pow round, and 200 must stay 200.
      if (step * power >= mbps * (1 - 1e-12)) return step * power;
    }
    power *= 10;
  }
}

RateTrace TraceOf(const std::vector<double>& history) {
  RateTrace trace;
  const std::size_t slots = RateBoard::kHistorySeconds;
  trace.mbps.assign(slots, 0.0);
  // Pads on the left with zeros: a 3-second history fills the last 3 slots, and a longer one keeps
  // only its newest values.
  const std::size_t shown = std::min(history.size(), slots);
  std::copy(history.end() - static_cast<std::ptrdiff_t>(shown), history.end(),
            trace.mbps.end() - static_cast<std::ptrdiff_t>(shown));
  double highest = 0;
  for (double v : trace.mbps) highest = std::max(highest, v);
  trace.top = RoundScaleTop(highest);
  return trace;
}

}  // namespace qvt::frontend

namespace qvt::frontend {

std::array<RateTrace, 2> TracesOf(const RateBoard& board) {
  std::array<RateTrace, 2> traces = {TraceOf(board.History(0)), TraceOf(board.History(1))};
  const double top = std::max(traces[0].top, traces[1].top);
  for (RateTrace& t : traces) t.top = top;
  return traces;
}

double TraceTop(const RateBoard& board) {
  double top = 0;
  for (int port = 0; port < 2; ++port) {
    for (double rate : board.History(port)) top = std::max(top, rate);
  }
  return top;
}

}  // namespace qvt::frontend
