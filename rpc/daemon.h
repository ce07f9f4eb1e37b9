// The product port of a host: requests over TCP from several peers at once, and
// datagram messages over UDP, each handled by this host's local path.
//
// Every TCP request has its own connection and a deadline: a peer that stalls is
// closed. A header of another compatibility level is answered with RC -9; a payload
// whose Count x RecSize overflows or passes its type's bound is refused (RC -2) before
// anything is allocated. SrcAddr is stamped with the peer's real address. Malformed
// datagrams are ignored. Nothing a peer sends stops the server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qvt {

class RpcServer {
 public:
  struct Options {
    std::uint32_t address = 0;  // to bind, network order; 0 every address
    std::uint16_t port = 0;
    std::chrono::milliseconds deadline{10000};  // for one whole request
    int workers = 8;                            // peers served at once
    int maxWaiting = 64;                        // accepted and waiting; more are closed
  };

  RpcServer() = default;
  ~RpcServer() { Stop(); }
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Binds both sockets and starts serving. False with the reason in *error.
  bool Start(const Options& options, std::string* error);
  void Stop();

 private:
  struct Peer {
    int fd;
    std::uint32_t address;
  };
  void AcceptLoop();
  void DatagramLoop();
  void Work();
  void Serve(int fd, std::uint32_t peer);

  Options options_;
  int listener_ = -1;
  int datagrams_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_, receiver_;
  std::vector<std::thread> workers_;
  // Accepted peers wait here for a worker; a fixed pool means no thread is made per
  // request.
  std::mutex peersLock_;
  std::condition_variable peerWaiting_;
  std::deque<Peer> waiting_;
  std::set<int> serving_;  // connections a worker has, shut down at a stop
};

}  // namespace qvt
