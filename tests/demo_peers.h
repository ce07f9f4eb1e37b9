// Demo clients for the tests of the demo server's front ends and engine: whether a
// demo port is served or listened on, and a demo client over TCP that can stop
// part-way through a transfer.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/io.h"

namespace qvt::test {

// 127.0.0.1:port.
sockaddr_in Loopback(std::uint16_t port);

// Whether a TCP port of this host takes a connection (which the server then sees).
bool Serves(std::uint16_t port);
// Whether a TCP socket of this host listens on port, asked of the kernel: the server
// sees nothing of it.
bool Listens(std::uint16_t port);

// The demo protocol over TCP: the request word, the data, the reply. Every call is
// bounded by the client's time-out.
class DemoTcpClient {
 public:
  explicit DemoTcpClient(std::uint16_t port,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Connected, with total bytes announced; connected() is false when either failed.
  static DemoTcpClient Announcing(std::uint16_t port, std::uint32_t total);
  bool connected() const { return static_cast<bool>(fd_); }
  bool Announce(std::uint32_t bytes);
  // Sends bytes more of data.
  bool Send(std::size_t bytes);
  // The server's reply; 0 when none came.
  std::uint32_t Reply();
  // A whole transfer: the reply.
  static std::uint32_t Transfer(std::uint16_t port, std::uint32_t bytes);

 private:
  UniqueFd fd_;
  std::chrono::milliseconds timeout_;
};

}  // namespace qvt::test
