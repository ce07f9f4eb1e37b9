/*
 * Serves the product port through one TCP listener and one UDP socket on the same address and
 * port. A poller thread accepts connections and reads each header and payload without blocking; a
 * whole request goes to a queue that worker threads drain, calling options_.requests and
 * answering. A receiver thread hands each datagram that OpenDatagram accepts to options_.messages.
 * queue_, serving_ and perHost_ are shared under lock_, and buffered_ counts payload bytes held.
 */
#include "rpc/product_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/bytes.h"
#include "common/settings.h"
#include "diag/trace.h"
#include "rpc/datagram.h"
#include "rpc/peer_reports.h"
#include "rpc/transport.h"

QVT_TRACE_MODULE("crpc");

namespace qvt::rpc {

// A connection from its accept until it is closed. The poller owns it while it
// receives; a worker once its request is whole.
struct ProductPortServer::Peer {
  UniqueFd fd;
  std::uint32_t address = 0;  // the peer's, host order
  std::uint32_t local = 0;    // this host's address of the connection, host order
  Deadline accepted;
  Deadline headerDue;  // the header must be whole by then
  Deadline due;        // the whole connection, answer included
  // Header bytes as received, in network order; ExamineHeader decodes them again after every read.
  std::uint8_t wire[kRpcHeaderSize] = {};
  std::size_t got = 0;  // header bytes
  bool headerWhole = false;
  RpcHeader request{};
  Payload payload;
  std::size_t payloadGot = 0;
};

namespace {

// Header and payload of an answer this small leave in one send.
constexpr std::size_t kSmallAnswer = 512;
// Payload bytes the poller holds at most, for all peers together; a request that would
// pass it is refused (RC -2) until others have been served.
constexpr std::size_t kPayloadBudget = std::size_t{16} << 20;
// How long the port pauses when it cannot take a connection (descriptors ran out).
constexpr std::chrono::milliseconds kAcceptPause{100};
// How often reports held back are written.
constexpr std::chrono::seconds kFlushEvery{1};

std::string Reason(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// Returns an empty descriptor with *error set when any step fails; a failed listen is reported as
// bind.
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
  // The address goes in unconverted, so options_.address must already be in network order; only
  // the port is converted here.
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
// place; it is not used again), naming this host as its source.
void Answer(int fd, Response& response, std::uint32_t local, Deadline deadline) {
  std::uint8_t wire[kRpcHeaderSize + kSmallAnswer];
  RpcHeader& header = response.header;
  header.SrcAddr = local;
  std::span<std::uint8_t> payload = response.payload.bytes();
  // A PayloadLength that cannot be computed counts as zero, so in that case only an empty payload
  // leaves the header unchanged.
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
  // The payload is converted only after the header is encoded, using the header's own type, kind
  // and count.
  PayloadToNet(header.Type, header.Kind, header.Count, payload);
  // A 100-byte payload leaves with the header in one 224-byte send; a 600-byte one takes two
  // sends, the second only if the header went out whole within the deadline.
  if (payload.size() <= kSmallAnswer) {
    std::memcpy(wire + kRpcHeaderSize, payload.data(), payload.size());
    SendAll(fd, wire, kRpcHeaderSize + payload.size(), deadline);
  } else if (SendAll(fd, wire, kRpcHeaderSize, deadline) == IoResult::kDone) {
    SendAll(fd, payload.data(), payload.size(), deadline);
  }
}

// An answer of this host that carries only rc.
void Refuse(int fd, const RpcHeader& request, std::int16_t rc, std::uint32_t local,
            Deadline deadline) {
  Response response;
  response.header = ResponseHeader(request, 0, 0);
  response.header.RC = rc;
  Answer(fd, response, local, deadline);
}

// Held to the pace of kRequestRefused per peer; any code other than the two named is a payload
// size that ExamineHeader refused.
void ReportRefusal(const HeaderExamination& e, std::uint32_t peer) {
  if (!PeerReportWanted(PeerReport::kRequestRefused, peer)) return;
  const RpcHeader& h = e.header;
  switch (e.rc) {
    case RPC_INCOMPATIBLE:
      QVT_TRACE(0, "Compat flags not equal %d vs. %d", CompatLevel(h.VersInfo), kCompatLevel);
      break;
    case RPC_UNSUPPORTED:
      QVT_TRACE(0, "Not supported RPC request type %d from host %i", h.Type, peer);
      break;
    default:
      QVT_TRACE(0, "RPC request %d from %i refused: %u x %u bytes of payload", h.Type, peer,
                h.Count, h.RecSize);
  }
}

void ReportStalled(const char* what, std::uint32_t peer) {
  if (PeerReportWanted(PeerReport::kStalled, peer)) {
    QVT_TRACE(1, "RPC peer %i closed or stalled before its %s was complete", peer, what);
  }
}

}  // namespace

// Works on any prefix of the header, copied into a zeroed buffer and decoded. The peer's address
// replaces SrcAddr, so what the header claims there is never used. Once kCompatCheckBytes have
// arrived, an incompatible peer is refused without waiting for the rest.
HeaderExamination ExamineHeader(std::span<const std::uint8_t> received, std::uint32_t peer) {
  HeaderExamination e;
  std::uint8_t wire[kRpcHeaderSize] = {};
  const std::size_t got = std::min(received.size(), kRpcHeaderSize);
  if (got > 0) std::memcpy(wire, received.data(), got);
  DecodeHeader(wire, &e.header);
  e.header.SrcAddr = peer;
  if (got >= kCompatCheckBytes && CompatLevel(e.header.VersInfo) != kCompatLevel) {
    e.outcome = HeaderExamination::kRefuse;
    e.rc = RPC_INCOMPATIBLE;
    return e;
  }
  if (got < kRpcHeaderSize) return e;
  // An unknown type is refused as such, whatever payload it announces.
  const TypeInfo* type = FindType(e.header.Type);
  if (type == nullptr || type->datagram) {
    e.outcome = HeaderExamination::kRefuse;
    e.rc = RPC_UNSUPPORTED;
    return e;
  }
  // No length at all, or one above the type's requestBound, is refused as RPC_FAILED before any
  // payload is allocated.
  const std::optional<std::size_t> length = PayloadLength(e.header);
  if (!length || *length > type->requestBound) {
    e.outcome = HeaderExamination::kRefuse;
    e.rc = RPC_FAILED;
    return e;
  }
  e.outcome = HeaderExamination::kAccept;
  e.payload = *length;
  return e;
}

ProductPortServer::Options ProductPortServer::FromSettings(const Profile& settings) {
  Options options;
  options.deadline = std::chrono::seconds(Bounded(settings, "RpcDeadline", 10, 1, 300));
  options.headerDeadline = std::chrono::seconds(Bounded(settings, "RpcHeaderDeadline", 3, 1, 300));
  options.perHost = static_cast<int>(Bounded(settings, "MaxConnectionsPerHost", 16, 1, 1000));
  return options;
}

ProductPortServer::ProductPortServer() = default;
ProductPortServer::~ProductPortServer() { Stop(); }

// Stored options are raised to at least one worker, one waiting connection and one connection per
// host. The listener is made non-blocking because Accept loops until EAGAIN; the datagram socket
// stays blocking for the receiver's recvfrom. On any failure the descriptors are closed again and
// no thread is started.
bool ProductPortServer::Start(Options options, std::string* error) {
  options_ = std::move(options);
  options_.workers = std::max(options_.workers, 1);
  options_.waiting = std::max(options_.waiting, 1);
  options_.perHost = std::max(options_.perHost, 1);
  listener_ = Bound(SOCK_STREAM, options_.address, options_.port, options_.backlog, error);
  if (!listener_) return false;
  const int flags = fcntl(listener_.get(), F_GETFL);
  fcntl(listener_.get(), F_SETFL, flags | O_NONBLOCK);
  datagrams_ = Bound(SOCK_DGRAM, options_.address, options_.port, 0, error);
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!datagrams_ || !wake_) {
    if (!wake_) *error = Reason("eventfd");
    listener_.reset();
    datagrams_.reset();
    return false;
  }
  spare_ = SpareDescriptor();
  stopping_ = false;
  poller_ = std::thread([this] { Poll(); });
  for (int i = 0; i < options_.workers; ++i) workers_.emplace_back([this] { Work(); });
  receiver_ = std::thread([this] { ReceiveMessages(); });
  return true;
}

// An empty listener_ means the server was never started or is stopped already, so a second call
// does nothing. stopping_ and the shutdowns wake each worker, the eventfd wakes poll(), and the
// datagram shutdown ends recvfrom; only then are the threads joined and the queued peers released.
void ProductPortServer::Stop() {
  if (!listener_) return;
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
    // Wakes every worker waiting on a peer.
    for (int fd : serving_) shutdown(fd, SHUT_RDWR);
  }
  ready_.notify_all();
  const std::uint64_t one = 1;
  if (write(wake_.get(), &one, sizeof one) < 0) {
    // An eventfd that cannot count further is readable already.
  }
  // Wakes the recvfrom() of the receiver.
  shutdown(datagrams_.get(), SHUT_RDWR);
  poller_.join();
  for (std::thread& w : workers_) w.join();
  workers_.clear();
  receiver_.join();
  for (std::unique_ptr<Peer>& p : queue_) Release(*p);
  queue_.clear();
  listener_.reset();
  datagrams_.reset();
  wake_.reset();
  spare_.reset();
  FlushPeerReports(true);
}

// Gives back the peer's payload bytes to the budget and its slot in perHost_; a host whose count
// reaches zero is erased.
void ProductPortServer::Release(Peer& peer) {
  buffered_ -= peer.payload.size();
  peer.payload.Reset();
  std::lock_guard lock(lock_);
  auto it = perHost_.find(peer.address);
  if (it != perHost_.end() && --it->second <= 0) perHost_.erase(it);
}

// Two limits apply in turn. A host already holding options_.perHost connections is refused. Then
// the connections receiving plus those queued may not exceed options_.waiting: with waiting 3, two
// peers still reading headers and one queued, the older header reader is dropped for the new one.
void ProductPortServer::Admit(Peers& peers, UniqueFd fd, std::uint32_t address) {
  const Deadline now = IoClock::now();
  {
    std::lock_guard lock(lock_);
    int& held = perHost_[address];
    if (held >= options_.perHost) {
      if (held == 0) perHost_.erase(address);
      if (PeerReportWanted(PeerReport::kConnectionRefused, address)) {
        QVT_REPORT(QVT_LOG_SECURITY,
                   "QVT_S_0103 Connection from host %i refused: it holds %d connections already.",
                   address, options_.perHost);
      }
      return;  // closed at once
    }
    ++held;
  }
  std::lock_guard lock(lock_);
  if (static_cast<int>(peers.size() + queue_.size()) >= options_.waiting) {
    // The oldest connection still waiting for its header makes room for the new one.
    auto oldest = peers.end();
    for (auto it = peers.begin(); it != peers.end(); ++it) {
      if (!(*it)->headerWhole && (oldest == peers.end() || (*it)->accepted < (*oldest)->accepted)) {
        oldest = it;
      }
    }
    const std::uint32_t dropped = oldest != peers.end() ? (*oldest)->address : address;
    if (PeerReportWanted(PeerReport::kConnectionRefused, dropped)) {
      QVT_TRACE(1, "RPC peer %i dropped: %d connections are held", dropped, options_.waiting);
    }
    // Every receiving peer has a whole header, so the new connection is the one turned away and
    // its slot given back.
    if (oldest == peers.end()) {
      if (--perHost_[address] <= 0) perHost_.erase(address);
      return;
    }
    // A dropped peer had no whole header and so no payload in the budget; its slot is given back
    // here rather than through Release.
    if (--perHost_[dropped] <= 0) perHost_.erase(dropped);
    peers.erase(oldest);
  }
  auto peer = std::make_unique<Peer>();
  peer->fd = std::move(fd);
  peer->address = address;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // The local address becomes SrcAddr of every answer on this connection; it stays 0 if
  // getsockname fails.
  if (getsockname(peer->fd.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    peer->local = ntohl(local.sin_addr.s_addr);
  }
  peer->accepted = now;
  peer->due = now + options_.deadline;
  // With a deadline of 10 s and a header deadline of 3 s, the header is due 3 s after accept and
  // the answer 10 s after.
  peer->headerDue = std::min(peer->due, now + options_.headerDeadline);
  peers.push_back(std::move(peer));
}

// Takes every pending connection until none is left. On any other error the listener is left out
// of poll() for kAcceptPause, set through *listenAgain.
void ProductPortServer::Accept(Peers& peers, Deadline* listenAgain) {
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    UniqueFd fd(accept4(listener_.get(), reinterpret_cast<sockaddr*>(&from), &length,
                        SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd) {
      Admit(peers, std::move(fd), ntohl(from.sin_addr.s_addr));
      continue;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return;
    if (error == EINTR || error == ECONNABORTED) continue;
    if (error == EMFILE || error == ENFILE) {
      // The connection stays queued and the listener readable: it is turned away.
      TurnAway(listener_.get(), spare_);
    }
    // Accept failures are paced under peer 0, since they belong to no peer.
    if (PeerReportWanted(PeerReport::kAcceptFailed, 0)) {
      QVT_TRACE(0, "RPC accept failed (%d); the product port pauses", error);
    }
    *listenAgain = IoClock::now() + kAcceptPause;
    return;
  }
}

// Makes one recv per call. False means the peer is to be closed, which the caller does through
// Release; *ready is set when the request is whole. A refused header is answered before the close.
bool ProductPortServer::Read(Peer& peer, bool* ready) {
  *ready = false;
  if (!peer.headerWhole) {
    const ssize_t n = recv(peer.fd.get(), peer.wire + peer.got, sizeof peer.wire - peer.got, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) {
      ReportStalled("header", peer.address);
      return false;
    }
    peer.got += static_cast<std::size_t>(n);
    const HeaderExamination e =
        ExamineHeader(std::span<const std::uint8_t>(peer.wire, peer.got), peer.address);
    if (e.outcome == HeaderExamination::kMore) return true;
    if (e.outcome == HeaderExamination::kRefuse) {
      ReportRefusal(e, peer.address);
      Refuse(peer.fd.get(), e.header, e.rc, peer.local, peer.due);
      return false;
    }
    peer.headerWhole = true;
    peer.request = e.header;
    std::optional<Payload> payload;
    // The budget covers all peers: with 15 MiB held, a 2 MiB request is refused with RPC_FAILED
    // until others are released.
    if (buffered_ + e.payload <= kPayloadBudget) payload = Payload::Allocate(e.payload);
    if (!payload) {
      if (PeerReportWanted(PeerReport::kRequestRefused, peer.address)) {
        QVT_TRACE(0, "RPC request %d from %i refused: no room for %u bytes of payload now",
                  e.header.Type, peer.address, e.payload);
      }
      Refuse(peer.fd.get(), peer.request, RPC_FAILED, peer.local, peer.due);
      return false;
    }
    buffered_ += e.payload;
    peer.payload = std::move(*payload);
    *ready = peer.payload.size() == 0;
    return true;
  }
  const ssize_t n = recv(peer.fd.get(), peer.payload.data() + peer.payloadGot,
                         peer.payload.size() - peer.payloadGot, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n <= 0) {
    ReportStalled("payload", peer.address);
    return false;
  }
  peer.payloadGot += static_cast<std::size_t>(n);
  *ready = peer.payloadGot == peer.payload.size();
  return true;
}

// Only this thread touches the receiving peers, so they need no lock. Each round closes expired
// peers and polls the eventfd at index 0, the listener at 1 (or -1, which poll ignores, while
// paused) and peer i at i + 2. It then reads, queues whole requests and accepts.
void ProductPortServer::Poll() {
  Peers peers;
  Deadline listenAgain{};
  Deadline nextFlush = IoClock::now() + kFlushEvery;
  std::vector<pollfd> fds;
  while (!stopping_) {
    Deadline now = IoClock::now();
    // Peers whose time is up are closed; the next time anything is due bounds the wait.
    Deadline wake = nextFlush;
    std::erase_if(peers, [&](std::unique_ptr<Peer>& p) {
      const Deadline due = p->headerWhole ? p->due : p->headerDue;
      if (now < due) {
        wake = std::min(wake, due);
        return false;
      }
      ReportStalled(p->headerWhole ? "payload" : "header", p->address);
      Release(*p);
      return true;
    });
    const bool listening = now >= listenAgain;
    if (!listening) wake = std::min(wake, listenAgain);
    fds.clear();
    fds.push_back({wake_.get(), POLLIN, 0});
    fds.push_back({listening ? listener_.get() : -1, POLLIN, 0});
    for (const std::unique_ptr<Peer>& p : peers) fds.push_back({p->fd.get(), POLLIN, 0});
    const int ready = poll(fds.data(), fds.size(), MillisecondsLeft(wake));
    if (stopping_) break;
    now = IoClock::now();
    if (now >= nextFlush) {
      FlushPeerReports();
      nextFlush = now + kFlushEvery;
    }
    if (ready <= 0) continue;
    // Peers first: the accepts below may move the vector's entries.
    Peers keep;
    keep.reserve(peers.size());
    for (std::size_t i = 0; i < peers.size(); ++i) {
      std::unique_ptr<Peer>& p = peers[i];
      // Hang-up and error also go to Read, whose recv then reports the close.
      if ((fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        keep.push_back(std::move(p));
        continue;
      }
      bool whole = false;
      if (!Read(*p, &whole)) {
        Release(*p);
        continue;
      }
      if (!whole) {
        keep.push_back(std::move(p));
        continue;
      }
      {
        std::lock_guard lock(lock_);
        queue_.push_back(std::move(p));
      }
      ready_.notify_one();
    }
    peers.swap(keep);
    if (fds[1].revents & POLLIN) Accept(peers, &listenAgain);
  }
  // Peers still receiving at a stop give back their budget and slots; queued ones are released by
  // Stop.
  for (std::unique_ptr<Peer>& p : peers) Release(*p);
}

// serving_ holds the descriptor while Serve runs, so Stop can shut it down and end a blocked send.
// At a stop a worker returns even with requests queued, and Stop releases those.
void ProductPortServer::Work() {
  for (;;) {
    std::unique_ptr<Peer> peer;
    {
      std::unique_lock lock(lock_);
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      peer = std::move(queue_.front());
      queue_.pop_front();
      serving_.insert(peer->fd.get());
    }
    Serve(*peer);
    {
      std::lock_guard lock(lock_);
      serving_.erase(peer->fd.get());
    }
    Release(*peer);
  }
}

void ProductPortServer::Serve(Peer& peer) {
  Payload& payload = peer.payload;
  RpcHeader& request = peer.request;
  // The payload is turned to host order in place before the handler sees it.
  PayloadToHost(request.Type, request.Kind, request.Count, payload.bytes());
  Response response = options_.requests(
      Request{Caller::Requester(peer.address, request), request, payload.bytes()});
  Answer(peer.fd.get(), response, peer.local, peer.due);
}

void ProductPortServer::ReceiveMessages() {
  // One byte more than kDatagramMax, so a longer datagram is received as longer than the maximum
  // rather than cut to exactly it.
  std::vector<std::uint8_t> message(kDatagramMax + 1);
  while (!stopping_) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(datagrams_.get(), message.data(), message.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &length);
    if (stopping_) break;
    // Errors and empty datagrams are skipped; the loop ends only through stopping_.
    if (n <= 0) continue;
    const std::span<std::uint8_t> received(message.data(), static_cast<std::size_t>(n));
    if (OpenDatagram(received, ntohl(from.sin_addr.s_addr)) && options_.messages) {
      options_.messages(received);
    }
  }
}

}  // namespace qvt::rpc
