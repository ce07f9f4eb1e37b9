#include "client/measure.h"

#include <algorithm>
#include <cmath>

#include "client/units.h"

namespace demo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t kFirstWarmup = 10000;
constexpr std::int32_t kSmallestTransfer = 1000;
constexpr std::int32_t kLargestTransfer = 2000000000;
// Samples a timed turn is cut into: each one transfer.
constexpr int kSamplesPerTurn = 4;
// A warm-up transfer that lasts this part of a sample shows the rate well enough.
constexpr int kWarmupPart = 8;

double Since(Clock::time_point start, Clock::time_point now) {
  return std::chrono::duration<double>(now - start).count();
}

// Reports the bytes moved in each interval of a turn. An interval line goes out at
// the first progress after each boundary; in a timed turn a boundary closer than a
// tenth of an interval to the turn's end is left out, so that the last line does not
// cover a moment.
class IntervalClock {
 public:
  IntervalClock(Clock::time_point start, std::chrono::milliseconds interval,
                Clock::time_point last_boundary, const IntervalReport& report)
      : start_(start),
        interval_(interval),
        last_boundary_(last_boundary),
        report_(report),
        last_(start),
        next_(start + interval) {}

  void Moved(std::int64_t bytes) {
    if (!On()) return;
    const Clock::time_point now = Clock::now();
    if (now < next_ || next_ > last_boundary_) return;
    Emit(now, bytes);
    while (next_ <= now) next_ += interval_;
  }

  void Finish(Clock::time_point now, std::int64_t bytes) {
    if (On() && (now > last_ || bytes > last_bytes_)) Emit(now, bytes);
  }

 private:
  bool On() const { return interval_.count() > 0 && report_; }
  void Emit(Clock::time_point now, std::int64_t bytes) {
    report_(Since(start_, last_), Since(start_, now), bytes - last_bytes_);
    last_ = now;
    last_bytes_ = bytes;
  }

  const Clock::time_point start_;
  const std::chrono::milliseconds interval_;
  const Clock::time_point last_boundary_;
  const IntervalReport& report_;
  Clock::time_point last_;
  std::int64_t last_bytes_ = 0;
  Clock::time_point next_;
};

}  // namespace

const char* RoleName(Role role) { return role == Role::kCompacta ? "Compacta" : "plain"; }

std::vector<Slot> Schedule(int rounds, bool compacta, bool plain) {
  std::vector<Slot> slots;
  for (int round = 1; round <= rounds; ++round) {
    const Role first = round % 2 == 1 ? Role::kCompacta : Role::kPlain;
    const Role second = first == Role::kCompacta ? Role::kPlain : Role::kCompacta;
    for (Role role : {first, second}) {
      if (role == Role::kCompacta ? compacta : plain) slots.push_back({round, role});
    }
  }
  return slots;
}

std::int32_t TransferSizeFor(double bytes) {
  if (!(bytes > kSmallestTransfer)) return kSmallestTransfer;
  if (bytes >= kLargestTransfer) return kLargestTransfer;
  const double decade = std::pow(10.0, std::floor(std::log10(bytes)));
  for (double step : {5.0, 2.0, 1.0}) {
    if (step * decade <= bytes) return static_cast<std::int32_t>(step * decade);
  }
  return static_cast<std::int32_t>(decade);
}

TurnEnd RunTurn(const Target& target, const TurnPlan& plan, std::span<const char> block,
                const IntervalReport& report, Turn* turn, std::string* error) {
  switch (CheckCompat(target, error)) {
    case Compat::kOk:
      break;
    case Compat::kBusy:
      return TurnEnd::kBusy;
    case Compat::kFailed:
      return TurnEnd::kCompatFailed;
  }
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + plan.time;
  IntervalClock ticks(start, plan.interval,
                      plan.timed ? end - plan.interval / 10 : Clock::time_point::max(), report);
  const double sample_time = std::chrono::duration<double>(plan.time).count() / kSamplesPerTurn;
  bool warming = plan.timed;
  std::int32_t size = plan.timed ? kFirstWarmup : plan.bytes;
  std::int64_t moved = 0;  // by every transfer of the turn, warm-ups included
  for (;;) {
    TransferResult result;
    const bool ok = Transfer(target, size, block, &result, error,
                             [&](std::int64_t now_moved) { ticks.Moved(moved + now_moved); });
    turn->resent += result.resent;
    turn->copied = turn->copied || result.copied;
    const Clock::time_point now = Clock::now();
    if (!ok) {
      turn->partial_bytes = result.moved;
      turn->partial_seconds = result.seconds;
      ticks.Finish(now, moved + result.moved);
      *error = "transfer of " + std::to_string(size) + " bytes: " + *error;
      return TurnEnd::kFailed;
    }
    moved += result.moved;
    const double rate = result.seconds > 0 ? result.moved / result.seconds : 0;
    const double left = std::chrono::duration<double>(end - now).count();
    if (warming) {
      ++turn->warmups;
      // Up by ten each time until a transfer lasts long enough to show the rate, after
      // two at least (so that a first one held up by a moment's stall, which shows far
      // too low a rate, is followed by one that shows it), or until half the turn has
      // gone. The samples are sized from the last one.
      warming = (turn->warmups < 2 || result.seconds < sample_time / kWarmupPart) &&
                left > sample_time * 2;
      size =
          TransferSizeFor(warming ? std::min(size * 10.0, rate * sample_time) : rate * sample_time);
      continue;
    }
    turn->samples.push_back({result.moved, result.seconds});
    turn->bytes += result.moved;
    turn->seconds += result.seconds;
    // Another sample only when at least half of one fits in the time left.
    if (!plan.timed || left < result.seconds / 2) {
      ticks.Finish(now, moved);
      turn->complete = true;
      return TurnEnd::kDone;
    }
    // A sample far off its planned length sizes the next ones anew, by ten at most.
    if (result.seconds < sample_time / 4 || result.seconds > sample_time * 4) {
      size = TransferSizeFor(std::clamp(rate * sample_time, size / 10.0, size * 10.0));
    }
  }
}

std::vector<double> SampleRates(const PortResult& port) {
  std::vector<double> rates;
  for (const Turn& t : port.turns) {
    for (const Sample& s : t.samples) rates.push_back(MegabytesPerSecond(s.bytes, s.seconds));
  }
  return rates;
}

Comparison Compare(const PortResult& compacta, const PortResult& plain) {
  Comparison c;
  const Spread a = SpreadOf(SampleRates(compacta));
  const Spread b = SpreadOf(SampleRates(plain));
  if (!compacta.error.empty() || !plain.error.empty() || a.count == 0 || b.count == 0 ||
      a.low <= 0 || b.low <= 0) {
    return c;
  }
  c.available = true;
  c.ratio = a.median / b.median;
  c.low = a.low / b.high;
  c.high = a.high / b.low;
  c.differs = qvt::Apart(a, b);
  return c;
}

}  // namespace demo
