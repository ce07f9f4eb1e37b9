/*
 * Keeps, for each of two ports, the figures of the live and last transfer, the latest completed
 * transfers for a comparison, and a one-minute history of MB per second, all behind lock_.
 * Completed records finished transfers, and Sample records live ones and advances the history. The
 * readers return copies or formatted text. The engine's exchange hook feeds Completed, and
 * SampleEngineRates reads the engine's listeners into Sample.
 */
#include "frontend/rates.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "common/spread.h"
#include "engine/engine.h"

namespace qvt::frontend {
namespace {

constexpr double kMega = 1e6;
// Completed transfers a port keeps for the comparison, and how many of one size it
// compares.
constexpr std::size_t kRecent = 32;
constexpr std::size_t kCompared = 9;
// With at least this many transfers of the size on each port, their spreads decide.
constexpr int kEnoughToSpread = 3;
// With fewer, ports closer than this are not told apart: one transfer on a busy host
// varies by a third either way.
constexpr double kClearlyApart = 1.5;

// MB/s, or 0 when the duration is zero or negative.
double Rate(double bytes, double seconds) { return seconds > 0 ? bytes / seconds / kMega : 0; }

std::uint64_t Received(const LiveTransfer& t) {
  // Bytes received so far; an inactive transfer, or one whose remaining exceeds its total, counts
  // as 0.
  return t.active && t.total >= t.remaining ? t.total - t.remaining : 0;
}

}  // namespace

void RateBoard::Completed(int index, std::uint32_t bytes, double seconds) {
  if (index < 0 || index > 1 || bytes == 0) return;
  std::lock_guard lock(lock_);
  Port& p = ports_[index];
  p.figures.haveLast = true;
  p.figures.lastBytes = bytes;
  p.figures.lastSeconds = seconds;
  p.figures.lastMBps = Rate(bytes, seconds);
  p.completedBytes += bytes;
  // A transfer with no rate updates the last figures but stays out of the comparison; only the
  // newest 32 are kept.
  if (p.figures.lastMBps > 0) {
    p.recent.push_back({bytes, p.figures.lastMBps});
    if (p.recent.size() > kRecent) p.recent.erase(p.recent.begin());
  }
}

void RateBoard::Sample(const LiveTransfer (&live)[2], RateClock::time_point now) {
  std::lock_guard lock(lock_);
  for (int i = 0; i < 2; ++i) {
    PortFigures& f = ports_[i].figures;
    f.underWay = live[i].active && live[i].total > 0;
    const double seconds = std::chrono::duration<double>(now - live[i].begun).count();
    f.currentSeconds = f.underWay ? seconds : 0;
    f.currentMBps = f.underWay ? Rate(static_cast<double>(Received(live[i])), seconds) : 0;
  }
  // The first sample only sets the baseline counts and the next second boundary, so bytes received
  // earlier never show up as one huge first second.
  if (!started_) {
    started_ = true;
    nextSecond_ = now + std::chrono::seconds(1);
    for (int i = 0; i < 2; ++i)
      ports_[i].lastCounted = ports_[i].completedBytes + Received(live[i]);
    return;
  }
  // One history entry per second that has passed (a long pause gives zeros, a minute
  // of them at most).
  const auto minute = std::chrono::seconds(kHistorySeconds);
  // After a gap longer than a minute, the boundary is pulled forward, so the loop adds about a
  // minute of entries rather than one per missed second.
  if (now - nextSecond_ > minute) nextSecond_ = now - minute;
  while (now >= nextSecond_) {
    for (int i = 0; i < 2; ++i) {
      Port& p = ports_[i];
      const std::uint64_t counted = p.completedBytes + Received(live[i]);
      // In a catch-up pass, all bytes since the last count go into the first entry and later
      // entries get 0; a count that fell back gives 0 rather than wrapping.
      const std::uint64_t during = counted >= p.lastCounted ? counted - p.lastCounted : 0;
      p.lastCounted = counted;
      p.history.push_back(static_cast<double>(during) / kMega);
      if (p.history.size() > kHistorySeconds) p.history.erase(p.history.begin());
    }
    nextSecond_ += std::chrono::seconds(1);
  }
}

void RateBoard::Clear() {
  std::lock_guard lock(lock_);
  ports_ = {};
  // With started_ reset, the next Sample sets a new baseline.
  started_ = false;
}

PortFigures RateBoard::Figures(int index) const {
  std::lock_guard lock(lock_);
  return ports_[index].figures;
}

std::string RateBoard::Comparison() const {
  std::lock_guard lock(lock_);
  const std::vector<Done>& compacta = ports_[0].recent;
  const std::vector<Done>& plain = ports_[1].recent;
  // The latest size both ports have completed.
  const auto common = std::find_if(compacta.rbegin(), compacta.rend(), [&](const Done& d) {
    return std::any_of(plain.begin(), plain.end(), [&](const Done& e) { return e.bytes == d.bytes; });
  });
  if (common == compacta.rend()) return std::string();
  const auto ratesOf = [size = common->bytes](const std::vector<Done>& recent) {
    std::vector<double> rates;
    for (auto d = recent.rbegin(); d != recent.rend() && rates.size() < kCompared; ++d) {
      if (d->bytes == size) rates.push_back(d->mbps);
    }
    return rates;
  };
  const Spread a = SpreadOf(ratesOf(compacta)), b = SpreadOf(ratesOf(plain));
  const double ratio = a.median / b.median;
  // With three or more transfers of the size on both ports, Apart decides. Otherwise the medians
  // must differ by a factor of 1.5: a ratio of 1.4 is not told apart, but 0.6 is.
  const bool apart = a.count >= kEnoughToSpread && b.count >= kEnoughToSpread
                         ? Apart(a, b)
                         : ratio >= kClearlyApart || ratio <= 1 / kClearlyApart;
  if (!apart) return "no difference measured";
  // Close ratios keep a second decimal: "1.0x faster" would say nothing.
  const double factor = ratio >= 1 ? ratio : 1 / ratio;
  char text[64];
  // A factor under 1.1 keeps two decimals: a ratio of 0.95 gives a factor of 1.05 and "Compacta
  // port 1.05x slower".
  std::snprintf(text, sizeof text, "Compacta port %.*fx %s", factor < 1.1 ? 2 : 1, factor,
                ratio >= 1 ? "faster" : "slower");
  return text;
}

std::vector<double> RateBoard::History(int index) const {
  std::lock_guard lock(lock_);
  return ports_[index].history;
}

std::string RateBoard::Describe(int index) const {
  const PortFigures f = Figures(index);
  char text[96];
  // A transfer under way shows its live rate, with the last rate added when there is one; with
  // neither, the text is empty.
  if (f.underWay && f.haveLast) {
    std::snprintf(text, sizeof text, "%.1f MB/s, %.2f s (last %.1f MB/s)", f.currentMBps,
                  f.currentSeconds, f.lastMBps);
  } else if (f.underWay) {
    std::snprintf(text, sizeof text, "%.1f MB/s, %.2f s", f.currentMBps, f.currentSeconds);
  } else if (f.haveLast) {
    std::snprintf(text, sizeof text, "last %.1f MB/s in %.2f s", f.lastMBps, f.lastSeconds);
  } else {
    return std::string();
  }
  return text;
}

RateBoard& DisplayRates() {
  static RateBoard board;
  return board;
}

namespace {

std::atomic<RateBoard*> g_fed{nullptr};

void ExchangeDone(const DemoExchange& e) {
  if (RateBoard* board = g_fed.load()) board->Completed(e.compacta ? 0 : 1, e.bytes, e.seconds);
}

}  // namespace

void FeedRatesFromEngine(RateBoard* board) {
  // A null board removes the hook.
  g_fed = board;
  DemoSetExchangeHook(board != nullptr ? ExchangeDone : nullptr);
}

void SampleEngineRates(RateBoard* board, RateClock::time_point now) {
  LiveTransfer live[2];
  for (int i = 0; i < 2; ++i) {
    DemoListener& port = DemoProcessEngine().listener(i);
    live[i].total = port.total;
    live[i].remaining = port.remaining;
    // A listener counts as active whenever its total is nonzero; begunNanoseconds is read as time
    // since RateClock's epoch.
    live[i].active = live[i].total != 0;
    live[i].begun = RateClock::time_point(std::chrono::nanoseconds(port.begunNanoseconds.load()));
  }
  board->Sample(live, now);
}

}  // namespace qvt::frontend
