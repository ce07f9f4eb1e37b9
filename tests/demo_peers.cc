/*
 * Provides test-side probes and a TCP client for the demo protocol on the loopback address. Serves
 * checks a port by really connecting, while Listens reads the kernel's IPv4 TCP table so the
 * server sees no connection. A DemoTcpClient connects in its constructor, and a transfer then goes
 * Announce, Send, Reply in that order, each step bounded by the client's time-out. Announcing and
 * Transfer wrap those steps.
 */
#include "tests/demo_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qvt::test {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

bool Serves(std::uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = Loopback(port);
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool Listens(std::uint16_t port) {
  // Lines of "sl local_address rem_address st ...", addresses as hex "ADDR:PORT" and
  // 0A for the listening state.
  std::ifstream table("/proc/net/tcp");
  // Builds the port suffix as the kernel's table writes it: port 8080 gives ":1F90", five
  // characters plus the terminating zero, within eight.
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::string line;
  // Skips the header line before the table rows.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // Matches only listening sockets (state 0A) whose local address ends in the wanted port,
    // whatever the address.
    if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) {
      return true;
    }
  }
  return false;
}

DemoTcpClient::DemoTcpClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), timeout_(timeout) {
  sockaddr_in addr = Loopback(port);
  // On a failed socket or connect the descriptor is dropped, so connected() reports false and no
  // time-outs are set.
  if (!fd_ || connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fd_.reset();
    return;
  }
  SetSocketTimeouts(fd_.get(), timeout_);
}

bool DemoTcpClient::Announce(std::uint32_t bytes) {
  const std::uint32_t word = htonl(bytes);
  return fd_ && SendAll(fd_.get(), &word, 4, DeadlineIn(timeout_)) == IoResult::kDone;
}

bool DemoTcpClient::Send(std::size_t bytes) {
  static const std::vector<char> block(65536, 'c');
  // One deadline for the whole call bounds the total, not each piece: 150000 bytes go as 65536,
  // 65536 and 18928.
  const Deadline deadline = DeadlineIn(timeout_);
  while (bytes > 0) {
    const std::size_t piece = std::min(bytes, block.size());
    if (!fd_ || SendAll(fd_.get(), block.data(), piece, deadline) != IoResult::kDone) return false;
    bytes -= piece;
  }
  return true;
}

std::uint32_t DemoTcpClient::Reply() {
  std::uint32_t word = 0;
  if (!fd_ || ReceiveAll(fd_.get(), &word, 4, DeadlineIn(timeout_)) != IoResult::kDone) return 0;
  return ntohl(word);
}

DemoTcpClient DemoTcpClient::Announcing(std::uint16_t port, std::uint32_t total) {
  DemoTcpClient client(port);
  // Dropping the descriptor lets connected() report a failed announce as well as a failed connect.
  if (!client.Announce(total)) client.fd_.reset();
  return client;
}

std::uint32_t DemoTcpClient::Transfer(std::uint16_t port, std::uint32_t bytes) {
  DemoTcpClient client(port);
  if (!client.Announce(bytes) || !client.Send(bytes)) return 0;
  return client.Reply();
}

}  // namespace qvt::test
