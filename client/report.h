// What the demo client prints: the heading, a progress line per interval, the results
// side by side and the comparison, or all of it as one JSON object (its schema is in
// the README, under cpa_c). Pure text; nothing here talks to the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "client/exchange.h"
#include "client/measure.h"
#include "client/product_query.h"

namespace demo {

// What a whole run measured, and how it was set up.
struct Report {
  std::string host;
  std::string address;  // dotted; empty until the host is resolved
  Protocol protocol = Protocol::kTcp;
  bool timed = true;
  std::chrono::milliseconds turn_time{1000};  // timed: each turn's planned length
  std::int32_t turn_bytes = 0;                // otherwise: each turn's transfer size
  int rounds = 3;
  int block = 8192;
  Payload payload = Payload::kText;
  // How TCP data goes out: "sendfile" (from a memory file) or "send" (from a buffer);
  // empty for UDP.
  std::string send_call;
  std::string bind;
  ProductAnswer product;          // port 0: not asked
  std::vector<PortResult> ports;  // the ports measured, the Compacta port first
  std::vector<std::string> notes;
  std::string error;  // the first failure; empty when none
};

// The lines before the measuring starts: what is measured, the notes, the product.
std::string FormatHeading(const Report& report);

// The progress lines: a heading, then one line per interval of a turn.
std::string IntervalHeading();
std::string FormatInterval(int round, Role role, int port, double from, double to,
                           std::int64_t bytes);

// The results side by side, one column per port, then the comparison and what failed.
std::string FormatTable(const Report& report);

// The whole report as one JSON object, with a trailing newline.
std::string FormatJson(const Report& report);
// A bad command line as JSON: {"error": message}.
std::string FormatJsonError(const std::string& error);

}  // namespace demo
