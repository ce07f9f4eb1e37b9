// The ports' rates over the last minute as traces to draw, for every front end: one
// value a second, oldest first, on one scale for both ports, so that their traces
// compare at a glance the way the two bars do, and with a round top of scale, so that a
// trace keeps its scale while the rate wanders below it.
#pragma once

#include <array>
#include <vector>

#include "frontend/rates.h"

namespace qvt::frontend {

struct RateTrace {
  std::vector<double> mbps;  // RateBoard::kHistorySeconds values; seconds before the
                             // history began are 0
  double top = 1;            // MB/s at the top of the trace
  bool operator==(const RateTrace&) const = default;
};

// The trace of RateBoard::History: its last kHistorySeconds values at the right end,
// with the round top of its own highest value.
RateTrace TraceOf(const std::vector<double>& history);

// Both ports' traces, on the round top of the higher of the two.
std::array<RateTrace, 2> TracesOf(const RateBoard& board);

// The smallest of 1, 2 or 5 times a power of ten that is at least mbps; 1 for anything
// up to 1 (and for what is not a number).
double RoundScaleTop(double mbps);

// The highest rate (MB/s) of either port in the last minute; 0 while neither port
// received anything.
double TraceTop(const RateBoard& board);

}  // namespace qvt::frontend
