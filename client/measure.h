// Measuring: each port in turns, the turns of the two ports interleaved (rounds A B,
// B A, A B, ...) so that neither port always goes first, and the figures that compare
// them. A timed turn starts with short warm-up transfers, which find the rate and are
// not counted, and then sends transfers of one size, each lasting about a quarter of
// the turn, until its time is up; each of those is one sample. A fixed-size turn is
// one transfer, one sample. Each port's figures are the median of its samples' rates
// and their spread (lowest to highest), and the ratio of the medians comes with the
// range from the lowest Compacta rate over the highest plain one to the highest over
// the lowest. Two ports whose spreads overlap show no difference: the range then
// includes 1. (Several samples a turn matter: with one sample per turn and three
// rounds, two ports that do not differ at all would show a "difference" one run in
// ten by chance alone, since three and three samples fall apart that often.)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "client/exchange.h"
#include "common/spread.h"

namespace demo {

enum class Role { kCompacta, kPlain };
const char* RoleName(Role role);  // "Compacta" or "plain"

// A port's turn in one round.
struct Slot {
  int round = 0;  // from 1
  Role role = Role::kCompacta;
};
// The turns of rounds rounds, the Compacta port first in odd rounds and second in
// even ones; a port that is not measured has none.
std::vector<Slot> Schedule(int rounds, bool compacta, bool plain);

// What one turn sends.
struct TurnPlan {
  bool timed = true;
  std::chrono::milliseconds time{1000};      // timed: how long the turn lasts
  std::int32_t bytes = 0;                    // otherwise: its one transfer's size
  std::chrono::milliseconds interval{1000};  // between progress reports; 0 none
};

// One measured transfer.
struct Sample {
  std::int64_t bytes = 0;
  double seconds = 0;  // from just before connecting to the reply
};

// What one turn measured.
struct Turn {
  int round = 0;
  std::vector<Sample> samples;  // the counted transfers, in order
  std::int64_t bytes = 0;       // their sum
  double seconds = 0;           // their sum
  int warmups = 0;              // warm-up transfers, not counted
  int resent = 0;               // UDP datagrams sent again
  bool copied = false;          // sendfile() was refused: data went with send()
  bool complete = false;        // ran to its end
  // A turn that failed: what the transfer under way then had moved, and for how long.
  std::int64_t partial_bytes = 0;
  double partial_seconds = 0;
};

// The progress of a turn: bytes moved (sent over TCP, acknowledged over UDP) from
// `from` to `to`, seconds since the turn began.
using IntervalReport = std::function<void(double from, double to, std::int64_t bytes)>;

// Transfer sizes of a timed turn: the largest of 1, 2 or 5 times a power of ten that
// is at most `bytes`, from 1000 to 2 000 000 000. A series, so that the two ports,
// running at similar rates, send transfers of the same sizes, which the server
// display compares.
std::int32_t TransferSizeFor(double bytes);

enum class TurnEnd {
  kDone,
  kBusy,          // the compat check found the port inside another client's transfer
  kCompatFailed,  // the compat check failed
  kFailed,        // a transfer failed; *turn holds what was measured before
};

// One turn on target: a compat check, then transfers as plan says. *error tells why
// a turn did not end kDone.
TurnEnd RunTurn(const Target& target, const TurnPlan& plan, std::span<const char> block,
                const IntervalReport& report, Turn* turn, std::string* error);

// What one port measured over all its turns.
struct PortResult {
  Role role = Role::kCompacta;
  int port = 0;
  std::vector<Turn> turns;  // in the order they ran
  std::string error;        // the failure that ended its measuring; empty when none
  int failed_round = 0;     // the round of that failure
};

// MB/s of each sample of every turn, in order.
std::vector<double> SampleRates(const PortResult& port);

using qvt::Spread;
using qvt::SpreadOf;

struct Comparison {
  bool available = false;  // both ports measured, neither failed
  double ratio = 0;        // Compacta's median rate over the plain port's
  double low = 0, high = 0;
  bool differs = false;  // the range leaves out 1: the spreads do not overlap
};
Comparison Compare(const PortResult& compacta, const PortResult& plain);

}  // namespace demo
