/*
 * Sends and opens the one-way datagram messages of the request protocol. SendDatagram converts a
 * message to network order, scrambles it from kDatagramClearBytes on, sends it from a fresh
 * broadcast-capable socket and unscrambles it again. OpenDatagram reverses this on a received
 * message, checks its lengths, converts it to host order in place and stamps the sender.
 */
#include "rpc/datagram.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/cv.h"
#include "common/infofile.h"
#include "common/io.h"
#include "diag/trace.h"
#include "rpc/peer_reports.h"
#include "rpc/wire.h"

QVT_TRACE_MODULE("crpc");

namespace qvt::rpc {
namespace {

void SocketError(const char* call, int error) {
  QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0003 A socket error occurred with the '%s' function (%d).", call,
             error);
}

// The part after the first kDatagramClearBytes bytes, which is the part that gets scrambled.
std::span<std::uint8_t> Scrambled(std::span<std::uint8_t> message) {
  return message.subspan(kDatagramClearBytes);
}

}  // namespace

int SendDatagram(std::uint32_t target, std::span<std::uint8_t> message) {
  if (message.size() < kRpcHeaderSize) return RPC_TRANSPORT;
  const RpcHeader header = FromImage(message.data());
  QVT_TRACE(2, "Remote RPC request %d to host %i", header.Type, ntohl(target));
  if (DumpWanted(4)) {
    // A copy is redacted and dumped, so the message itself stays as given.
    std::uint8_t shown[kDatagramMessageSize];
    const std::size_t dumped = std::min(message.size(), kDatagramMessageSize);
    std::memcpy(shown, message.data(), dumped);
    RedactImage({shown, dumped});
    QVT_DUMP(4, shown, static_cast<long>(dumped));
  }
  if (message.size() > kDatagramMax) return RPC_TRANSPORT;
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    SocketError("socket", errno);
    return RPC_TRANSPORT;
  }
  const int one = 1;
  // Needed for sendto to accept the broadcast address as a target.
  if (setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    SocketError("setsockopt", errno);
    return RPC_TRANSPORT;
  }
  DatagramToNet(message);
  // Byte order is converted first and the converted bytes are scrambled; the leading clear bytes
  // stay readable.
  QVT_LocScramble(0, CipherKeys().location, Scrambled(message).data(), Scrambled(message).size());
  const COMMONVECTOR* cv = pCommonVector;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = target;
  to.sin_port = htons(cv != nullptr ? CvLoad(cv->ProductPort) : 20120);
  // A datagram leaves at once or not at all: a full queue never holds the sender.
  const ssize_t sent = sendto(fd.get(), message.data(), message.size(), MSG_DONTWAIT,
                              reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // Saved at once, since the unscrambling call below may change errno.
  const int error = errno;
  // Undone whether or not the send worked, so the caller gets back unscrambled bytes in network
  // order.
  QVT_LocScramble(1, CipherKeys().location, Scrambled(message).data(), Scrambled(message).size());
  // Covers both a failed call (-1) and a datagram sent short.
  if (sent != static_cast<ssize_t>(message.size())) {
    SocketError("sendto", error);
    return RPC_TRANSPORT;
  }
  return 0;
}

bool OpenDatagram(std::span<std::uint8_t> message, std::uint32_t sender) {
  // The size bounds are checked before anything is unscrambled or decoded.
  if (message.size() < kRpcHeaderSize || message.size() > kDatagramMax) return false;
  QVT_LocScramble(1, CipherKeys().location, Scrambled(message).data(), Scrambled(message).size());
  RpcHeader header;
  DecodeHeader(message.data(), &header);
  const std::optional<std::size_t> payload = PayloadLength(header);
  // A clear-cache message carries its address list in a 128-byte record; a boot
  // message needs only the bytes up to the end of its address list.
  const std::size_t needed = header.Type == 'J'   ? kDatagramRecordSize
                             : header.Type == 'O' ? kBootMessageBytes
                                                  : 0;
  // The payload must fill the datagram exactly: a 'J' message needs PayloadLength equal to
  // message.size() minus kRpcHeaderSize and at least kDatagramRecordSize, so one byte short or
  // over is rejected.
  if (!payload || *payload != message.size() - kRpcHeaderSize || *payload < needed) {
    // Traced only when PeerReportWanted allows a malformed-datagram report for this sender.
    if (PeerReportWanted(PeerReport::kMalformedDatagram, sender)) {
      QVT_TRACE(1, "Malformed datagram message of %u bytes from %i ignored", message.size(),
                sender);
    }
    return false;
  }
  DatagramToHost(message);
  // Written after the host-order conversion, so the sender, already in host order, is not swapped
  // again.
  std::memcpy(message.data() + offsetof(RpcHeader, SrcAddr), &sender, sizeof sender);
  return true;
}

}  // namespace qvt::rpc
