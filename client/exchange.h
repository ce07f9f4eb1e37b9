// The demo wire protocol from the client's side: compat checks and transfers.
//
// One exchange on the wire: the client sends a 4-byte request word (signed, network
// order). A word of 10 or more announces a transfer of that many bytes, which follow;
// a smaller word is a compat packet carrying the client's demo protocol version. The
// server answers with a 4-byte reply (network order): the announced size after a
// transfer, its own version after a compat packet. Over TCP one exchange is one
// connection, and a port serves one connection at a time (the next waits in its
// listen queue). Over UDP each data datagram is acknowledged by the datagram
// FF FF FF 7F before the client sends the next (stop-and-wait), and the acknowledgment
// carries no number: a port inside another client's transfer takes any datagram,
// a compat packet included, as data of that transfer and acknowledges it.
//
// Nothing here throws; every failure comes back as false plus a one-line message.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/io.h"

namespace demo {

inline constexpr std::int32_t kClientVersion = 1;
inline constexpr std::int32_t kMinTransfer = 10;
inline constexpr std::int32_t kMaxTransfer = 2147483647;  // the request word is signed
inline constexpr int kMaxTcpBlock = 65536;
inline constexpr int kMaxUdpBlock = 65507;  // the largest IPv4 UDP payload
// The server's acknowledgment of each UDP data datagram, byte for byte.
inline constexpr std::uint8_t kUdpAck[4] = {0xFF, 0xFF, 0xFF, 0x7F};
// A UDP datagram whose acknowledgment has not come is sent again this many times.
inline constexpr int kUdpResends = 3;
// ... after this long (or the time-out, when that is shorter).
inline constexpr std::chrono::milliseconds kUdpResendWait{1000};
// How long a port inside a transfer whose client has gone stays busy, at most: the
// server's stall watch ends such a transfer after ten checks 3 s apart.
inline constexpr int kBusySeconds = 30;

enum class Protocol { kTcp, kUdp };
// What the transfers carry; only matters to the product in between, which compresses.
enum class Payload { kText, kZeros, kRandom };

const char* ProtocolName(Protocol protocol);  // "TCP" or "UDP"
const char* PayloadName(Payload payload);     // "text", "zeros" or "random"

// block_size bytes of the given kind; the same bytes for the same arguments.
std::vector<char> MakePayload(Payload payload, int block_size);

// Looks host (a name or dotted IPv4 address) up, IPv4 only.
bool ResolveHost(const std::string& host, in_addr* address, std::string* error);

// Where one port's exchanges go, and how long any single wait may last.
struct Target {
  std::string host;  // as given, for messages
  in_addr address{};
  int port = 0;
  Protocol protocol = Protocol::kTcp;
  std::chrono::milliseconds timeout{10000};
  std::optional<in_addr> source;  // the local address to send from; any when empty
  // A memory file holding the transfer block's bytes (MakePayloadFile): TCP data then
  // goes out of it with sendfile(), without a copy from user memory; -1 for send().
  int payload_file = -1;
};

// A memory file holding block, for Target::payload_file; none when the system has no
// memory files.
qvt::UniqueFd MakePayloadFile(std::span<const char> block);

// A socket for one exchange: bound to target.source when given, connected (for UDP:
// so that only the server's datagrams arrive and an ICMP refusal shows up), blocking,
// with the time-out on every send and receive.
bool Connect(const Target& target, qvt::UniqueFd* fd, std::string* error);

// One compat exchange: sends word (below kMinTransfer) and stores the server's reply.
bool ExchangeCompat(const Target& target, std::int32_t word, std::int32_t* reply,
                    std::string* error);

enum class Compat {
  kOk,      // the server answered kClientVersion
  kBusy,    // the port is inside another client's transfer; error says so and when it ends
  kFailed,  // error says why
};
// The compat check: sends kClientVersion and expects the server's version, the same.
Compat CheckCompat(const Target& target, std::string* error);

// What one transfer moved. On success moved is the whole size (unless it ended early).
struct TransferResult {
  std::int64_t moved = 0;  // bytes sent (TCP) or acknowledged (UDP)
  double seconds = 0;      // from just before connecting to the reply (or the failure)
  int resent = 0;          // UDP datagrams sent again when no acknowledgment came
  // UDP: the reply came before the last datagram went, because an acknowledgment was
  // lost and the server counted that datagram's second copy as more data.
  bool ended_early = false;
  // TCP with a payload file: sendfile() was refused, and the data went with send().
  bool copied = false;
};

// Called as data goes, with the bytes moved so far in this transfer.
using Progress = std::function<void(std::int64_t moved)>;

// One timed transfer of size bytes, sent as blocks of block.size() bytes from block
// (the last one shorter). Fails unless the reply equals size; *result tells what was
// moved either way.
bool Transfer(const Target& target, std::int32_t size, std::span<const char> block,
              TransferResult* result, std::string* error, const Progress& progress = nullptr);

}  // namespace demo
