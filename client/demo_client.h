// The demo client, cpa_c: it asks the product on the server's host what is installed,
// then measures the demo server's two ports in interleaved rounds and compares them.
// Its parts: units.h (the unit system), options.h (the command line), exchange.h (the
// demo wire protocol), product_query.h (the product's answer), measure.h (turns,
// rounds and the figures), report.h (text and JSON).
//
// Nothing here throws, and nothing ends the process; apps/cpa_c.cc returns the status.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "client/exchange.h"
#include "client/measure.h"
#include "client/options.h"
#include "client/product_query.h"
#include "client/report.h"
#include "client/units.h"

namespace demo {

// Exit statuses of cpa_c.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // some exchange with the server failed
inline constexpr int kExitUsage = 2;    // bad command line

// Asks the product, then runs every turn the options ask for. Text mode prints the
// heading and the progress lines on out as they come, then the results; JSON mode
// prints only the JSON object, at the end, failures included. Each failure is also
// one line "cpa_c: MESSAGE" on err. A port that fails is measured no further; the
// other goes on. Returns the exit status.
int RunClient(const Options& options, std::ostream& out, std::ostream& err);

// The whole program over its arguments: help requests, usage errors, then RunClient.
int CommandLineMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace demo
