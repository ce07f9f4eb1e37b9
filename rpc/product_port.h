// The product port of a host: requests over TCP from several peers at once, and
// datagram messages over UDP, each handed to the handler the owner installs (qvttask
// hands them to this host's local path, service.h).
//
// One thread accepts every connection and reads each peer's request, header and
// payload, with poll(), so that a peer gets a worker only once its request has
// arrived: silent or slow peers never hold a worker. The payloads it holds are bounded
// together (16 MiB); a request that would pass that is refused with -2. Every connection has a
// deadline for all of it, counted from its accept, and a shorter one for its header; every receive
// and send of it ends by then, and a peer that stalls is closed. One address holds at most perHost
// connections at once (further ones are closed at once), and when `waiting` connections are held
// the oldest that has not sent its header yet is dropped for the new one. Running out of
// descriptors makes the port pause instead of spinning.
//
// A header of another compatibility level is answered with RC -9, an unknown type
// with -5, and a payload whose Count x RecSize overflows or passes its type's bound
// with -2, before anything is allocated. The caller of a request is the peer's real
// address, whatever the header says; an answer names this host (the connection's
// address) as its SrcAddr. Malformed datagrams are ignored. What peers cause is
// reported at a pace (peer_reports.h). Nothing a peer sends stops the server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/io.h"
#include "common/profile.h"
#include "rpc/request.h"
#include "rpc/wire.h"

namespace qvt::rpc {

// What the server makes of the first bytes of a request header that a peer (IPv4,
// host order) has sent so far: wait for more, refuse it with an RC, or take it and
// receive its payload. Pure: the server and the fuzz target share it.
struct HeaderExamination {
  enum Outcome { kMore, kRefuse, kAccept } outcome = kMore;
  RpcHeader header{};       // what has arrived, host order (zero beyond); SrcAddr the peer
  std::int16_t rc = 0;      // kRefuse: the refusal's RC (-9, -5 or -2)
  std::size_t payload = 0;  // kAccept: the payload bytes that follow
};
HeaderExamination ExamineHeader(std::span<const std::uint8_t> received, std::uint32_t peer);

class ProductPortServer {
 public:
  // Called on a worker thread for every request that arrived whole (host order).
  using RequestHandler = std::function<Response(const Request& request)>;
  // Called on the receiving thread for every well-formed datagram message (host
  // order, SrcAddr the sender).
  using MessageHandler = std::function<void(std::span<std::uint8_t> message)>;

  struct Options {
    std::uint32_t address = 0;  // to bind, network order; 0 every address
    std::uint16_t port = 0;
    std::chrono::milliseconds deadline{10000};       // one connection, from accept to answer
    std::chrono::milliseconds headerDeadline{3000};  // its header, from accept
    int workers = 8;                                 // requests handled at once
    int backlog = 64;                                // the listen queue
    int waiting = 128;                               // connections held at once
    int perHost = 16;                                // connections of one address at once
    RequestHandler requests;
    MessageHandler messages;
  };

  // Options of the settings (NET section): RpcDeadline (seconds, 10), RpcHeaderDeadline
  // (seconds, 3) and MaxConnectionsPerHost (16); invalid values are reported and
  // replaced by the defaults.
  static Options FromSettings(const Profile& settings);

  ProductPortServer();
  ~ProductPortServer();
  ProductPortServer(const ProductPortServer&) = delete;
  ProductPortServer& operator=(const ProductPortServer&) = delete;

  // Binds both sockets and starts serving. False with the reason in *error.
  bool Start(Options options, std::string* error);
  // Stops at once: waiting and current peers are closed. Safe to call twice.
  void Stop();

 private:
  struct Peer;
  using Peers = std::vector<std::unique_ptr<Peer>>;

  void Poll();
  void Accept(Peers& peers, Deadline* listenAgain);
  void Admit(Peers& peers, UniqueFd fd, std::uint32_t address);
  // Reads what a peer has sent; false when it is done with in the poller (answered,
  // refused or closed), true while it stays or has been handed to a worker.
  bool Read(Peer& peer, bool* ready);
  void Release(Peer& peer);
  void Work();
  void Serve(Peer& peer);
  void ReceiveMessages();

  Options options_;
  UniqueFd listener_;
  UniqueFd datagrams_;
  UniqueFd wake_;   // an eventfd that wakes the poller at a stop
  UniqueFd spare_;  // given up to accept (and close) a connection when descriptors run out
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> buffered_{0};  // payload bytes peers hold
  std::thread poller_;
  std::vector<std::thread> workers_;
  std::thread receiver_;

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<Peer>> queue_;  // guarded by lock_: requests for a worker
  std::map<std::uint32_t, int> perHost_;     // guarded by lock_: connections of each address
  std::set<int> serving_;  // guarded by lock_: connections workers serve, shut down at a
                           // stop (their workers own and close them)
};

}  // namespace qvt::rpc
