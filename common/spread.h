// A set of measurements as its median and its spread (lowest to highest), and whether
// two such sets tell a difference: only when their spreads share no value. The demo
// client, the server display and the benchmarks compare rates this way.
#pragma once

#include <algorithm>
#include <vector>

namespace qvt {

// The median of values (the mean of the middle two for an even count); 0 when empty.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Spread {
  int count = 0;  // values; 0: nothing measured
  double median = 0, low = 0, high = 0;
};

inline Spread SpreadOf(const std::vector<double>& values) {
  Spread s;
  if (values.empty()) return s;
  s.count = static_cast<int>(values.size());
  s.median = Median(values);
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  s.low = *low;
  s.high = *high;
  return s;
}

// The two spreads do not overlap.
inline bool Apart(const Spread& a, const Spread& b) { return a.low > b.high || b.low > a.high; }

}  // namespace qvt
