// What the request protocol's tests share: peers of the test's own on loopback
// addresses, raw exchanges with a served socket, the wire form of a header, the
// kernel component's trace, and a system user for logons.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/io.h"
#include "rpc/header.h"

namespace qvt::test {

// A loopback address such as "127.0.0.2", IPv4 in network order.
std::uint32_t Loopback(const char* dotted);

// A product port of the test's own on a loopback address: it takes one connection at
// a time, reads a request header and answers with answer's bytes, then closes; with
// no answer it reads the header and stays silent, holding the connection until it
// goes. With a pace it sends the answer a byte at a time, pace apart, for as long as
// the requester listens. Serves until destroyed.
class FakeProductPeer {
 public:
  FakeProductPeer(const char* address, std::uint16_t port, std::optional<std::string> answer,
                  std::chrono::milliseconds pace = std::chrono::milliseconds(0));
  ~FakeProductPeer();
  FakeProductPeer(const FakeProductPeer&) = delete;
  FakeProductPeer& operator=(const FakeProductPeer&) = delete;

  bool listening() const { return listening_; }
  // Request headers read whole so far.
  int requests() const { return requests_; }

 private:
  void Serve();

  std::optional<std::string> answer_;
  std::chrono::milliseconds pace_;
  UniqueFd listener_;
  bool listening_ = false;
  std::atomic<int> requests_{0};
  std::mutex heldLock_;
  std::vector<UniqueFd> held_;  // guarded by heldLock_: silent connections
  std::thread thread_;
};

// Connects to address:port (TCP, network order) or to a Unix socket, sends bytes
// (then, with endInput, says it sends no more), and returns what came back before the
// peer closed or within passed.
std::string TcpExchange(std::uint32_t address, std::uint16_t port, const std::string& bytes,
                        std::chrono::milliseconds within = std::chrono::seconds(5));
std::string UnixExchange(const std::string& path, const std::string& bytes,
                         std::chrono::milliseconds within = std::chrono::seconds(5));

// A connection to address:port (TCP, network order) made from the loopback address
// source ("127.0.0.5"), so that a test can be several hosts; invalid when it cannot
// be made within a second.
UniqueFd ConnectFrom(const char* source, std::uint32_t address, std::uint16_t port);
// TcpExchange from source.
std::string TcpExchangeFrom(const char* source, std::uint32_t address, std::uint16_t port,
                            const std::string& bytes,
                            std::chrono::milliseconds within = std::chrono::seconds(5));

// A header as it travels, and back (zero when the bytes are too few).
std::string WireOf(const RpcHeader& header);
RpcHeader HeaderOf(const std::string& bytes);

// Every trace record waiting in the kernel component, taken.
std::vector<std::string> DrainKernelTrace();
// The rules the kernel component took last ("Set N new rules") among the records
// DrainKernelTrace() takes, or -1 for none.
int RulesPushed();
// Whether some line holds part.
bool HasLine(const std::vector<std::string>& lines, const std::string& part);

// A system user of the test's own with a password of its own, removed again; made
// only as root where useradd is found.
class SystemUser {
 public:
  explicit SystemUser(const std::string& prefix);
  ~SystemUser();
  SystemUser(const SystemUser&) = delete;
  SystemUser& operator=(const SystemUser&) = delete;

  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }

 private:
  std::string name_;
  std::string password_;
  bool made_ = false;
};

}  // namespace qvt::test
