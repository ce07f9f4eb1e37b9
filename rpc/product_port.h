// The product port of a host: requests over TCP from several peers at once, and
// datagram messages over UDP, each handed to the handler the owner installs (qvttask
// hands them to this host's local path, service.h).
//
// Every TCP request has its own connection and a deadline for all of it: every
// receive and send of that connection ends by then, and a peer that stalls is closed.
// A header of another compatibility level is answered with RC -9; a payload whose
// Count x RecSize overflows or passes its type's bound is refused (RC -2) before
// anything is allocated. The caller of a request is the peer's real address, whatever
// the header says. Malformed datagrams are ignored. Nothing a peer sends stops the
// server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/io.h"
#include "rpc/request.h"
#include "rpc/wire.h"

namespace qvt::rpc {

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
    std::chrono::milliseconds deadline{10000};  // for one whole request and its answer
    int workers = 8;                            // peers served at once
    int backlog = 64;                           // connections waiting for a worker
    RequestHandler requests;
    MessageHandler messages;
  };

  ProductPortServer() = default;
  ~ProductPortServer() { Stop(); }
  ProductPortServer(const ProductPortServer&) = delete;
  ProductPortServer& operator=(const ProductPortServer&) = delete;

  // Binds both sockets and starts serving. False with the reason in *error.
  bool Start(Options options, std::string* error);
  // Stops at once: waiting and current peers are closed. Safe to call twice.
  void Stop();

 private:
  void Work();
  void Serve(int fd, std::uint32_t peer);
  void ReceiveMessages();

  Options options_;
  UniqueFd listener_;
  UniqueFd datagrams_;
  std::atomic<bool> stopping_{false};
  // Every worker accepts for itself: a connection goes straight to the thread that
  // serves it.
  std::vector<std::thread> workers_;
  std::thread receiver_;
  std::mutex servingLock_;
  std::set<int> serving_;  // guarded by servingLock_: connections being served, shut
                           // down at a stop (their workers own and close them)
};

}  // namespace qvt::rpc
