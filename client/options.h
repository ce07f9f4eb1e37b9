// The demo client's command line: what it sets, its parser and its help text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "client/exchange.h"
#include "client/product_query.h"

namespace demo {

inline constexpr int kMaxRounds = 100;

// Everything the command line sets, with its defaults.
struct Options {
  std::string host;
  int compacta_port = 8000;
  int plain_port = 8001;
  int product_port = kProductPort;  // 0: do not ask the product
  Protocol protocol = Protocol::kTcp;
  // Time-based (the default): each port is measured for `time` in all, in `rounds`
  // turns of time / rounds, one transfer after another.
  std::chrono::milliseconds time{3000};
  // Fixed-size (-n): each turn is one transfer of `bytes` bytes instead; 0 for none.
  std::int32_t bytes = 0;
  int rounds = 3;
  std::chrono::milliseconds interval{1000};  // between progress lines; 0 none
  int block = 8192;                          // already clamped to kMaxUdpBlock for UDP
  bool run_compacta = true;
  bool run_plain = true;
  Payload payload = Payload::kText;
  bool zero_copy = true;  // TCP data with sendfile() from a memory file; --no-zerocopy: send()
  std::chrono::milliseconds timeout{10000};
  std::string bind;  // -B: the local address to send from; empty for any
  bool json = false;
  bool help = false;               // a help request seen: print Usage() and nothing else
  std::vector<std::string> notes;  // what the parser changed, for the user
};

// Parses args (args[0] is the program name) into *options. On a bad option or value
// returns false with a one-line message in *error (options->json is set when --json
// was among the arguments, so that the failure can be told in JSON). A help request
// (-h, --help, /?, /h, /help in any case, anywhere) returns true at once with
// options->help set and no host required.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error);

// The help text, ending in a newline.
std::string Usage();

}  // namespace demo
