// The scale of the rate-over-time traces. Both ports are drawn on one scale, so that
// their traces compare at a glance the way the two bars do.
#pragma once

#include <algorithm>

#include "frontend/rates.h"

namespace qvt::frontend {

// The highest rate (MB/s) of either port in the last minute: the top of both traces;
// 0 while neither port received anything.
inline double TraceTop(const RateBoard& board) {
  double top = 0;
  for (int port = 0; port < 2; ++port) {
    for (double rate : board.History(port)) top = std::max(top, rate);
  }
  return top;
}

}  // namespace qvt::frontend
