/*
 * Implements the client side of the demo wire protocol. Connect opens a TCP or UDP socket to the
 * target, with a connect deadline, then switches it to blocking with time-outs. ExchangeCompat and
 * CheckCompat send a version word and judge the reply. Transfer sends a big-endian size word, then
 * the data, by SendStream over TCP or stop-and-wait SendDatagrams over UDP, and requires the
 * server's reply to equal the size. Every failure is returned as readable text through *error. The
 * payload helpers build the block and its memory file.
 */
#include "client/exchange.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/units.h"
#include "common/bytes.h"

namespace demo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The reply word of a UDP acknowledgment, FF FF FF 7F, read as a reply.
constexpr std::int32_t kAckWord = static_cast<std::int32_t>(0xFFFFFF7Fu);

std::string Dotted(const in_addr& address) {
  // An empty string comes back if inet_ntop fails.
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// What a failed socket call means to someone running the demo.
std::string Describe(int err, const Target& target) {
  // ECONNREFUSED, ECONNRESET and EPIPE get demo-specific wording; any other errno uses strerror's
  // text.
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

std::string ConnectFailure(int err, const Target& target) {
  // The refused message is already a full sentence, so it gets no "cannot connect" prefix.
  return err == ECONNREFUSED ? Describe(err, target) : "cannot connect: " + Describe(err, target);
}

std::string SendFailure(int err, const Target& target) {
  // EAGAIN from a blocking send is read here as the send time-out having passed, and is reported
  // with target.timeout.
  if (err == EAGAIN || err == EWOULDBLOCK) {
    return "send timed out: the server took no data for " + SecondsText(target.timeout);
  }
  if (err == ECONNREFUSED) return Describe(err, target);
  return "send failed: " + Describe(err, target);
}

bool SendAll(int fd, const void* data, std::size_t size, const Target& target, std::string* error) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send is reported as EPIPE.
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
  // The word goes out big-endian: 16 is sent as 00 00 00 10.
  qvt::StoreBig32(bytes, static_cast<std::uint32_t>(word));
  return SendAll(fd, bytes, sizeof bytes, target, error);
}

// The data of a TCP transfer. Every call sends from the start of the one block (of the
// buffer, or of the payload file): the server does not look at the content, and it
// keeps the loop free of bookkeeping.
bool SendStream(int fd, std::int64_t size, std::span<const char> block, const Target& target,
                TransferResult* result, const Progress& progress, std::string* error) {
  const char* data = block.data();
  const std::int64_t chunk = static_cast<std::int64_t>(block.size());
  bool fromFile = target.payload_file >= 0;
  std::int64_t left = size;
  while (left > 0) {
    // Each call is capped at one block. For example, size 100000 with a 65536-byte block sends
    // 65536, then 34464.
    const auto want = static_cast<std::size_t>(std::min(left, chunk));
    ssize_t n;
    if (fromFile) {
      // The offset is reset to 0 on every call, so each chunk is read from the start of the file.
      // Because sendfile is given an offset pointer, it does not move the file's own position.
      off_t offset = 0;
      n = sendfile(fd, target.payload_file, &offset, want);
      if (n < 0 &&
          (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == ESPIPE)) {
        // Not from this file to this socket: the rest goes with send().
        fromFile = false;
        // copied lets RunClient switch the reported send call to "send" and add a note.
        result->copied = true;
        continue;
      }
    } else {
      n = send(fd, data, want, MSG_NOSIGNAL);
    }
    if (n > 0) {
      left -= n;
      // moved holds the running total, and the progress callback receives that total, not the size
      // of the chunk.
      result->moved = size - left;
      if (progress) progress(result->moved);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    *error = SendFailure(n < 0 ? errno : EPIPE, target) + " after " + std::to_string(size - left) +
             " of " + std::to_string(size) + " bytes";
    return false;
  }
  return true;
}

std::string ReceiveFailure(int err, const Target& target, const std::string& waiting_for,
                           milliseconds waited) {
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) {
    return "no " + waiting_for + " within " + SecondsText(waited);
  }
  if (err == ECONNREFUSED || err == ECONNRESET) return Describe(err, target);
  return "receive failed waiting for " + waiting_for + ": " + Describe(err, target);
}

// The 4-byte reply on a TCP connection, within the socket's time-out. *timed_out tells
// a reply that did not come from one that failed.
bool ReadStreamReply(int fd, const Target& target, std::int32_t* reply, bool* timed_out,
                     std::string* error) {
  std::uint8_t bytes[4];
  std::size_t got = 0;
  *timed_out = false;
  while (got < sizeof bytes) {
    ssize_t n = recv(fd, bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
      *error = ReceiveFailure(errno, target, "reply", target.timeout);
      return false;
    }
    // An orderly close before all 4 bytes is reported with how many bytes had arrived.
    if (n == 0) {
      *error = "short reply: the server closed the connection after " + std::to_string(got) +
               " of 4 bytes";
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  *reply = static_cast<std::int32_t>(qvt::LoadBig32(bytes));
  return true;
}

// One datagram into buffer before deadline; *length is its full length even when
// longer than the buffer. kTimedOut when none came, kFailed with errno.
qvt::IoResult ReceiveDatagram(int fd, std::uint8_t* buffer, std::size_t capacity,
                              qvt::Deadline deadline, std::size_t* length) {
  for (;;) {
    const qvt::IoResult ready = qvt::WaitReadable(fd, deadline);
    if (ready != qvt::IoResult::kDone) return ready;
    // MSG_TRUNC makes n the datagram's real length even when it is larger than capacity.
    // MSG_DONTWAIT keeps a readiness that vanished from blocking: EAGAIN loops back to the wait
    // with the same deadline.
    const ssize_t n = recv(fd, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT);
    if (n >= 0) {
      *length = static_cast<std::size_t>(n);
      return qvt::IoResult::kDone;
    }
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return qvt::IoResult::kFailed;
  }
}

// The wait for one answer is whichever is shorter, the target's time-out or kUdpResendWait.
milliseconds ResendWait(const Target& target) { return std::min(target.timeout, kUdpResendWait); }

std::string Hex(const std::uint8_t* bytes, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    char byte[4];
    // Separates bytes with single spaces: {0xFF, 0x7F} gives "FF 7F". Four chars hold " XX" plus
    // the terminator.
    std::snprintf(byte, sizeof byte, "%s%02X", i == 0 ? "" : " ", bytes[i]);
    text += byte;
  }
  return text;
}

// The UDP compat exchange: the packet goes again when no answer comes.
bool ExchangeCompatUdp(int fd, std::int32_t word, const Target& target, std::int32_t* reply,
                       std::string* error) {
  const milliseconds wait = ResendWait(target);
  // sent counts sends of the word. A time-out resends while sent <= kUdpResends, so the word goes
  // out at most kUdpResends + 1 times before the time-out error.
  for (int sent = 1;; ++sent) {
    if (!SendWord(fd, word, target, error)) return false;
    std::uint8_t datagram[16];
    std::size_t length = 0;
    const qvt::IoResult r =
        ReceiveDatagram(fd, datagram, sizeof datagram, qvt::DeadlineIn(wait), &length);
    if (r == qvt::IoResult::kTimedOut && sent <= kUdpResends) continue;
    if (r != qvt::IoResult::kDone) {
      *error =
          ReceiveFailure(r == qvt::IoResult::kTimedOut ? ETIMEDOUT : errno, target, "reply", wait);
      if (r == qvt::IoResult::kTimedOut) *error += ", sent " + std::to_string(sent) + " times";
      return false;
    }
    // Only an answer of exactly 4 bytes is a reply; anything else ends the exchange.
    if (length != 4) {
      *error = "bad reply: a datagram of " + std::to_string(length) + " bytes instead of 4";
      return false;
    }
    *reply = static_cast<std::int32_t>(qvt::LoadBig32(datagram));
    return true;
  }
}

// The data of a UDP transfer and its reply, stop-and-wait: each datagram waits for
// its acknowledgment, and goes again (up to kUdpResends times) when none comes. The
// first datagram goes again with the request word before it, in case the word was the
// one lost (a server that had it counts the word's 4 bytes as data, which at worst
// ends its count one datagram early).
bool SendDatagrams(int fd, std::int32_t size, std::span<const char> block, const Target& target,
                   TransferResult* result, const Progress& progress, std::string* error) {
  const milliseconds wait = ResendWait(target);
  const std::int64_t chunk = static_cast<std::int64_t>(block.size());
  // This is the ceiling of size / chunk: 10000 bytes in 4096-byte blocks gives 3 datagrams.
  const std::int64_t count = (size + chunk - 1) / chunk;
  const auto where = [&](std::int64_t index) {
    return "datagram " + std::to_string(index) + " of " + std::to_string(count);
  };
  std::uint8_t answer[16];
  std::size_t length = 0;
  std::int64_t index = 1;
  for (std::int64_t left = size; left > 0; ++index) {
    const std::size_t n = static_cast<std::size_t>(std::min(left, chunk));
    bool acknowledged = false;
    for (int sent = 0; !acknowledged;) {
      // Only for a repeat of the first datagram: the size word is sent again ahead of it.
      if (sent > 0 && index == 1 && !SendWord(fd, size, target, error)) return false;
      ssize_t out;
      do {
        out = send(fd, block.data(), n, MSG_NOSIGNAL);
      } while (out < 0 && errno == EINTR);
      // A partial datagram send counts as failure and is reported as EMSGSIZE.
      if (out != static_cast<ssize_t>(n)) {
        *error = SendFailure(out < 0 ? errno : EMSGSIZE, target) + " at " + where(index);
        return false;
      }
      // resent counts repeats only; the first send of each datagram is not counted.
      if (++sent > 1) ++result->resent;
      // One deadline covers every answer read for this send, so stray packets cannot lengthen the
      // wait.
      const qvt::Deadline deadline = qvt::DeadlineIn(wait);
      for (;;) {
        const qvt::IoResult r = ReceiveDatagram(fd, answer, sizeof answer, deadline, &length);
        // The break leaves the receive loop, and the outer loop sends the same datagram again.
        if (r == qvt::IoResult::kTimedOut && sent <= kUdpResends) break;  // send it again
        if (r != qvt::IoResult::kDone) {
          *error =
              r == qvt::IoResult::kTimedOut
                  ? "no acknowledgment for " + where(index) + " within " + SecondsText(wait) +
                        ", sent " + std::to_string(sent) + " times"
                  : ReceiveFailure(errno, target, "the acknowledgment for " + where(index), wait);
          return false;
        }
        if (length == 4 && std::memcmp(answer, kUdpAck, 4) == 0) {
          acknowledged = true;
          break;
        }
        // A 4-byte answer equal to the size is the server's final reply, which arrived before
        // every datagram was sent. The transfer is treated as successful, with ended_early set.
        if (length == 4 && qvt::LoadBig32(answer) == static_cast<std::uint32_t>(size)) {
          result->ended_early = true;
          return true;
        }
        *error = "bad acknowledgment for " + where(index) + ": " + std::to_string(length) +
                 " bytes (" + Hex(answer, std::min(length, sizeof answer)) +
                 ") instead of FF FF FF 7F";
        return false;
      }
    }
    left -= static_cast<std::int64_t>(n);
    result->moved = size - left;
    if (progress) progress(result->moved);
  }
  // The reply; an acknowledgment still on its way for a datagram sent twice comes first.
  const qvt::Deadline deadline = qvt::DeadlineIn(wait);
  for (;;) {
    const qvt::IoResult r = ReceiveDatagram(fd, answer, sizeof answer, deadline, &length);
    if (r != qvt::IoResult::kDone) {
      *error =
          ReceiveFailure(r == qvt::IoResult::kTimedOut ? ETIMEDOUT : errno, target, "reply", wait) +
          " after all " + std::to_string(count) + " datagrams were acknowledged";
      return false;
    }
    // A late acknowledgment for a resent datagram is skipped; it does not count as the reply.
    if (length == 4 && std::memcmp(answer, kUdpAck, 4) == 0) continue;
    if (length != 4) {
      *error = "bad reply: a datagram of " + std::to_string(length) + " bytes instead of 4";
      return false;
    }
    const std::int32_t reply = static_cast<std::int32_t>(qvt::LoadBig32(answer));
    // The reply must equal the size that was sent.
    if (reply != size) {
      *error = "wrong reply: got " + std::to_string(reply) + ", expected " + std::to_string(size);
      return false;
    }
    return true;
  }
}

bool CheckBlock(std::span<const char> block, Protocol protocol, std::string* error) {
  // The block must hold 1 to kMaxUdpBlock bytes for UDP, and 1 to kMaxTcpBlock bytes for TCP.
  const std::size_t limit = protocol == Protocol::kUdp ? kMaxUdpBlock : kMaxTcpBlock;
  if (block.empty() || block.size() > limit) {
    *error = "block of " + std::to_string(block.size()) + " bytes; use 1 to " +
             std::to_string(limit) + " for " + ProtocolName(protocol);
    return false;
  }
  return true;
}

}  // namespace

const char* ProtocolName(Protocol protocol) { return protocol == Protocol::kUdp ? "UDP" : "TCP"; }

const char* PayloadName(Payload payload) {
  switch (payload) {
    case Payload::kZeros:
      return "zeros";
    case Payload::kRandom:
      return "random";
    case Payload::kText:
      break;
  }
  // kText, and any value not listed, gives "text".
  return "text";
}

qvt::UniqueFd MakePayloadFile(std::span<const char> block) {
  // When the file cannot be created or filled, an empty UniqueFd comes back, and the caller falls
  // back to send().
  qvt::UniqueFd file(memfd_create("cpa_c payload", MFD_CLOEXEC));
  if (!file || qvt::WriteAll(file.get(), block.data(), block.size()) != qvt::IoResult::kDone) {
    return qvt::UniqueFd();
  }
  return file;
}

std::vector<char> MakePayload(Payload payload, int block_size) {
  // A negative block_size gives an empty block.
  std::vector<char> block(static_cast<std::size_t>(std::max(block_size, 0)));
  if (payload == Payload::kZeros) return block;
  if (payload == Payload::kRandom) {
    // A fixed-seed xorshift: incompressible enough, and the same on every run.
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (char& c : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      // Each byte is the top 8 bits of the state after one xorshift step.
      c = static_cast<char>(state >> 56);
    }
    return block;
  }
  // Numbered lines of prose: about as compressible as logs or documents.
  std::string text;
  // Each line is 80 bytes while its number fits in six digits. A 200-byte block builds 3 lines
  // (240 bytes) and keeps the first 200.
  for (int line = 1; text.size() < block.size(); ++line) {
    char number[16];
    std::snprintf(number, sizeof number, "%06d", line);
    text += std::string("Compacta demo line ") + number +
            ": the quick brown fox jumps over the lazy dog, twice.\n";
  }
  std::copy_n(text.begin(), block.size(), block.begin());
  return block;
}

bool ResolveHost(const std::string& host, in_addr* address, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // The SOCK_STREAM hint limits the results to one entry per address, and only the first one found
  // is used.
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

bool Connect(const Target& target, qvt::UniqueFd* out, std::string* error) {
  const bool tcp = target.protocol == Protocol::kTcp;
  qvt::UniqueFd fd(
      socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    *error = std::string("cannot create a socket: ") + std::strerror(errno);
    return false;
  }
  // sin_port is left at 0, so the kernel picks the local port for the chosen source address.
  if (target.source) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = *target.source;
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      *error = "cannot send from " + Dotted(*target.source) + ": " + std::strerror(errno);
      return false;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(target.port));
  addr.sin_addr = target.address;
  // For UDP, connect only fixes the peer, so plain send and recv talk to the target alone.
  if (!qvt::ConnectBefore(fd.get(), addr, qvt::DeadlineIn(target.timeout))) {
    *error = errno == ETIMEDOUT ? "timed out after " + SecondsText(target.timeout) + " connecting"
                                : ConnectFailure(errno, target);
    return false;
  }
  const int flags = fcntl(fd.get(), F_GETFL);
  const int one = 1;
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      !qvt::SetSocketTimeouts(fd.get(), target.timeout) ||
      // The request word is tiny: without this it could wait for the first data block.
      (tcp && setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)) {
    *error = std::string("cannot set up the socket: ") + std::strerror(errno);
    return false;
  }
  *out = std::move(fd);
  return true;
}

bool ExchangeCompat(const Target& target, std::int32_t word, std::int32_t* reply,
                    std::string* error) {
  // Transfer refuses sizes below kMinTransfer, so compat words and transfer sizes never overlap.
  if (word >= kMinTransfer) {
    *error = std::to_string(word) + " is a transfer size, not a compat word";
    return false;
  }
  qvt::UniqueFd fd;
  if (!Connect(target, &fd, error)) return false;
  if (target.protocol == Protocol::kUdp) {
    return ExchangeCompatUdp(fd.get(), word, target, reply, error);
  }
  bool timed_out = false;
  if (!SendWord(fd.get(), word, target, error)) return false;
  if (ReadStreamReply(fd.get(), target, reply, &timed_out, error)) return true;
  // timed_out is true only when the reply wait ran out, not when the connection failed.
  if (timed_out) {
    *error +=
        " (the port serves one client at a time: another client's transfer may hold it; "
        "try again in a few seconds)";
  }
  return false;
}

Compat CheckCompat(const Target& target, std::string* error) {
  std::int32_t reply = 0;
  if (!ExchangeCompat(target, kClientVersion, &reply, error)) return Compat::kFailed;
  // Over UDP, a reply equal to the acknowledgment word means the port took the compat packet as
  // data of another client's transfer.
  if (reply == kAckWord && target.protocol == Protocol::kUdp) {
    *error =
        "is busy with another client's transfer (it acknowledged the compat packet as "
        "data); it serves again when that transfer ends, within about " +
        std::to_string(kBusySeconds) + " s if that client has stopped: try again in a few seconds";
    return Compat::kBusy;
  }
  if (reply != kClientVersion) {
    *error = "server speaks demo protocol version " + std::to_string(reply) +
             ", this client speaks " + std::to_string(kClientVersion);
    return Compat::kFailed;
  }
  return Compat::kOk;
}

bool Transfer(const Target& target, std::int32_t size, std::span<const char> block,
              TransferResult* result, std::string* error, const Progress& progress) {
  *result = TransferResult{};
  if (size < kMinTransfer) {
    *error = "transfer of " + std::to_string(size) + " bytes; use at least " +
             std::to_string(kMinTransfer);
    return false;
  }
  if (!CheckBlock(block, target.protocol, error)) return false;
  const Clock::time_point start = Clock::now();
  // finish stamps the elapsed time on every exit after the clock starts, failures included.
  const auto finish = [&](bool ok) {
    result->seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return ok;
  };
  qvt::UniqueFd fd;
  if (!Connect(target, &fd, error) || !SendWord(fd.get(), size, target, error)) {
    return finish(false);
  }
  if (target.protocol == Protocol::kUdp) {
    // SendDatagrams reads and checks the UDP reply itself.
    return finish(SendDatagrams(fd.get(), size, block, target, result, progress, error));
  }
  if (!SendStream(fd.get(), size, block, target, result, progress, error)) return finish(false);
  std::int32_t reply = 0;
  bool timed_out = false;
  if (!ReadStreamReply(fd.get(), target, &reply, &timed_out, error)) return finish(false);
  // The time is taken before the reply is compared, so a wrong reply still reports its seconds.
  finish(true);
  if (reply != size) {
    *error = "wrong reply: got " + std::to_string(reply) + ", expected " + std::to_string(size);
    return false;
  }
  return true;
}

}  // namespace demo
