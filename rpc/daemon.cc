/*
 * Runs the product port: Start binds one TCP listener and one UDP socket to the same address and
 * port, then starts a fixed pool of workers, an accept thread and a datagram thread. The accept
 * thread queues each connection in waiting_. A worker takes it from there, records it in serving_
 * and runs Serve for exactly one request and its answer before closing it. The datagram thread
 * hands each received message to HandleDatagram. Stop sets stopping_, shuts the sockets down to
 * wake the blocked threads and joins them all; the queue and the serving set are kept under
 * peersLock_.
 */
#include "rpc/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/io.h"
#include "diag/trace.h"
#include "rpc/rpc.h"

QVT_TRACE_MODULE("crpc");

namespace qvt {
namespace {

using Clock = std::chrono::steady_clock;

// Builds the text from errno as it is at the call, so it must run before anything else can change
// errno; Bound calls it before close.
std::string Reason(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// Returns a socket of the given type bound to address and port, listening with a backlog of 64
// when it is a stream, or -1 with *error set; a socket already made is closed on the failing path.
int Bound(int type, std::uint32_t address, std::uint16_t port, std::string* error) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Reason("socket");
    return -1;
  }
  int one = 1;
  // Lets the port be bound again at once after a restart while old connections still linger.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = address;
  addr.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (type == SOCK_STREAM && listen(fd, 64) != 0)) {
    *error = Reason("bind");
    close(fd);
    return -1;
  }
  return fd;
}

// Receives length bytes before the deadline; false on a close, an error or the time.
// With header set, stops once the compatibility level is known to differ.
enum class Got { kAll, kFailed, kOtherLevel };
Got ReceiveBefore(int fd, std::uint8_t* data, std::size_t length, Clock::time_point deadline,
                  bool header) {
  std::size_t got = 0;
  while (got < length) {
    // What has arrived is taken at once; only an empty socket waits, up to the deadline.
    ssize_t n = recv(fd, data + got, length - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Time left is truncated to whole milliseconds, so with under 1 ms left the call fails
      // rather than polling with a zero timeout.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Got::kFailed;
      pollfd p{fd, POLLIN, 0};
      // A poll that is interrupted or times out loops back to recv, which then finds data or, on
      // the next empty read, sees the deadline passed.
      if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return Got::kFailed;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed the connection before length bytes came.
    if (n <= 0) return Got::kFailed;
    got += static_cast<std::size_t>(n);
    // Checked on every pass once 14 bytes are in, so a mismatch ends the read without waiting for
    // the rest of the header.
    if (header && got >= 14 && ((data[12] & 0x1F) != 2)) return Got::kOtherLevel;
  }
  return Got::kAll;
}

// A response of this host that carries only rc.
void Refuse(int fd, const RpcHeader& request, std::int16_t rc) {
  // Only the header is sent, with no payload; its send result is not looked at because Serve
  // returns right after and the worker closes the connection.
  RpcHeader response;
  ResponseHeader(request, &response, 0, 0);
  response.RC = rc;
  std::uint8_t wire[kRpcHeaderSize];
  EncodeHeader(response, wire);
  SendAll(fd, wire, sizeof wire);
}

}  // namespace

bool RpcServer::Start(const Options& options, std::string* error) {
  options_ = options;
  listener_ = Bound(SOCK_STREAM, options.address, options.port, error);
  if (listener_ < 0) return false;
  datagrams_ = Bound(SOCK_DGRAM, options.address, options.port, error);
  // The listener is closed and reset to -1 here, so a later Stop or the destructor finds nothing
  // to stop.
  if (datagrams_ < 0) {
    close(listener_);
    listener_ = -1;
    return false;
  }
  // Cleared before any thread starts, so a server stopped earlier can be started again.
  stopping_ = false;
  for (int i = 0; i < options.workers; ++i) workers_.emplace_back([this] { Work(); });
  acceptor_ = std::thread([this] { AcceptLoop(); });
  receiver_ = std::thread([this] { DatagramLoop(); });
  return true;
}

void RpcServer::Stop() {
  // listener_ is -1 before Start, after a failed Start and after a Stop, so a repeated call,
  // including the destructor's, does nothing.
  if (listener_ < 0) return;
  // Set before the shutdowns, so the loops, woken by a failing accept or recvfrom, see it and
  // leave rather than retry.
  stopping_ = true;
  shutdown(listener_, SHUT_RDWR);
  shutdown(datagrams_, SHUT_RDWR);
  acceptor_.join();
  receiver_.join();
  {
    std::lock_guard lock(peersLock_);
    // Queued peers never reached a worker and are just closed; peers being served are only shut
    // down, which ends their pending recv or send at once, and the worker that owns each
    // descriptor closes it.
    for (const Peer& p : waiting_) close(p.fd);
    waiting_.clear();
    for (int fd : serving_) shutdown(fd, SHUT_RDWR);
  }
  // Wakes every idle worker, whose wait predicate sees stopping_ and returns; a worker still in
  // Serve returns at its next wait.
  peerWaiting_.notify_all();
  for (std::thread& w : workers_) w.join();
  workers_.clear();
  close(listener_);
  close(datagrams_);
  listener_ = datagrams_ = -1;
}

void RpcServer::AcceptLoop() {
  while (!stopping_) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) break;
      // EINTR and ECONNABORTED are retried at once; any other error waits up to 100 ms on the
      // listener first, so a lasting error costs at most about ten attempts a second.
      if (errno != EINTR && errno != ECONNABORTED) {
        pollfd p{listener_, POLLIN, 0};
        poll(&p, 1, 100);  // out of descriptors for a moment: no spinning
      }
      continue;
    }
    const std::uint32_t address = ntohl(peer.sin_addr.s_addr);
    {
      std::lock_guard lock(peersLock_);
      // The cap counts only peers not yet taken by a worker: with the defaults, 64 may wait while
      // 8 are served, and the next one is closed without an answer.
      if (static_cast<int>(waiting_.size()) >= options_.maxWaiting) {
        QVT_TRACE(1, "Too many RPC peers waiting; closing the one from %i", address);
        close(fd);
        continue;
      }
      waiting_.push_back(Peer{fd, address});
    }
    // Notified after the lock is released, so the woken worker can take the lock at once.
    peerWaiting_.notify_one();
  }
}

void RpcServer::Work() {
  for (;;) {
    Peer peer;
    {
      std::unique_lock lock(peersLock_);
      // After a stop a worker returns even when peers are still queued; Stop closes those.
      peerWaiting_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      peer = waiting_.front();
      waiting_.pop_front();
      // Recorded under the same lock as the pop, so Stop cannot miss a connection that has left
      // waiting_ but is not yet served.
      serving_.insert(peer.fd);
    }
    int one = 1;
    // Disables Nagle's algorithm, so a small response is not held back waiting for more data.
    setsockopt(peer.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Serve(peer.fd, peer.address);
    // Erased and closed under the lock, so Stop's shutdown loop never sees a descriptor number
    // that is already closed and possibly reused for another socket.
    std::lock_guard lock(peersLock_);
    serving_.erase(peer.fd);
    close(peer.fd);
  }
}

void RpcServer::Serve(int fd, std::uint32_t peer) {
  // One deadline covers header and payload together: with the default 10000 ms, a header that
  // takes 9 s leaves 1 s for the payload.
  const Clock::time_point deadline = Clock::now() + options_.deadline;
  std::uint8_t wire[kRpcHeaderSize] = {};
  RpcHeader request;
  switch (ReceiveBefore(fd, wire, sizeof wire, deadline, true)) {
    case Got::kFailed:
      QVT_TRACE(1, "RPC peer %i closed or stalled before its header was complete", peer);
      return;
    case Got::kOtherLevel:
      DecodeHeader(wire, &request);
      QVT_TRACE(0, "Compat flags not equal %d vs. %d", (wire[12] & 0x1F), 2);
      Refuse(fd, request, RPC_INCOMPATIBLE);
      return;
    case Got::kAll:
      break;
  }
  DecodeHeader(wire, &request);
  request.SrcAddr = peer;  // who asked, whatever the header says
  // Two 32-bit factors cannot overflow 64 bits, since the largest product, (2^32-1)^2, is below
  // 2^64; the bound check therefore sees the true size before the vector is allocated.
  const std::uint64_t length = std::uint64_t{request.Count} * request.RecSize;
  if (length > RequestPayloadBound(request.Type)) {
    QVT_TRACE(0, "RPC request %d from %i refused: %u x %u bytes of payload", request.Type, peer,
              request.Count, request.RecSize);
    Refuse(fd, request, RPC_FAILED);
    return;
  }
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(length));
  if (length > 0) {
    if (ReceiveBefore(fd, payload.data(), payload.size(), deadline, false) != Got::kAll) {
      QVT_TRACE(1, "RPC peer %i closed or stalled before its payload was complete", peer);
      return;
    }
    // Only a payload that is there is passed to QVT_RPCToHost.
    QVT_RPCToHost(request.Type, request.Kind, &request, payload.data(), payload.size());
  }
  RpcHeader response;
  void* answer = nullptr;
  // The answer, when set, is heap memory that Serve owns from here and frees with std::free after
  // sending, whether or not the sends succeed.
  QVT_RPC(0, &request, length > 0 ? payload.data() : nullptr, &response, &answer);
  const std::size_t answerLength =
      answer != nullptr ? std::size_t{response.Count} * response.RecSize : 0;
  EncodeHeader(response, wire);
  auto* bytes = static_cast<std::uint8_t*>(answer);
  if (answerLength > 0) QVT_RPCToNet(response.Type, response.Kind, &response, bytes, answerLength);
  // Header and payload leave together: one send where they fit in a small buffer.
  std::uint8_t whole[kRpcHeaderSize + 512];
  // For example, a 300-byte answer goes out with the header in one SendAll; a 600-byte answer
  // takes two, and its payload is sent only if the header went out whole.
  if (answerLength <= sizeof whole - kRpcHeaderSize) {
    std::memcpy(whole, wire, sizeof wire);
    if (answerLength > 0) std::memcpy(whole + sizeof wire, bytes, answerLength);
    SendAll(fd, whole, sizeof wire + answerLength);
  } else if (SendAll(fd, wire, sizeof wire) == IoResult::kDone) {
    SendAll(fd, bytes, answerLength);
  }
  std::free(answer);
}

void RpcServer::DatagramLoop() {
  // One byte beyond kDatagramMax lets an oversized datagram arrive with a length above the limit
  // instead of being cut to exactly the limit.
  std::vector<std::uint8_t> message(kDatagramMax + 1);
  while (!stopping_) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(datagrams_, message.data(), message.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) {
      if (stopping_) break;
      continue;
    }
    // A shut-down socket makes recvfrom return zero or fail; either ends the loop once stopping_
    // is set, while an empty datagram otherwise is still passed on.
    if (n == 0 && stopping_) break;
    HandleDatagram(message.data(), static_cast<std::size_t>(n), ntohl(from.sin_addr.s_addr));
  }
}

}  // namespace qvt
