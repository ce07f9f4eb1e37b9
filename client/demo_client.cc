/*
 * Runs one client session. It resolves the server (and the --bind address), optionally asks the
 * product, and builds the payload block once. It then runs each scheduled turn against the
 * PortResult of its role. Failed turns become messages on err and in the report, and the failing
 * port is skipped from then on. Finish prints the table or the JSON and turns the report's first
 * error into the exit status.
 */
#include "client/demo_client.h"

#include <arpa/inet.h>

#include <optional>
#include <ostream>

namespace demo {
namespace {

// Gives "HOST port N (ROLE, PROTOCOL)", the prefix of every failure message.
std::string Where(const Options& options, int port, Role role) {
  return options.host + " port " + std::to_string(port) + " (" + RoleName(role) + ", " +
         ProtocolName(options.protocol) + ")";
}

std::string Dotted(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// The message of a turn that did not end kDone, naming the port and the round.
std::string TurnFailure(const Options& options, const PortResult& port, const Turn& turn,
                        TurnEnd end, const std::string& what) {
  const std::string where = Where(options, port.port, port.role);
  // The round text is empty for one-round runs. With rounds = 3 and turn.round = 2 it is " round
  // 2".
  const std::string round = options.rounds == 1 ? "" : " round " + std::to_string(turn.round);
  // A busy port gets only the location and text. A compat failure gets the round but no byte
  // counts. Only kFailed (and kDone) fall through to the detailed message.
  switch (end) {
    case TurnEnd::kBusy:
      return where + " " + what;
    case TurnEnd::kCompatFailed:
      return where + round + " compat check: " + what;
    case TurnEnd::kFailed:
    case TurnEnd::kDone:
      break;
  }
  // partial_bytes and partial_seconds describe the transfer that failed. The clause below sums the
  // completed samples before it.
  std::string message = where + round + ": " + what + "; it had moved " +
                        std::to_string(turn.partial_bytes) + " bytes in " +
                        FormatDouble("%.2f s", turn.partial_seconds);
  if (!turn.samples.empty()) {
    message += "; before it" + (round.empty() ? "" : " in" + round) + ": " +
               std::to_string(turn.samples.size()) +
               (turn.samples.size() == 1 ? " transfer, " : " transfers, ") +
               MegabytesText(turn.bytes) + " in " + FormatDouble("%.2f s", turn.seconds) + " (" +
               RateText(MegabytesPerSecond(turn.bytes, turn.seconds)) + ")";
  }
  if (turn.resent > 0) message += "; " + std::to_string(turn.resent) + " datagrams were resent";
  return message;
}

Report NewReport(const Options& options) {
  Report report;
  report.host = options.host;
  report.protocol = options.protocol;
  report.timed = options.bytes == 0;
  // The total time is split evenly over the rounds. For example, 10 s over 2 rounds gives each
  // turn 5 s.
  report.turn_time = options.time / options.rounds;
  report.turn_bytes = options.bytes;
  report.rounds = options.rounds;
  report.block = options.block;
  report.payload = options.payload;
  report.bind = options.bind;
  report.notes = options.notes;
  // Compacta is pushed before plain, and only enabled roles get an entry, so ports holds zero, one
  // or two entries in that order.
  for (Role role : {Role::kCompacta, Role::kPlain}) {
    if (!(role == Role::kCompacta ? options.run_compacta : options.run_plain)) continue;
    report.ports.push_back(
        {role, role == Role::kCompacta ? options.compacta_port : options.plain_port, {}, ""});
  }
  return report;
}

int Finish(const Options& options, const Report& report, std::ostream& out) {
  out << (options.json ? FormatJson(report) : FormatTable(report));
  out.flush();
  // Any error recorded in the report makes the exit status kExitFailure, even though every other
  // turn ran.
  return report.error.empty() ? kExitOk : kExitFailure;
}

}  // namespace

int RunClient(const Options& options, std::ostream& out, std::ostream& err) {
  Report report = NewReport(options);
  // fail prints every message, but the report keeps only the first, which Finish then tests.
  const auto fail = [&](const std::string& message) {
    err << "cpa_c: " << message << "\n";
    err.flush();
    if (report.error.empty()) report.error = message;
  };
  in_addr address{};
  std::string error;
  if (!ResolveHost(options.host, &address, &error)) {
    fail(error);
    return Finish(options, report, out);
  }
  report.address = Dotted(address);
  std::optional<in_addr> source;
  if (!options.bind.empty()) {
    in_addr local{};
    if (!ResolveHost(options.bind, &local, &error)) {
      fail("--bind: " + error);
      return Finish(options, report, out);
    }
    source = local;
  }
  if (options.product_port != 0) {
    report.product = AskProduct(address, options.product_port, source);
  }
  // The one buffer every send of the run goes out from, and for TCP the memory file
  // that holds the same bytes, for sendfile().
  const std::vector<char> block = MakePayload(options.payload, options.block);
  // payloadFile is only opened for TCP with zero_copy. When it cannot be made, send_call becomes
  // "send" and a note explains why.
  qvt::UniqueFd payloadFile;
  if (options.protocol == Protocol::kTcp) {
    if (options.zero_copy) payloadFile = MakePayloadFile(block);
    report.send_call = payloadFile ? "sendfile" : "send";
    if (options.zero_copy && !payloadFile) {
      report.notes.push_back("no memory file for sendfile(): the data goes with send()");
    }
  }
  if (!options.json) {
    out << FormatHeading(report);
    out.flush();
  }

  const TurnPlan plan{report.timed, report.turn_time, options.bytes,
                      options.json ? std::chrono::milliseconds(0) : options.interval};
  bool heading_shown = false;
  for (const Slot& slot : Schedule(options.rounds, options.run_compacta, options.run_plain)) {
    // Compacta maps to entry 0 and plain to the last entry. When only one role is enabled, both
    // expressions give index 0.
    PortResult& port = report.ports[slot.role == Role::kCompacta ? 0 : report.ports.size() - 1];
    // A port that already failed is measured no further, while the other port's slots still run.
    if (!port.error.empty()) continue;
    Target target{options.host, address, port.port, options.protocol, options.timeout, source,
                  payloadFile.get()};
    Turn turn;
    turn.round = slot.round;
    const IntervalReport progress = [&](double from, double to, std::int64_t bytes) {
      // The interval heading is written once, just before the first progress line of the whole
      // run.
      if (!heading_shown) out << IntervalHeading();
      heading_shown = true;
      out << FormatInterval(slot.round, slot.role, port.port, from, to, bytes);
      out.flush();
    };
    const TurnEnd end = RunTurn(target, plan, block, progress, &turn, &error);
    // After the first fallback, send_call is no longer "sendfile", so this note is added at most
    // once per run.
    if (turn.copied && report.send_call == "sendfile") {
      report.send_call = "send";
      report.notes.push_back("sendfile() was refused: the data went with send()");
    }
    // Busy and compat-failed turns are not kept among the port's turns. Failed turns are kept with
    // their partial figures.
    if (end != TurnEnd::kCompatFailed && end != TurnEnd::kBusy) port.turns.push_back(turn);
    if (end != TurnEnd::kDone) {
      port.error = TurnFailure(options, port, turn, end, error);
      port.failed_round = slot.round;
      fail(port.error);
    }
  }
  return Finish(options, report, out);
}

int CommandLineMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options options;
  std::string error;
  if (!ParseOptions(args, &options, &error)) {
    // In JSON mode, out also gets a JSON error object, besides the usage text on err.
    if (options.json) out << FormatJsonError(error);
    err << "cpa_c: " << error << "\nUsage: cpa_c HOST [options]; see cpa_c --help\n";
    return kExitUsage;
  }
  if (options.help) {
    out << Usage();
    return kExitOk;
  }
  return RunClient(options, out, err);
}

}  // namespace demo
