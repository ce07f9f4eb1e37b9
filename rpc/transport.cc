/*
 * Carries one request to another host over a fresh TCP connection and brings back its answer.
 * Exchange prepares the response and calls Converse. Converse opens a nonblocking socket and
 * connects within the connect deadline. It then stamps SrcAddr with the requester address, sends
 * through SendRequest and reads through ReceiveAnswer, all within the total deadline. Each failure
 * leaves its own RC in the response. Piece sizes and the port come from the common vector when
 * there is one, and the default deadlines live in two atomics so they can be changed between
 * calls.
 */
#include "rpc/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/bytes.h"
#include "common/cv.h"
#include "diag/trace.h"

QVT_TRACE_MODULE("crpc");

namespace qvt::rpc {
namespace {

// Used when there is no common vector, or when its setting is zero or negative.
constexpr std::size_t kDefaultPiece = 4000;
// A request this small leaves with its header in one send: one segment, no waiting
// for the other half.
constexpr std::size_t kSmallPayload = 512;

// Reads one piece-size setting from the common vector; no vector or a value of zero or less gives
// 4000 bytes, so the result is never zero.
std::size_t Piece(const std::int32_t& field) {
  const COMMONVECTOR* cv = pCommonVector;
  const std::int32_t size = cv != nullptr ? CvLoad(field) : 0;
  return size > 0 ? static_cast<std::size_t>(size) : kDefaultPiece;
}

// The system error and receive result of the trace of a failed receive.
int SystemError(IoResult io) { return io == IoResult::kClosed ? 0 : errno; }
int ReceiveResultCode(IoResult io) { return io == IoResult::kClosed ? 0 : -1; }

// Sends all length bytes in SendPiece-sized pieces; on failure it traces errno, the length and
// what was left unsent (length minus sent), e.g. 4064 bytes with 4000 sent traces 64.
bool SendTraced(int fd, const void* data, std::size_t length, Deadline deadline) {
  std::size_t sent = 0;
  if (SendAll(fd, data, length, deadline, SendPiece(), &sent) == IoResult::kDone) return true;
  QVT_TRACE(0, "TCP send failed on PutData %d %u %u", errno, length, length - sent);
  return false;
}

// The requester's address: LocalIPAddress, or the connected socket's own address
// while that is unknown (and then remembered).
std::uint32_t RequesterAddress(int fd) {
  COMMONVECTOR* cv = pCommonVector;
  const std::uint32_t known = cv != nullptr ? CvLoad(cv->LocalIPAddress) : 0;
  // A stored address other than zero and the loopback address 0x7F000001 is used as is; either of
  // those falls through to asking the socket.
  if (known != 0 && known != 0x7F000001) return known;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_addr.s_addr == 0) {
    QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0003 A socket error occurred with the '%s' function (%d).",
               "getsockname", errno);
    // On failure the stored value, which may be 0 or loopback, becomes SrcAddr.
    return known;
  }
  const std::uint32_t address = ntohl(local.sin_addr.s_addr);
  // Only a zero stored address is replaced; a stored loopback address stays, so each later call
  // asks the socket again.
  if (known == 0 && cv != nullptr) CvStore(cv->LocalIPAddress, address);
  return address;
}

// Drops any payload and zeroes Count and RecSize along with setting the RC, so a response carries
// a payload only with RC 0.
void NoPayload(Response* response, std::int16_t rc) {
  response->payload.Reset();
  response->header.Count = response->header.RecSize = 0;
  response->header.RC = rc;
}

// Sends header and payload, converted to network order (the payload in place, and
// back), within the deadline.
bool SendRequest(int fd, const RpcHeader& request, std::span<std::uint8_t> payload,
                 Deadline deadline) {
  // Room for the header plus up to 512 payload bytes on the stack, so a small request leaves in a
  // single send.
  std::uint8_t wire[kRpcHeaderSize + kSmallPayload];
  // EncodeHeader takes an array of exactly kRpcHeaderSize bytes, so the start of wire is viewed as
  // one.
  EncodeHeader(request, *reinterpret_cast<std::uint8_t(*)[kRpcHeaderSize]>(wire));
  if (payload.empty()) return SendTraced(fd, wire, kRpcHeaderSize, deadline);
  // The conversion happens in the caller's buffer, using the request's Kind and Count, so the
  // payload is turned back to host order below whether or not the sends succeed.
  PayloadToNet(request.Type, request.Kind, request.Count, payload);
  bool sent;
  // Example: a 300-byte payload goes in one send of header plus 300 bytes; a 600-byte payload goes
  // in two sends, header then payload.
  if (payload.size() <= kSmallPayload) {
    std::memcpy(wire + kRpcHeaderSize, payload.data(), payload.size());
    sent = SendTraced(fd, wire, kRpcHeaderSize + payload.size(), deadline);
  } else {
    sent = SendTraced(fd, wire, kRpcHeaderSize, deadline) &&
           SendTraced(fd, payload.data(), payload.size(), deadline);
  }
  PayloadToHost(request.Type, request.Kind, request.Count, payload);
  return sent;
}

// Receives the answer to a request of type: its header and the payload it announces.
// The payload is bounded and converted as the request's type has it, whatever type the
// answer claims, and only an answer with RC 0 carries one.
void ReceiveAnswer(int fd, std::uint8_t type, std::uint32_t target, Deadline deadline,
                   Response* response) {
  QVT_TRACE(5, "Entering QVT_TCP_Recv");
  // Zeroed so that, when ReceivePieces stops after the compatibility bytes of a header from
  // another level, the unread rest decodes as zeros.
  std::uint8_t wire[kRpcHeaderSize] = {};
  if (!ReceiveTraced(fd, wire, sizeof wire, true, deadline)) {
    return NoPayload(response, RPC_TRANSPORT);
  }
  DecodeHeader(wire, &response->header);
  RpcHeader& header = response->header;
  const std::optional<std::size_t> length = PayloadLength(header);
  const TypeInfo* info = FindType(type);
  // The bound comes from the request's type, not the answer's. A type with no row or a zero bound
  // allows 4096 bytes; 'R' allows kMaxRuntimeRecords runtime records.
  const std::size_t bound = info != nullptr && info->responseBound > 0 ? info->responseBound : 4096;
  // An announcement past kMaxPayload or the bound is refused before anything is allocated, and the
  // response ends as a transport failure.
  if (!length || *length > bound) {
    QVT_TRACE(0, "Response of %u x %u bytes refused from host %i", header.Count, header.RecSize,
              ntohl(target));
    return NoPayload(response, RPC_TRANSPORT);
  }
  // Checked after the bound, so an error answer that announces too much still reads as -3; the
  // payload an error answer announces is never read.
  if (header.RC != 0) return NoPayload(response, header.RC);
  if (*length > 0) {
    std::optional<Payload> payload = Payload::Allocate(*length);
    if (!payload) {
      QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0006 Unable to allocate %d bytes of memory (%d).", *length,
                 errno);
      return NoPayload(response, RPC_FAILED);
    }
    if (!ReceiveTraced(fd, payload->data(), payload->size(), false, deadline)) {
      return NoPayload(response, RPC_TRANSPORT);
    }
    // Converted by the request's type with the answer's Kind and Count, so a runtime answer
    // converts at most Count whole records.
    PayloadToHost(type, header.Kind, header.Count, payload->bytes());
    response->payload = std::move(*payload);
  }
  QVT_TRACE(5, "Exitting QVT_TCP_Recv");
}

void Converse(std::uint32_t target, RpcHeader& request, std::span<std::uint8_t> payload,
              const ClientDeadlines& deadlines, Response* response) {
  // The connect deadline can't outlast the total one: with 10000 and 30000 ms, connecting must end
  // within 10 s and the whole exchange within 30 s of this point.
  const Deadline total = DeadlineIn(deadlines.total);
  const Deadline connected = std::min(total, DeadlineIn(deadlines.connect));
  // Nonblocking so that connecting, sending and receiving can each be bounded by a deadline;
  // UniqueFd closes the socket on every return.
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0003 A socket error occurred with the '%s' function (%d).",
               "socket", errno);
    response->header.RC = RPC_TRANSPORT;
    return;
  }
  // Header and payload may go out as separate sends; neither waits for the other's ack.
  const int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // target is already in network order and goes in unchanged; only the port is converted from host
  // order.
  addr.sin_addr.s_addr = target;
  const COMMONVECTOR* cv = pCommonVector;
  // Without a common vector the port falls back to 20120.
  addr.sin_port = htons(cv != nullptr ? CvLoad(cv->ProductPort) : 20120);
  if (!ConnectBefore(fd.get(), addr, connected)) {
    QVT_TRACE(0, "Unable to connect to remote TCP host %i (%d)", ntohl(target), errno);
    response->header.RC = RPC_CONNECT;
    return;
  }
  // Set only after connecting, because the address may have to be read from the connected socket;
  // the caller sees this value in request.SrcAddr afterwards.
  request.SrcAddr = RequesterAddress(fd.get());
  if (!SendRequest(fd.get(), request, payload, total)) {
    response->header.RC = RPC_TRANSPORT;
    return;
  }
  // ReceiveAnswer writes its own failures into the response's RC.
  ReceiveAnswer(fd.get(), request.Type, target, total, response);
}

// Each deadline is a separate atomic, so a read that races SetDefaultClientDeadlines may pair a
// new connect value with an old total.
std::atomic<std::chrono::milliseconds::rep> g_connectDeadline{ClientDeadlines{}.connect.count()};
std::atomic<std::chrono::milliseconds::rep> g_totalDeadline{ClientDeadlines{}.total.count()};

}  // namespace

ClientDeadlines DefaultClientDeadlines() {
  return {std::chrono::milliseconds(g_connectDeadline.load()),
          std::chrono::milliseconds(g_totalDeadline.load())};
}

void SetDefaultClientDeadlines(const ClientDeadlines& deadlines) {
  g_connectDeadline = deadlines.connect.count();
  g_totalDeadline = deadlines.total.count();
}

std::size_t SendPiece() {
  const COMMONVECTOR* cv = pCommonVector;
  return cv != nullptr ? Piece(cv->MaxSendTCP) : kDefaultPiece;
}

std::size_t ReceivePiece() {
  const COMMONVECTOR* cv = pCommonVector;
  return cv != nullptr ? Piece(cv->MaxRecvTCP) : kDefaultPiece;
}

bool ReceiveTraced(int fd, std::uint8_t* buffer, std::size_t length, bool isHeader,
                   Deadline deadline) {
  // A header is read in two steps so its compatibility level is checked before the rest
  // (ReceivePieces).
  const ReceiveResult r = ReceivePieces(fd, buffer, length, isHeader, deadline, ReceivePiece());
  switch (r.outcome) {
    case Received::kAll:
      return true;
    // Another level counts as received: the header now holds RC -9 and no payload, so the caller
    // decodes an error answer rather than seeing a transport failure.
    case Received::kOtherLevel:
      QVT_TRACE(0, "Compat flags not equal %d vs. %d",
                CompatLevel(LoadBig16(buffer + offsetof(RpcHeader, VersInfo))), kCompatLevel);
      return true;
    case Received::kFailed:
      break;
  }
  // missing is how many of the length bytes never arrived.
  QVT_TRACE(0, "TCP receive failed on GetData %d %d %u %u", SystemError(r.io),
            ReceiveResultCode(r.io), length, r.missing);
  return false;
}

Response Exchange(std::uint32_t target, RpcHeader& request, std::span<std::uint8_t> payload,
                  const ClientDeadlines& deadlines) {
  QVT_TRACE(2, "Remote RPC request %d to host %i", request.Type, ntohl(target));
  // Credentials are blanked in a copy for the dump; the request that is sent keeps them.
  const RpcHeader shown = Redacted(request);
  QVT_DUMP(4, &shown, kRpcHeaderSize);
  if (!payload.empty()) QVT_DUMP(4, payload.data(), static_cast<long>(payload.size()));
  // If Converse fails before an answer arrives, the response keeps the prepared header (Kind 'S',
  // Flags bit 0 of the request) with only its RC changed.
  Response response;
  response.header = PreparedResponse(request);
  response.header.RC = RPC_OK;
  Converse(target, request, payload, deadlines, &response);
  const RpcHeader shownResponse = Redacted(response.header);
  QVT_DUMP(4, &shownResponse, kRpcHeaderSize);
  if (!response.payload.empty()) {
    QVT_DUMP(4, response.payload.data(), static_cast<long>(response.payload.size()));
  }
  // Only failures are traced at level 0, and any RC other than 0 counts as one, including the
  // answer's own error.
  if (response.header.RC != 0) {
    QVT_TRACE(0, "Remote RPC request %d to %i failed (%d)", request.Type, ntohl(target),
              response.header.RC);
  }
  return response;
}

}  // namespace qvt::rpc
