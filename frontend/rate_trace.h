// A port's rate over the last minute as a trace to draw, for every front end: one
// value a second, oldest first, and a round top of scale at or above the highest, so
// that the trace keeps its scale while the rate wanders below it.
#pragma once

#include <vector>

namespace qvt::frontend {

struct RateTrace {
  std::vector<double> mbps;  // RateBoard::kHistorySeconds values; seconds before the
                             // history began are 0
  double top = 1;            // MB/s at the top of the trace
  bool operator==(const RateTrace&) const = default;
};

// The trace of RateBoard::History: its last kHistorySeconds values at the right end.
RateTrace TraceOf(const std::vector<double>& history);

// The smallest of 1, 2 or 5 times a power of ten that is at least mbps; 1 for anything
// up to 1 (and for what is not a number).
double RoundScaleTop(double mbps);

}  // namespace qvt::frontend
