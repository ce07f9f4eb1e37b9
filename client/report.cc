/*
 * Turns a Report into text: the heading, one progress line per interval, a side-by-side table
 * ending in the comparison line, or the same content as one JSON object. The rates, spreads and
 * ratio come from SampleRates, SpreadOf and Compare; this file only formats them. Text rows go
 * through TableRow, which pads the label to 20 characters and every cell but the last to 25. JSON
 * is built by plain string concatenation: every string goes through JsonString, and empty or
 * unknown values become null.
 */
#include "client/report.h"

#include <algorithm>
#include <cstdio>

#include "client/units.h"

namespace demo {
namespace {

constexpr std::size_t kLabelWidth = 20;
constexpr std::size_t kColumnWidth = 25;

// Pads but never truncates. Text as long as the width or longer shifts the later columns right.
std::string Pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string TableRow(const std::string& label, const std::vector<std::string>& cells) {
  std::string line = Pad(label, kLabelWidth);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // The last cell is left unpadded, so rows carry no trailing spaces.
    line += i + 1 < cells.size() ? Pad(cells[i], kColumnWidth) : cells[i];
  }
  return line + "\n";
}

std::string Capitalized(std::string text) {
  // ASCII only: subtracting 32 turns 'a' through 'z' into 'A' through 'Z'.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}

std::string PortName(const PortResult& port) {
  return Capitalized(RoleName(port.role)) + " port " + std::to_string(port.port);
}

std::string TurnText(const Report& report) {
  // turn_time is in milliseconds. For example, 1500 ms prints as "1.5 s" under %g.
  return report.timed ? FormatDouble("%g s", report.turn_time.count() / 1000.0) + " per turn"
                      : "one transfer of " + std::to_string(report.turn_bytes) + " bytes per turn";
}

// Returns the first port with that role, or nullptr when that role was not run.
const PortResult* Find(const Report& report, Role role) {
  for (const PortResult& port : report.ports) {
    if (port.role == role) return &port;
  }
  return nullptr;
}

std::string RatioText(double ratio) { return FormatDouble("%.2f", ratio); }

std::string ComparisonLine(const Report& report) {
  const PortResult* compacta = Find(report, Role::kCompacta);
  const PortResult* plain = Find(report, Role::kPlain);
  // Returns no line unless both a Compacta and a plain port were run.
  if (compacta == nullptr || plain == nullptr) return "";
  const Comparison c = Compare(*compacta, *plain);
  if (!c.available) {
    // The Compacta port is checked first, so its failure is the one named when both ports failed.
    for (const PortResult* port : {compacta, plain}) {
      if (!port->error.empty()) {
        return "No comparison: the " + std::string(RoleName(port->role)) +
               " port failed in round " + std::to_string(port->failed_round) +
               " (see the message on standard error).\n";
      }
    }
    return "No comparison: a port measured nothing.\n";
  }
  const std::string range = RatioText(c.low) + " to " + RatioText(c.high);
  // The smaller sample count of the two ports decides. Below 2, at least one port has a single
  // rate and no range, so the ratio is shown without a verdict.
  const int samples =
      std::min(SpreadOf(SampleRates(*compacta)).count, SpreadOf(SampleRates(*plain)).count);
  if (samples < 2) {
    return "Compacta port ran at " + RatioText(c.ratio) +
           "x the plain port's rate, but a single transfer shows no spread to tell a difference "
           "from noise by (use --rounds 3 or more).\n";
  }
  if (!c.differs) {
    return "No difference measured: the two ports' rates overlap (Compacta/plain " +
           RatioText(c.ratio) + ", range " + range + ").\n";
  }
  return "Compacta port ran at " + RatioText(c.ratio) + "x the plain port's rate (range " + range +
         ": the two ports' rates do not overlap).\n";
}

// ---- JSON ----

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // The loop variable is unsigned char, so bytes from 0x80 up compare above 0x20 instead of as
  // negative values and are copied as they are.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string JsonOrNull(const std::string& text) { return text.empty() ? "null" : JsonString(text); }
std::string JsonBool(bool value) { return value ? "true" : "false"; }
std::string JsonNumber(double value, const char* format = "%.6f") {
  return FormatDouble(format, value);
}
// A rate of zero or below is written as null, not 0.
std::string JsonRate(double value) { return value > 0 ? JsonNumber(value, "%.3f") : "null"; }

std::string JsonProduct(const ProductAnswer& p) {
  // A port of 0 means the product was not asked, so the whole field is null.
  if (p.port == 0) return "null";
  std::string version = "null";
  if (p.answered) {
    // Splits the version word inline. For example, 0x0210 gives version 0, compatibility 2 (bits 8
    // to 12) and build 16.
    version = "{\"version\": " + std::to_string(p.vers_info >> 13) +
              ", \"compatibility\": " + std::to_string((p.vers_info >> 8) & 0x1F) +
              ", \"build\": " + std::to_string(p.vers_info & 0xFF) + "}";
  }
  // The product flags are null unless the record arrived, so an unknown never reads as false.
  const auto known = [&](bool value) { return p.described ? JsonBool(value) : "null"; };
  return "{\"port\": " + std::to_string(p.port) + ", \"answered\": " + JsonBool(p.answered) +
         ", \"rc\": " + (p.answered ? std::to_string(p.rc) : "null") + ", \"version\": " + version +
         ", \"compacta\": " + known(p.compacta) + ", \"cloaker\": " + known(p.cloaker) +
         ", \"os\": " + (p.described ? JsonString(p.os) : "null") +
         ", \"problem\": " + JsonOrNull(p.problem) + "}";
}

std::string JsonTurn(const Turn& t) {
  std::string samples;
  for (const Sample& s : t.samples) {
    samples += std::string(samples.empty() ? "" : ", ") + "{\"bytes\": " + std::to_string(s.bytes) +
               ", \"seconds\": " + JsonNumber(s.seconds) + "}";
  }
  return "{\"round\": " + std::to_string(t.round) + ", \"complete\": " + JsonBool(t.complete) +
         ", \"bytes\": " + std::to_string(t.bytes) + ", \"seconds\": " + JsonNumber(t.seconds) +
         ", \"mb_per_s\": " + JsonRate(MegabytesPerSecond(t.bytes, t.seconds)) +
         ", \"warmups\": " + std::to_string(t.warmups) +
         ", \"resent\": " + std::to_string(t.resent) + ",\n         \"transfers\": [" + samples +
         "]}";
}

std::string JsonPort(const PortResult& port) {
  std::string turns;
  for (const Turn& t : port.turns)
    turns += (turns.empty() ? "\n        " : ",\n        ") + JsonTurn(t);
  const Spread s = SpreadOf(SampleRates(port));
  // The rate is null when the port counted no transfers.
  const std::string rate = s.count == 0 ? "null"
                                        : "{\"median\": " + JsonRate(s.median) +
                                              ", \"low\": " + JsonRate(s.low) +
                                              ", \"high\": " + JsonRate(s.high) + "}";
  return std::string("{\"port\": ") + std::to_string(port.port) + ", \"role\": \"" +
         (port.role == Role::kCompacta ? "compacta" : "plain") + "\",\n      \"turns\": [" + turns +
         (turns.empty() ? "" : "\n      ") + "],\n      \"mb_per_s\": " + rate +
         ", \"error\": " + JsonOrNull(port.error) + "}";
}

std::string JsonComparison(const Report& report) {
  const PortResult* compacta = Find(report, Role::kCompacta);
  const PortResult* plain = Find(report, Role::kPlain);
  if (compacta == nullptr || plain == nullptr) return "null";
  const Comparison c = Compare(*compacta, *plain);
  // null whenever no ratio could be formed; the ports' own error fields say why.
  if (!c.available) return "null";
  return "{\"ratio\": " + JsonNumber(c.ratio, "%.4f") + ", \"low\": " + JsonNumber(c.low, "%.4f") +
         ", \"high\": " + JsonNumber(c.high, "%.4f") + ", \"difference\": " + JsonBool(c.differs) +
         "}";
}

}  // namespace

std::string FormatHeading(const Report& report) {
  // The resolved address is added in parentheses only when it is known and differs from the name
  // typed. The word is "round" only for exactly 1.
  std::string text =
      "cpa_c to " + report.host +
      (report.address.empty() || report.address == report.host ? "" : " (" + report.address + ")") +
      ": " + ProtocolName(report.protocol) + ", " + std::to_string(report.rounds) +
      (report.rounds == 1 ? " round, " : " rounds, ") + TurnText(report) + ", " +
      std::to_string(report.block) + "-byte " +
      (report.protocol == Protocol::kUdp ? "datagrams" : "sends") + " of " +
      PayloadName(report.payload) + " data" +
      (report.send_call.empty() ? "" : " with " + report.send_call + "()") +
      (report.bind.empty() ? "" : ", from " + report.bind) +
      "\n";
  for (const std::string& note : report.notes) text += "Note: " + note + "\n";
  // The product line appears only when the product was asked.
  if (report.product.port != 0) text += DescribeProduct(report.product, report.host) + "\n";
  return text;
}

std::string IntervalHeading() {
  return "\nRound  Port              Interval             Transfer            Rate\n";
}

// The rate is bytes over (to - from) seconds. For example, 1.00-2.00 s over a given byte count is
// that count per second.
std::string FormatInterval(int round, Role role, int port, double from, double to,
                           std::int64_t bytes) {
  char interval[48];
  std::snprintf(interval, sizeof interval, "%.2f-%.2f s", from, to);
  char line[192];
  const std::string who = std::string(RoleName(role)) + " " + std::to_string(port);
  // Fixed buffers: snprintf cuts anything that does not fit rather than overrunning.
  std::snprintf(line, sizeof line, "%-6d %-17s %-16s %12s %15s\n", round, who.c_str(), interval,
                MegabytesText(bytes).c_str(),
                RateText(MegabytesPerSecond(bytes, to - from)).c_str());
  return line;
}

std::string FormatTable(const Report& report) {
  // Without a single turn on any port there is no table and no comparison line at all.
  const bool measured = std::any_of(report.ports.begin(), report.ports.end(),
                                    [](const PortResult& port) { return !port.turns.empty(); });
  if (!measured) return "";
  std::vector<std::string> heads, protocols, rounds, transfers, bytes, seconds, medians, spreads,
      resent;
  bool any_resent = false;
  for (const PortResult& port : report.ports) {
    const Spread s = SpreadOf(SampleRates(port));
    std::int64_t total = 0;
    double time = 0;
    int complete = 0, resends = 0;
    for (const Turn& t : port.turns) {
      total += t.bytes;
      time += t.seconds;
      complete += t.complete ? 1 : 0;
      resends += t.resent;
    }
    heads.push_back(PortName(port));
    protocols.push_back(ProtocolName(report.protocol));
    // For example, "2 of 3, failed in round 3": complete turns out of the planned rounds, plus
    // where a failure stopped the port.
    rounds.push_back(
        std::to_string(complete) + " of " + std::to_string(report.rounds) +
        (port.error.empty() ? "" : ", failed in round " + std::to_string(port.failed_round)));
    transfers.push_back(std::to_string(s.count));
    bytes.push_back(MegabytesText(total));
    seconds.push_back(FormatDouble("%.2f", time));
    medians.push_back(s.count == 0 ? "-" : RateText(s.median));
    spreads.push_back(s.count == 0 ? "-"
                                   : FormatDouble("%.1f", s.low) + " to " +
                                         FormatDouble("%.1f", s.high) + " MB/s");
    resent.push_back(std::to_string(resends));
    any_resent |= resends > 0;
  }
  std::string table = "\n" + TableRow("", heads) + TableRow("Protocol", protocols) +
                      TableRow("Rounds", rounds) + TableRow("Transfers counted", transfers) +
                      TableRow("Transferred", bytes) + TableRow("Seconds", seconds) +
                      TableRow("Rate, median", medians) + TableRow("Rate, low to high", spreads);
  // The resent row is printed only when some port actually resent a datagram.
  if (any_resent) table += TableRow("Datagrams resent", resent);
  table += ComparisonLine(report);
  if (report.protocol == Protocol::kUdp) {
    table +=
        "Over UDP every datagram waits for its acknowledgment (stop-and-wait): these rates are "
        "bound by the round trip, not by the bandwidth.\n";
  }
  return table;
}

// Keys appear in a fixed order. The turn seconds and turn bytes fields are each null in the mode
// that does not use them.
std::string FormatJson(const Report& report) {
  std::string ports;
  for (const PortResult& port : report.ports) {
    ports += (ports.empty() ? "\n    " : ",\n    ") + JsonPort(port);
  }
  std::string notes;
  for (const std::string& note : report.notes)
    notes += (notes.empty() ? "" : ", ") + JsonString(note);
  return "{\n  \"host\": " + JsonString(report.host) +
         ",\n  \"address\": " + JsonOrNull(report.address) + ",\n  \"protocol\": \"" +
         (report.protocol == Protocol::kUdp ? "udp" : "tcp") + "\",\n  \"mode\": \"" +
         (report.timed ? "time" : "bytes") + "\",\n  \"turn_seconds\": " +
         (report.timed ? JsonNumber(report.turn_time.count() / 1000.0, "%.3f") : "null") +
         ",\n  \"turn_bytes\": " + (report.timed ? "null" : std::to_string(report.turn_bytes)) +
         ",\n  \"rounds\": " + std::to_string(report.rounds) +
         ",\n  \"block\": " + std::to_string(report.block) + ",\n  \"data\": \"" +
         PayloadName(report.payload) + "\",\n  \"send_call\": " + JsonOrNull(report.send_call) +
         ",\n  \"bind\": " + JsonOrNull(report.bind) +
         ",\n  \"product\": " + JsonProduct(report.product) + ",\n  \"ports\": [" + ports +
         (ports.empty() ? "" : "\n  ") + "],\n  \"comparison\": " + JsonComparison(report) +
         ",\n  \"notes\": [" + notes + "],\n  \"error\": " + JsonOrNull(report.error) + "\n}\n";
}

// The error object carries no other field.
std::string FormatJsonError(const std::string& error) {
  return "{\n  \"error\": " + JsonString(error) + "\n}\n";
}

}  // namespace demo
