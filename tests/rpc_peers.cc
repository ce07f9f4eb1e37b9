/*
 * Supplies network helpers for the tests: FakeProductPeer binds a loopback address and runs Serve
 * on its own thread until destroyed; the exchange functions connect, hand off to Converse and
 * return whatever arrived; WireOf and HeaderOf wrap the rpc header codec; DrainKernelTrace empties
 * the kernel component's trace queue, which RulesPushed reads; SystemUser creates and deletes an
 * account through shell commands.
 */
#include "tests/rpc_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "product/kernel_protocol.h"
#include "product/syscall.h"
#include "rpc/wire.h"

namespace qvt::test {
namespace {

// Sends bytes on a connected socket and collects the answer until the peer closes or
// the time is up.
std::string Converse(int fd, const std::string& bytes, bool endInput,
                     std::chrono::milliseconds within) {
  // One deadline covers the send and every read, so a slow peer cannot stretch the total past
  // within.
  const Deadline deadline = DeadlineIn(within);
  SendAll(fd, bytes.data(), bytes.size(), deadline);
  if (endInput) shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[512];
  while (WaitReadable(fd, deadline) == IoResult::kDone) {
    // MSG_DONTWAIT keeps recv from blocking after readiness; zero bytes means the peer closed, and
    // an error also ends the answer.
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer;
}

}  // namespace

std::uint32_t Loopback(const char* dotted) { return inet_addr(dotted); }

FakeProductPeer::FakeProductPeer(const char* address, std::uint16_t port,
                                 std::optional<std::string> answer, std::chrono::milliseconds pace)
    : answer_(std::move(answer)),
      pace_(pace),
      listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const int one = 1;
  // SO_REUSEADDR lets a port used by an earlier test be bound again while its old connections
  // linger.
  setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = Loopback(address);
  addr.sin_port = htons(port);
  listening_ = bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
               listen(listener_.get(), 4) == 0;
  // The thread starts only on success, which the destructor's joinable check relies on.
  if (listening_) thread_ = std::thread([this] { Serve(); });
}

FakeProductPeer::~FakeProductPeer() {
  shutdown(listener_.get(), SHUT_RDWR);  // wakes accept()
  if (thread_.joinable()) thread_.join();
}

void FakeProductPeer::Serve() {
  for (;;) {
    UniqueFd c(accept(listener_.get(), nullptr, nullptr));
    if (!c) return;
    char header[kRpcHeaderSize];
    // A header that is short or later than 5 seconds is not counted, but the answer is sent
    // anyway.
    if (ReceiveAll(c.get(), header, sizeof header, DeadlineIn(std::chrono::seconds(5))) ==
        IoResult::kDone) {
      ++requests_;
    }
    if (answer_ && pace_.count() == 0) {
      SendAll(c.get(), answer_->data(), answer_->size(), DeadlineIn(std::chrono::seconds(5)));
    } else if (answer_) {
      for (char byte : *answer_) {
        // The requester's close (or anything it sends) ends the answer early.
        if (WaitReadable(c.get(), DeadlineIn(pace_)) != IoResult::kTimedOut) break;
        if (SendAll(c.get(), &byte, 1, DeadlineIn(pace_)) != IoResult::kDone) break;
      }
    } else {
      std::lock_guard lock(heldLock_);
      // Silent connections stay open in held_ until the peer is destroyed; the others close as c
      // leaves scope.
      held_.push_back(std::move(c));
    }
  }
}

std::string TcpExchange(std::uint32_t address, std::uint16_t port, const std::string& bytes,
                        std::chrono::milliseconds within) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = address;
  addr.sin_port = htons(port);
  // An unreachable port gives an empty answer, the same as a peer that says nothing.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  return Converse(fd.get(), bytes, false, within);
}

UniqueFd ConnectFrom(const char* source, std::uint32_t address, std::uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // sin_port stays 0, so the kernel picks the local port on the source address.
  from.sin_addr.s_addr = Loopback(source);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  to.sin_port = htons(port);
  // A connection that the listener's queue does not take in time is given up.
  const timeval second{1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    fd.reset();
  }
  return fd;
}

std::string TcpExchangeFrom(const char* source, std::uint32_t address, std::uint16_t port,
                            const std::string& bytes, std::chrono::milliseconds within) {
  UniqueFd fd = ConnectFrom(source, address, port);
  if (!fd) return "";
  return Converse(fd.get(), bytes, false, within);
}

std::string UnixExchange(const std::string& path, const std::string& bytes,
                         std::chrono::milliseconds within) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Longer paths are cut to fit, and the zeroed addr keeps the terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  return Converse(fd.get(), bytes, true, within);
}

std::string WireOf(const RpcHeader& header) {
  std::uint8_t wire[kRpcHeaderSize];
  rpc::EncodeHeader(header, wire);
  return std::string(reinterpret_cast<char*>(wire), sizeof wire);
}

RpcHeader HeaderOf(const std::string& bytes) {
  RpcHeader h{};
  // Fewer bytes than a header leave h value-initialized; bytes past the header are ignored.
  if (bytes.size() >= kRpcHeaderSize) {
    rpc::DecodeHeader(reinterpret_cast<const std::uint8_t*>(bytes.data()), &h);
  }
  return h;
}

std::vector<std::string> DrainKernelTrace() {
  std::vector<std::string> texts;
  QVT_KRECORD record;
  while (QVT_SysCall(kernel::kNextTrace, &record) == QVT_SYS_OK) texts.push_back(record.Text);
  return texts;
}

int RulesPushed() {
  int rules = -1;
  for (const std::string& line : DrainKernelTrace()) {
    const std::size_t at = line.find("] Set ");
    // The count starts six characters on, after "] Set "; each later match overwrites the earlier,
    // so the last line wins.
    if (at != std::string::npos) rules = std::atoi(line.c_str() + at + 6);
  }
  return rules;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

SystemUser::SystemUser(const std::string& prefix)
    : name_(prefix + std::to_string(getpid() % 100000)),
      password_("Pw-" + std::to_string(getpid()) + "-x9") {
  if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0) return;
  made_ = std::system(("/usr/sbin/useradd -M -s /usr/sbin/nologin " + name_).c_str()) == 0;
  // A user whose password could not be set is deleted again and counts as not made.
  if (made_ &&
      std::system(("echo '" + name_ + ":" + password_ + "' | /usr/sbin/chpasswd").c_str()) != 0) {
    std::system(("/usr/sbin/userdel " + name_).c_str());
    made_ = false;
  }
}

SystemUser::~SystemUser() {
  if (made_) std::system(("/usr/sbin/userdel " + name_).c_str());
}

}  // namespace qvt::test
