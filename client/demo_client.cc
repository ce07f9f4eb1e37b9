#include "client/demo_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "common/bytes.h"

namespace demo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMaxTimeoutMs = 3600 * 1000;

// Closes the descriptor it owns.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string SecondsText(milliseconds timeout) {
  return Format("%g s", static_cast<double>(timeout.count()) / 1000.0);
}

// What a failed socket call means to someone running the demo.
std::string Describe(int err, const Target& target) {
  switch (err) {
    case ECONNREFUSED:
      return "connection refused; is cpa_s running on " + target.host + "?";
    case ECONNRESET:
      return "connection reset by the server";
    case EPIPE:
      return "the server closed the connection";
    default:
      return std::strerror(err);
  }
}

// ---- Command line ----------------------------------------------------------------

bool ParseInt(const std::string& text, std::int64_t low, std::int64_t high, std::int64_t* value) {
  if (text.empty() || text.size() > 18) return false;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

// SECONDS with up to millisecond precision; further digits are ignored.
bool ParseTimeout(const std::string& text, milliseconds* timeout) {
  std::size_t dot = text.find('.');
  std::string whole = text.substr(0, dot);
  std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  if (whole.empty() && fraction.empty()) return false;
  if (whole.size() > 7) return false;
  std::int64_t ms = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return false;
    ms = ms * 10 + (c - '0');
  }
  ms *= 1000;
  std::int64_t scale = 100;
  for (char c : fraction) {
    if (c < '0' || c > '9') return false;
    ms += (c - '0') * scale;
    scale /= 10;
  }
  if (ms < 1 || ms > kMaxTimeoutMs) return false;
  *timeout = milliseconds(ms);
  return true;
}

bool ParseRangedBytes(const char* name, const std::string& text, std::int64_t low,
                      std::int64_t high, std::int64_t* value, std::string* error) {
  std::int64_t v = 0;
  if (!ParseBytes(text, &v)) {
    *error = std::string(name) + ": '" + text +
             "' is not a byte count (digits, optionally followed by K, M or G)";
    return false;
  }
  if (v < low || v > high) {
    *error = std::string(name) + ": " + text + " is out of range; use " + std::to_string(low) +
             " to " + std::to_string(high) + " bytes";
    return false;
  }
  *value = v;
  return true;
}

bool ParseRangedInt(const char* name, const std::string& text, std::int64_t low, std::int64_t high,
                    std::int64_t* value, std::string* error) {
  if (ParseInt(text, low, high, value)) return true;
  *error = std::string(name) + ": '" + text + "' is not a whole number from " +
           std::to_string(low) + " to " + std::to_string(high);
  return false;
}

enum LongOnly { kCompactaPort = 256, kPlainPort, kOnly, kData };

constexpr option kLongOptions[] = {
    {"compacta-port", required_argument, nullptr, kCompactaPort},
    {"plain-port", required_argument, nullptr, kPlainPort},
    {"udp", no_argument, nullptr, 'u'},
    {"size", required_argument, nullptr, 's'},
    {"block", required_argument, nullptr, 'b'},
    {"repeat", required_argument, nullptr, 'r'},
    {"only", required_argument, nullptr, kOnly},
    {"data", required_argument, nullptr, kData},
    {"timeout", required_argument, nullptr, 't'},
    {"json", no_argument, nullptr, 'j'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

const char* LongName(int opt) {
  for (const option& o : kLongOptions) {
    if (o.name != nullptr && o.val == opt) return o.name;
  }
  return "?";
}

// The value of the long option that name (with its "--") stands for, exactly or as an
// unambiguous prefix; 0 for none.
int LongValue(const std::string& name) {
  int found = 0;
  for (const option& o : kLongOptions) {
    if (o.name == nullptr || std::string(o.name).rfind(name.substr(2), 0) != 0) continue;
    if (name.substr(2) == o.name) return o.val;
    found = found == 0 ? o.val : -1;
  }
  return found > 0 ? found : 0;
}

// The message for an option getopt_long refused; word is the argument it last moved past,
// which is the culprit for a long option but may be an earlier one for a short option
// inside a group such as -ux.
std::string GetoptError(int opt, const char* word) {
  std::string name(word, std::strcspn(word, "="));
  bool long_form = name.rfind("--", 0) == 0 && (optopt == 0 || LongValue(name) == optopt);
  if (long_form) {
    if (opt == ':') return "option '" + name + "' needs a value";
    if (optopt != 0) return "option '" + name + "' takes no value";
    return "unrecognized option '" + name + "'";
  }
  const std::string letter = std::string("-") + static_cast<char>(optopt);
  if (opt == ':') return "option '" + letter + "' needs a value";
  return "unknown option '" + letter + "'";
}

// Applies one parsed option to *options.
bool ApplyOption(int opt, const std::string& value, Options* options, std::string* error) {
  std::int64_t n = 0;
  switch (opt) {
    case kCompactaPort:
    case kPlainPort: {
      const std::string name = std::string("--") + LongName(opt);
      if (!ParseRangedInt(name.c_str(), value, 1, 65535, &n, error)) return false;
      (opt == kCompactaPort ? options->compacta_port : options->plain_port) = static_cast<int>(n);
      return true;
    }
    case 'u':
      options->protocol = Protocol::kUdp;
      return true;
    case 's':
      if (!ParseRangedBytes("--size", value, kMinTransfer, kMaxTransfer, &n, error)) return false;
      options->size = static_cast<std::int32_t>(n);
      return true;
    case 'b':
      if (!ParseRangedBytes("--block", value, 1, kMaxTcpBlock, &n, error)) return false;
      options->block = static_cast<int>(n);
      return true;
    case 'r':
      if (!ParseRangedInt("--repeat", value, 1, kMaxRepeat, &n, error)) return false;
      options->repeat = static_cast<int>(n);
      return true;
    case kOnly:
      if (value != "compacta" && value != "plain") {
        *error = "--only: '" + value + "' is neither 'compacta' nor 'plain'";
        return false;
      }
      options->run_compacta = value == "compacta";
      options->run_plain = value == "plain";
      return true;
    case kData:
      if (value == "text") {
        options->payload = Payload::kText;
      } else if (value == "zeros") {
        options->payload = Payload::kZeros;
      } else if (value == "random") {
        options->payload = Payload::kRandom;
      } else {
        *error = "--data: '" + value + "' is not one of text, zeros, random";
        return false;
      }
      return true;
    case 't':
      if (!ParseTimeout(value, &options->timeout)) {
        *error = "--timeout: '" + value + "' is not a number of seconds from 0.001 to 3600";
        return false;
      }
      return true;
    case 'j':
      options->json = true;
      return true;
  }
  *error = "internal error: unhandled option";
  return false;
}

// ---- Exchanges -------------------------------------------------------------------

timeval ToTimeval(milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms.count() % 1000 * 1000);
  return tv;
}

// Waits for a non-blocking connect to finish within the target's time-out.
bool FinishConnect(int fd, const Target& target, std::string* error) {
  const Clock::time_point deadline = Clock::now() + target.timeout;
  for (;;) {
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLOUT, 0};
    int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      *error = std::string("cannot connect: ") + std::strerror(errno);
      return false;
    }
    if (ready == 0) {
      *error = "timed out after " + SecondsText(target.timeout) + " connecting";
      return false;
    }
    break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == 0) return true;
  *error = err == ECONNREFUSED ? Describe(err, target) : "cannot connect: " + Describe(err, target);
  return false;
}

// The socket for one exchange, connected (for UDP: bound to the server's address, so
// only its datagrams arrive and an ICMP refusal shows up), blocking, with the time-out
// on every send and receive.
bool Connect(const Target& target, Fd* out, std::string* error) {
  const bool tcp = target.protocol == Protocol::kTcp;
  int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::string("cannot create a socket: ") + std::strerror(errno);
    return false;
  }
  out->Reset(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(target.port));
  addr.sin_addr = target.address;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // A signal does not stop a non-blocking connect: it carries on like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) {
      int err = errno;
      *error =
          err == ECONNREFUSED ? Describe(err, target) : "cannot connect: " + Describe(err, target);
      return false;
    }
    if (!FinishConnect(fd, target, error)) return false;
  }
  int flags = fcntl(fd, F_GETFL);
  timeval tv = ToTimeval(target.timeout);
  int one = 1;
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
      // The request word is tiny: without this it could wait for the first data block.
      (tcp && setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)) {
    *error = std::string("cannot set up the socket: ") + std::strerror(errno);
    return false;
  }
  return true;
}

std::string SendFailure(int err, const Target& target) {
  if (err == EAGAIN || err == EWOULDBLOCK) {
    return "send timed out: the server took no data for " + SecondsText(target.timeout);
  }
  if (err == ECONNREFUSED) return Describe(err, target);
  return "send failed: " + Describe(err, target);
}

bool SendAll(int fd, const void* data, std::size_t size, const Target& target, std::string* error) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = SendFailure(n < 0 ? errno : EPIPE, target);
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool SendWord(int fd, std::int32_t word, const Target& target, std::string* error) {
  std::uint8_t bytes[4];
  qvt::StoreBig32(bytes, static_cast<std::uint32_t>(word));
  return SendAll(fd, bytes, sizeof bytes, target, error);
}

// The data of a TCP transfer. Every call sends from the start of the one buffer: the
// server does not look at the content, and it keeps the loop free of bookkeeping.
bool SendStream(int fd, std::int64_t size, std::span<const char> block, const Target& target,
                std::string* error) {
  const char* data = block.data();
  const std::int64_t chunk = static_cast<std::int64_t>(block.size());
  std::int64_t left = size;
  while (left > 0) {
    ssize_t n = send(fd, data, static_cast<std::size_t>(std::min(left, chunk)), MSG_NOSIGNAL);
    if (n > 0) {
      left -= n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    *error = SendFailure(n < 0 ? errno : EPIPE, target) + " after " + std::to_string(size - left) +
             " of " + std::to_string(size) + " bytes";
    return false;
  }
  return true;
}

std::string ReceiveFailure(int err, const Target& target, const std::string& waiting_for) {
  if (err == EAGAIN || err == EWOULDBLOCK) {
    return "no " + waiting_for + " within " + SecondsText(target.timeout);
  }
  if (err == ECONNREFUSED || err == ECONNRESET) return Describe(err, target);
  return "receive failed waiting for " + waiting_for + ": " + Describe(err, target);
}

// One datagram into buffer; its full length even when longer than the buffer.
bool ReceiveDatagram(int fd, std::uint8_t* buffer, std::size_t capacity, const Target& target,
                     const std::string& waiting_for, std::size_t* length, std::string* error) {
  for (;;) {
    ssize_t n = recv(fd, buffer, capacity, MSG_TRUNC);
    if (n >= 0) {
      *length = static_cast<std::size_t>(n);
      return true;
    }
    if (errno == EINTR) continue;
    *error = ReceiveFailure(errno, target, waiting_for);
    return false;
  }
}

bool ReadReply(int fd, const Target& target, std::int32_t* reply, std::string* error) {
  std::uint8_t bytes[4];
  if (target.protocol == Protocol::kUdp) {
    std::uint8_t datagram[16];
    std::size_t length = 0;
    if (!ReceiveDatagram(fd, datagram, sizeof datagram, target, "reply", &length, error)) {
      return false;
    }
    if (length != 4) {
      *error = "bad reply: a datagram of " + std::to_string(length) + " bytes instead of 4";
      return false;
    }
    std::memcpy(bytes, datagram, 4);
  } else {
    std::size_t got = 0;
    while (got < sizeof bytes) {
      ssize_t n = recv(fd, bytes + got, sizeof bytes - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = ReceiveFailure(errno, target, "reply");
        return false;
      }
      if (n == 0) {
        *error = "short reply: the server closed the connection after " + std::to_string(got) +
                 " of 4 bytes";
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
  }
  *reply = static_cast<std::int32_t>(qvt::LoadBig32(bytes));
  return true;
}

bool AwaitAck(int fd, std::int64_t index, std::int64_t count, const Target& target,
              std::string* error) {
  std::uint8_t datagram[16];
  std::size_t length = 0;
  const std::string what =
      "acknowledgment for datagram " + std::to_string(index) + " of " + std::to_string(count);
  if (!ReceiveDatagram(fd, datagram, sizeof datagram, target, what, &length, error)) {
    return false;
  }
  if (length != sizeof kUdpAck || std::memcmp(datagram, kUdpAck, sizeof kUdpAck) != 0) {
    *error = "bad " + what + ": " + std::to_string(length) + " bytes instead of FF FF FF 7F";
    return false;
  }
  return true;
}

// The data of a UDP transfer, stop-and-wait: each datagram waits for its acknowledgment.
bool SendDatagrams(int fd, std::int64_t size, std::span<const char> block, const Target& target,
                   std::string* error) {
  const std::int64_t chunk = static_cast<std::int64_t>(block.size());
  const std::int64_t count = (size + chunk - 1) / chunk;
  std::int64_t left = size;
  for (std::int64_t index = 1; left > 0; ++index) {
    const std::size_t n = static_cast<std::size_t>(std::min(left, chunk));
    ssize_t sent;
    do {
      sent = send(fd, block.data(), n, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(n)) {
      *error = SendFailure(sent < 0 ? errno : EMSGSIZE, target) + " at datagram " +
               std::to_string(index) + " of " + std::to_string(count);
      return false;
    }
    if (!AwaitAck(fd, index, count, target, error)) return false;
    left -= chunk;
  }
  return true;
}

bool CheckBlock(std::span<const char> block, Protocol protocol, std::string* error) {
  const std::size_t limit = protocol == Protocol::kUdp ? kMaxUdpBlock : kMaxTcpBlock;
  if (block.empty() || block.size() > limit) {
    *error = "block of " + std::to_string(block.size()) + " bytes; use 1 to " +
             std::to_string(limit) + " for " + ProtocolName(protocol);
    return false;
  }
  return true;
}

std::string Where(const Options& options, int port, Role role) {
  return options.host + " port " + std::to_string(port) + " (" + RoleName(role) + ", " +
         ProtocolName(options.protocol) + ")";
}

// ---- Output ----------------------------------------------------------------------

constexpr int kLabelWidth = 20;
constexpr int kColumnWidth = 21;

std::string Pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string TableRow(const std::string& label, const std::vector<std::string>& cells) {
  std::string line = Pad(label, kLabelWidth);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    line += i + 1 < cells.size() ? Pad(cells[i], kColumnWidth) : cells[i];
  }
  return line + "\n";
}

double MedianRate(const PortResult& port) {
  return MegabytesPerSecond(port.bytes, Median(port.seconds));
}

// Compacta's rate over plain's, when both ran and both rates are known.
bool RateRatio(const Report& report, double* ratio) {
  const PortResult* compacta = nullptr;
  const PortResult* plain = nullptr;
  for (const PortResult& port : report.ports) {
    (port.role == Role::kCompacta ? compacta : plain) = &port;
  }
  if (compacta == nullptr || plain == nullptr) return false;
  double plain_rate = MedianRate(*plain);
  double compacta_rate = MedianRate(*compacta);
  if (plain_rate <= 0 || compacta_rate <= 0) return false;
  *ratio = compacta_rate / plain_rate;
  return true;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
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

std::string JsonPort(const PortResult& port) {
  std::string seconds;
  for (double s : port.seconds) seconds += (seconds.empty() ? "" : ", ") + Format("%.6f", s);
  double rate = MedianRate(port);
  return std::string("{\"port\": ") + std::to_string(port.port) + ", \"role\": \"" +
         (port.role == Role::kCompacta ? "compacta" : "plain") +
         "\", \"bytes\": " + std::to_string(port.bytes) + ", \"seconds\": [" + seconds +
         "], \"median\": " + Format("%.6f", Median(port.seconds)) +
         ", \"mb_per_s\": " + (rate > 0 ? Format("%.3f", rate) : "null") + "}";
}

const char* PayloadName(Payload payload) {
  switch (payload) {
    case Payload::kZeros:
      return "zeros";
    case Payload::kRandom:
      return "random";
    case Payload::kText:
      break;
  }
  return "text";
}

}  // namespace

const char* ProtocolName(Protocol protocol) { return protocol == Protocol::kUdp ? "UDP" : "TCP"; }

const char* RoleName(Role role) { return role == Role::kCompacta ? "Compacta" : "plain"; }

bool ParseBytes(const std::string& text, std::int64_t* value) {
  std::string digits = text;
  int shift = 0;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
    }
    if (shift != 0) digits.pop_back();
  }
  std::int64_t v = 0;
  if (!ParseInt(digits, 0, (std::int64_t{1} << 62) >> shift, &v)) return false;
  *value = v << shift;
  return true;
}

std::string Usage() {
  return "Usage: cpa_c HOST [options]\n"
         "Pushes timed bulk transfers to the demo server (cpa_s) on HOST: first to the\n"
         "Compacta port, whose traffic the product compresses, then to the plain port,\n"
         "which it leaves alone; then prints both results side by side. Each port gets a\n"
         "compat check first. HOST is a host name or an IPv4 address.\n"
         "\n"
         "Options:\n"
         "      --compacta-port N  the Compacta port, 1 to 65535 (default 8000)\n"
         "      --plain-port N     the plain port, 1 to 65535 (default 8001)\n"
         "  -u, --udp              send UDP datagrams, each acknowledged by the server\n"
         "                         before the next goes (default TCP)\n"
         "  -s, --size BYTES       bytes per transfer, 10 to 2147483647 (default 10000000)\n"
         "  -b, --block BYTES      bytes per send call, 1 to 65536 (default 8192); with\n"
         "                         --udp this is the datagram size, and values above\n"
         "                         65507 (the largest IPv4 UDP payload) become 65507\n"
         "  -r, --repeat N         transfers per port, 1 to 1000 (default 1); the results\n"
         "                         show the median\n"
         "      --only PORT        run one port only: compacta or plain\n"
         "      --data KIND        what the transfers carry: text (default; compresses\n"
         "                         like ordinary text), zeros or random (incompressible)\n"
         "  -t, --timeout SECONDS  limit for connecting, for each send that makes no\n"
         "                         progress, for each reply and for each UDP\n"
         "                         acknowledgment, 0.001 to 3600 (default 10)\n"
         "  -j, --json             print one JSON object instead of the table\n"
         "  -h, --help             print this help and exit\n"
         "\n"
         "BYTES is a decimal number, optionally followed by K, M or G for multiples of\n"
         "1024 (64K = 65536). In the results, MB/s is 1,000,000 bytes per second and the\n"
         "ratio is the Compacta port's rate divided by the plain port's rate.\n"
         "\n"
         "Exit status: 0 when every exchange succeeded; 1 when one failed (a message on\n"
         "standard error names the host, the port and what happened, and the remaining\n"
         "exchanges are skipped); 2 for a bad command line.\n";
}

bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
  std::vector<std::string> copies(args);
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(copies.size());

  // getopt_long keeps its state in globals: 0 starts it afresh for every call, and the
  // messages here replace its own.
  optind = 0;
  opterr = 0;
  int opt;
  while ((opt = getopt_long(argc, argv.data(), ":hus:b:r:t:j", kLongOptions, nullptr)) != -1) {
    if (opt == '?' || opt == ':') {
      *error = GetoptError(opt, argv[std::max(optind - 1, 1)]);
      return false;
    }
    if (opt == 'h') {
      options->help = true;
      return true;
    }
    if (!ApplyOption(opt, optarg != nullptr ? optarg : "", options, error)) return false;
  }
  if (optind >= argc) {
    *error = "missing HOST";
    return false;
  }
  if (optind + 1 < argc) {
    *error = std::string("unexpected argument '") + argv[optind + 1] + "'";
    return false;
  }
  options->host = argv[optind];
  if (options->host.empty()) {
    *error = "HOST is empty";
    return false;
  }
  // Applied last so that --block and --udp may come in either order.
  if (options->protocol == Protocol::kUdp) options->block = std::min(options->block, kMaxUdpBlock);
  return true;
}

bool ResolveHost(const std::string& host, in_addr* address, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    *error = "cannot resolve host " + host + ": " +
             (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
    return false;
  }
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

bool ExchangeCompat(const Target& target, std::int32_t word, std::int32_t* reply,
                    std::string* error) {
  if (word >= kMinTransfer) {
    *error = std::to_string(word) + " is a transfer size, not a compat word";
    return false;
  }
  Fd fd;
  return Connect(target, &fd, error) && SendWord(fd.get(), word, target, error) &&
         ReadReply(fd.get(), target, reply, error);
}

bool CheckCompat(const Target& target, std::string* error) {
  std::int32_t reply = 0;
  if (!ExchangeCompat(target, kClientVersion, &reply, error)) return false;
  if (reply != kClientVersion) {
    *error = "server speaks demo protocol version " + std::to_string(reply) +
             ", this client speaks " + std::to_string(kClientVersion);
    return false;
  }
  return true;
}

bool Transfer(const Target& target, std::int32_t size, std::span<const char> block, double* seconds,
              std::string* error) {
  if (size < kMinTransfer) {
    *error = "transfer of " + std::to_string(size) + " bytes; use at least " +
             std::to_string(kMinTransfer);
    return false;
  }
  if (!CheckBlock(block, target.protocol, error)) return false;
  const Clock::time_point start = Clock::now();
  Fd fd;
  if (!Connect(target, &fd, error) || !SendWord(fd.get(), size, target, error)) return false;
  const bool sent = target.protocol == Protocol::kUdp
                        ? SendDatagrams(fd.get(), size, block, target, error)
                        : SendStream(fd.get(), size, block, target, error);
  std::int32_t reply = 0;
  if (!sent || !ReadReply(fd.get(), target, &reply, error)) return false;
  const Clock::time_point end = Clock::now();
  if (reply != size) {
    *error = "wrong reply: got " + std::to_string(reply) + ", expected " + std::to_string(size);
    return false;
  }
  *seconds = std::chrono::duration<double>(end - start).count();
  return true;
}

std::vector<char> MakePayload(Payload payload, int block_size) {
  std::vector<char> block(static_cast<std::size_t>(std::max(block_size, 0)));
  if (payload == Payload::kZeros) return block;
  if (payload == Payload::kRandom) {
    // A fixed-seed xorshift: incompressible enough, and the same on every run.
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (char& c : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      c = static_cast<char>(state >> 56);
    }
    return block;
  }
  // Numbered lines of prose: about as compressible as logs or documents.
  std::string text;
  for (int line = 1; text.size() < block.size(); ++line) {
    char number[16];
    std::snprintf(number, sizeof number, "%06d", line);
    text += std::string("Compacta demo line ") + number +
            ": the quick brown fox jumps over the lazy dog, twice.\n";
  }
  std::copy_n(text.begin(), block.size(), block.begin());
  return block;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double MegabytesPerSecond(std::int64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0;
}

bool RunPort(const Options& options, const in_addr& address, Role role, std::span<const char> block,
             PortResult* result, std::string* error) {
  Target target;
  target.host = options.host;
  target.address = address;
  target.port = role == Role::kCompacta ? options.compacta_port : options.plain_port;
  target.protocol = options.protocol;
  target.timeout = options.timeout;
  *result = PortResult{role, target.port, options.size, {}};
  std::string what;
  if (!CheckCompat(target, &what)) {
    *error = Where(options, target.port, role) + " compat check: " + what;
    return false;
  }
  for (int run = 1; run <= options.repeat; ++run) {
    double seconds = 0;
    if (!Transfer(target, options.size, block, &seconds, &what)) {
      std::string which = options.repeat == 1
                              ? ""
                              : " " + std::to_string(run) + " of " + std::to_string(options.repeat);
      *error = Where(options, target.port, role) + " transfer" + which + ": " + what;
      return false;
    }
    result->seconds.push_back(seconds);
  }
  return true;
}

std::string FormatTable(const Report& report) {
  std::vector<std::string> heads, protocols, bytes, runs, seconds, rates;
  for (const PortResult& port : report.ports) {
    heads.push_back((port.role == Role::kCompacta ? "Compacta port " : "Plain port ") +
                    std::to_string(port.port));
    protocols.push_back(ProtocolName(report.protocol));
    bytes.push_back(std::to_string(port.bytes));
    runs.push_back("median of " + std::to_string(port.seconds.size()));
    seconds.push_back(Format("%.4f", Median(port.seconds)));
    double rate = MedianRate(port);
    rates.push_back(rate > 0 ? Format("%.1f", rate) : "-");
  }
  std::string table =
      TableRow("", heads) + TableRow("Protocol", protocols) + TableRow("Bytes", bytes);
  if (report.repeat > 1) table += TableRow("Transfers", runs);
  table += TableRow("Seconds", seconds) + TableRow("MB/s", rates);
  double ratio = 0;
  if (RateRatio(report, &ratio)) {
    table += "Compacta port ran at " + Format("%.2f", ratio) + "x the plain port's rate";
    if (report.repeat > 1) table += " (medians of " + std::to_string(report.repeat) + ")";
    table += ".\n";
  }
  return table;
}

std::string FormatJson(const Report& report) {
  std::string ports;
  for (const PortResult& port : report.ports) {
    ports += (ports.empty() ? "\n    " : ",\n    ") + JsonPort(port);
  }
  double ratio = 0;
  return "{\n  \"host\": " + JsonString(report.host) + ",\n  \"protocol\": \"" +
         (report.protocol == Protocol::kUdp ? "udp" : "tcp") +
         "\",\n  \"size\": " + std::to_string(report.size) +
         ",\n  \"block\": " + std::to_string(report.block) +
         ",\n  \"repeat\": " + std::to_string(report.repeat) + ",\n  \"data\": \"" +
         PayloadName(report.payload) + "\",\n  \"ports\": [" + ports +
         "\n  ],\n  \"ratio\": " + (RateRatio(report, &ratio) ? Format("%.4f", ratio) : "null") +
         "\n}\n";
}

int RunClient(const Options& options, std::ostream& out, std::ostream& err) {
  std::string error;
  in_addr address{};
  if (!ResolveHost(options.host, &address, &error)) {
    err << "cpa_c: " << error << "\n";
    return kExitFailure;
  }
  // The one buffer every send of the run goes out from.
  const std::vector<char> block = MakePayload(options.payload, options.block);
  Report report{options.host,
                options.protocol,
                options.size,
                options.block,
                options.repeat,
                options.payload,
                {}};
  for (Role role : {Role::kCompacta, Role::kPlain}) {
    if (!(role == Role::kCompacta ? options.run_compacta : options.run_plain)) continue;
    PortResult result;
    if (!RunPort(options, address, role, block, &result, &error)) {
      err << "cpa_c: " << error << "\n";
      return kExitFailure;
    }
    report.ports.push_back(std::move(result));
  }
  out << (options.json ? FormatJson(report) : FormatTable(report));
  out.flush();
  return kExitOk;
}

int CommandLineMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options options;
  std::string error;
  if (!ParseOptions(args, &options, &error)) {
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
