// The demo client's work: compat checks and timed transfers against the demo server, the
// command line that drives them, and the table and JSON that show the results.
//
// One exchange on the wire: the client sends a 4-byte request word (signed, network
// order). A word of 10 or more announces a transfer of that many bytes, which follow;
// a smaller word is a compat packet carrying the client's demo protocol version. The
// server answers with a 4-byte reply (network order): the announced size after a
// transfer, its own version after a compat packet. Over TCP one exchange is one
// connection. Over UDP each data datagram is acknowledged by a 4-byte datagram before
// the client sends the next.
//
// Nothing here throws; every failure comes back as false plus a one-line message.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

namespace demo {

inline constexpr std::int32_t kClientVersion = 1;
inline constexpr std::int32_t kMinTransfer = 10;
inline constexpr std::int32_t kMaxTransfer = 2147483647;
inline constexpr int kMaxTcpBlock = 65536;
inline constexpr int kMaxUdpBlock = 65507;  // the largest IPv4 UDP payload
inline constexpr int kMaxRepeat = 1000;
// The server's acknowledgment of each UDP data datagram, byte for byte.
inline constexpr std::uint8_t kUdpAck[4] = {0xFF, 0xFF, 0xFF, 0x7F};

// Exit statuses of cpa_c.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // some exchange with the server failed
inline constexpr int kExitUsage = 2;    // bad command line

enum class Protocol { kTcp, kUdp };
enum class Role { kCompacta, kPlain };
// What the transfers carry; only matters to the product in between, which compresses.
enum class Payload { kText, kZeros, kRandom };

const char* ProtocolName(Protocol protocol);  // "TCP" or "UDP"
const char* RoleName(Role role);              // "Compacta" or "plain"

// Everything the command line sets, with its defaults.
struct Options {
  std::string host;
  int compacta_port = 8000;
  int plain_port = 8001;
  Protocol protocol = Protocol::kTcp;
  std::int32_t size = 10000000;
  int block = 8192;  // already clamped to kMaxUdpBlock for UDP
  int repeat = 1;
  bool run_compacta = true;
  bool run_plain = true;
  Payload payload = Payload::kText;
  std::chrono::milliseconds timeout{10000};
  bool json = false;
  bool help = false;  // --help seen: print Usage() and nothing else
};

// Parses args (args[0] is the program name) into *options. On a bad option or value
// returns false with a one-line message in *error. When --help is seen, returns true at
// once with options->help set and no host required.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error);

// The --help text, ending in a newline.
std::string Usage();

// A byte count: decimal digits, optionally followed by K, M or G (1024-based, either
// case). False on anything else, on more than 18 digits or on a value above 2^62.
bool ParseBytes(const std::string& text, std::int64_t* value);

// Looks host (a name or dotted IPv4 address) up, IPv4 only.
bool ResolveHost(const std::string& host, in_addr* address, std::string* error);

// Where one port's exchanges go, and how long any single wait may last.
struct Target {
  std::string host;  // as given, for messages
  in_addr address{};
  int port = 0;
  Protocol protocol = Protocol::kTcp;
  std::chrono::milliseconds timeout{10000};
};

// One compat exchange: sends word (below kMinTransfer) and stores the server's reply.
bool ExchangeCompat(const Target& target, std::int32_t word, std::int32_t* reply,
                    std::string* error);

// The compat check: sends kClientVersion and fails unless the server answers it too.
bool CheckCompat(const Target& target, std::string* error);

// One timed transfer of size bytes, sent as blocks of block.size() bytes from block
// (the last one shorter). *seconds runs from just before connecting to the reply. Fails
// unless the reply equals size.
bool Transfer(const Target& target, std::int32_t size, std::span<const char> block, double* seconds,
              std::string* error);

// block_size bytes of the given kind; the same bytes for the same arguments.
std::vector<char> MakePayload(Payload payload, int block_size);

// What one port's transfers measured.
struct PortResult {
  Role role = Role::kCompacta;
  int port = 0;
  std::int64_t bytes = 0;       // per transfer
  std::vector<double> seconds;  // one per transfer, in order
};

// What a whole run measured, in the order the ports ran.
struct Report {
  std::string host;
  Protocol protocol = Protocol::kTcp;
  std::int64_t size = 0;
  int block = 0;
  int repeat = 1;
  Payload payload = Payload::kText;
  std::vector<PortResult> ports;
};

// The median of values (the mean of the middle two for an even count); 0 when empty.
double Median(std::vector<double> values);

// Megabytes (10^6 bytes) per second, or 0 when seconds is not positive.
double MegabytesPerSecond(std::int64_t bytes, double seconds);

// The compat check and then options.repeat timed transfers on one port. On failure the
// message names host, port, role, protocol and the exchange.
bool RunPort(const Options& options, const in_addr& address, Role role, std::span<const char> block,
             PortResult* result, std::string* error);

// The results side by side, one column per port, and the rate ratio when both ran.
std::string FormatTable(const Report& report);

// The results as one JSON object (with a trailing newline).
std::string FormatJson(const Report& report);

// Runs every port the options ask for, one after the other (Compacta first), and prints
// the table or JSON on out. A failure prints "cpa_c: MESSAGE" on err. Returns the exit
// status.
int RunClient(const Options& options, std::ostream& out, std::ostream& err);

// The whole program over its arguments: --help, usage errors, then RunClient.
int CommandLineMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace demo
