#include "rpc/product_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "diag/trace.h"
#include "rpc/datagram.h"
#include "rpc/transport.h"

QVT_TRACE_MODULE("crpc");

namespace qvt::rpc {
namespace {

// Header and payload of an answer this small leave in one send.
constexpr std::size_t kSmallAnswer = 512;

std::string Reason(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

UniqueFd Bound(int type, std::uint32_t address, std::uint16_t port, int backlog,
               std::string* error) {
  UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd) {
    *error = Reason("socket");
    return fd;
  }
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (type == SOCK_STREAM) {
    // Accepted connections inherit it: answers never wait for an acknowledgement.
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = address;
  addr.sin_port = htons(port);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (type == SOCK_STREAM && listen(fd.get(), backlog) != 0)) {
    *error = Reason("bind");
    fd.reset();
  }
  return fd;
}

// Sends the answer: header and payload in network order (the payload converted in
// place; it is not used again).
void Answer(int fd, Response& response, Deadline deadline) {
  std::uint8_t wire[kRpcHeaderSize + kSmallAnswer];
  RpcHeader& header = response.header;
  std::span<std::uint8_t> payload = response.payload.bytes();
  if (PayloadLength(header).value_or(0) != payload.size()) {
    // A response always describes what follows it; a peer must never wait for more.
    header.Count = header.RecSize = 0;
    payload = {};
  }
  EncodeHeader(header, *reinterpret_cast<std::uint8_t(*)[kRpcHeaderSize]>(wire));
  if (payload.empty()) {
    SendAll(fd, wire, kRpcHeaderSize, deadline);
    return;
  }
  PayloadToNet(header.Type, header.Kind, header.Count, payload);
  if (payload.size() <= kSmallAnswer) {
    std::memcpy(wire + kRpcHeaderSize, payload.data(), payload.size());
    SendAll(fd, wire, kRpcHeaderSize + payload.size(), deadline);
  } else if (SendAll(fd, wire, kRpcHeaderSize, deadline) == IoResult::kDone) {
    SendAll(fd, payload.data(), payload.size(), deadline);
  }
}

// An answer of this host that carries only rc.
void Refuse(int fd, const RpcHeader& request, std::int16_t rc, Deadline deadline) {
  Response response;
  response.header = ResponseHeader(request, 0, 0);
  response.header.RC = rc;
  Answer(fd, response, deadline);
}

}  // namespace

bool ProductPortServer::Start(Options options, std::string* error) {
  options_ = std::move(options);
  listener_ = Bound(SOCK_STREAM, options_.address, options_.port, options_.backlog, error);
  if (!listener_) return false;
  datagrams_ = Bound(SOCK_DGRAM, options_.address, options_.port, 0, error);
  if (!datagrams_) {
    listener_.reset();
    return false;
  }
  stopping_ = false;
  for (int i = 0; i < options_.workers; ++i) workers_.emplace_back([this] { Work(); });
  receiver_ = std::thread([this] { ReceiveMessages(); });
  return true;
}

void ProductPortServer::Stop() {
  if (!listener_) return;
  stopping_ = true;
  // Wakes every accept() and recvfrom(), and every worker waiting on a peer.
  shutdown(listener_.get(), SHUT_RDWR);
  shutdown(datagrams_.get(), SHUT_RDWR);
  {
    std::lock_guard lock(servingLock_);
    for (int fd : serving_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& w : workers_) w.join();
  workers_.clear();
  receiver_.join();
  listener_.reset();
  datagrams_.reset();
}

void ProductPortServer::Work() {
  while (!stopping_) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    UniqueFd fd(
        accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    if (!fd) {
      if (stopping_) break;
      if (errno != EINTR && errno != ECONNABORTED) {
        // Out of descriptors for a moment: no spinning.
        WaitReadable(listener_.get(), DeadlineIn(std::chrono::milliseconds(100)));
      }
      continue;
    }
    {
      std::lock_guard lock(servingLock_);
      if (stopping_) break;
      serving_.insert(fd.get());
    }
    Serve(fd.get(), ntohl(peer.sin_addr.s_addr));
    std::lock_guard lock(servingLock_);
    serving_.erase(fd.get());
  }
}

void ProductPortServer::Serve(int fd, std::uint32_t peer) {
  const Deadline deadline = DeadlineIn(options_.deadline);
  std::uint8_t wire[kRpcHeaderSize] = {};
  RpcHeader request;
  const ReceiveResult got = ReceivePieces(fd, wire, sizeof wire, true, deadline, 0);
  switch (got.outcome) {
    case Received::kFailed:
      QVT_TRACE(1, "RPC peer %i closed or stalled before its header was complete", peer);
      return;
    case Received::kOtherLevel:
      DecodeHeader(wire, &request);
      QVT_TRACE(0, "Compat flags not equal %d vs. %d", CompatLevel(request.VersInfo), kCompatLevel);
      return Refuse(fd, request, RPC_INCOMPATIBLE, deadline);
    case Received::kAll:
      break;
  }
  DecodeHeader(wire, &request);
  request.SrcAddr = peer;
  const TypeInfo* type = FindType(request.Type);
  const std::optional<std::size_t> length = PayloadLength(request);
  if (!length || *length > (type != nullptr ? type->requestBound : 0)) {
    QVT_TRACE(0, "RPC request %d from %i refused: %u x %u bytes of payload", request.Type, peer,
              request.Count, request.RecSize);
    return Refuse(fd, request, RPC_FAILED, deadline);
  }
  std::optional<Payload> payload = Payload::Allocate(*length);
  if (!payload) return Refuse(fd, request, RPC_FAILED, deadline);
  if (!payload->empty()) {
    if (ReceivePieces(fd, payload->data(), payload->size(), false, deadline, 0).outcome !=
        Received::kAll) {
      QVT_TRACE(1, "RPC peer %i closed or stalled before its payload was complete", peer);
      return;
    }
    PayloadToHost(request.Type, request.Kind, request.Count, payload->bytes());
  }
  Response response =
      options_.requests(Request{Caller::Requester(peer, request), request, payload->bytes()});
  Answer(fd, response, deadline);
}

void ProductPortServer::ReceiveMessages() {
  std::vector<std::uint8_t> message(kDatagramMax + 1);
  while (!stopping_) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(datagrams_.get(), message.data(), message.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &length);
    if (stopping_) break;
    if (n <= 0) continue;
    const std::span<std::uint8_t> received(message.data(), static_cast<std::size_t>(n));
    if (OpenDatagram(received, ntohl(from.sin_addr.s_addr)) && options_.messages) {
      options_.messages(received);
    }
  }
}

}  // namespace qvt::rpc
