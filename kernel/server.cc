#include "kernel/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "common/io.h"
#include "product/kernel_protocol.h"
#include "product/syscall.h"

namespace qvt::kernel {
namespace {

// One call, from its first byte to the last of its answer, gets this long: a caller
// that stalls holds up the others (they are answered in turn) for no longer.
constexpr auto kCallWithin = std::chrono::seconds(2);

std::string Reason(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

bool Address(const std::string& path, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether a server answers on path already.
bool Served(const sockaddr_un& addr) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd && connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

bool Server::Start(const std::string& path, std::string* error) {
  sockaddr_un addr;
  if (!Address(path, &addr)) {
    *error = "socket path is empty or longer than " + std::to_string(sizeof addr.sun_path - 1) +
             " characters: " + path;
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return false;
    }
    if (Served(addr)) {
      *error = "another kernel component already serves " + path;
      return false;
    }
    unlink(path.c_str());
  }
  listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) {
    *error = Reason("socket");
    return false;
  }
  // The socket file takes the socket's mode (less the umask) when it is bound: it
  // is owner-only from the start.
  fchmod(listener_.get(), 0600);
  if (bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(path.c_str(), 0600) != 0 || listen(listener_.get(), 16) != 0) {
    *error = Reason("bind");
    listener_.reset();
    return false;
  }
  path_ = path;
  stopping_ = false;
  thread_ = std::thread([this] { Serve(); });
  // This process's own calls need no socket.
  SetKernelDirectCall(
      [](void* component, std::uint32_t code, std::span<const std::uint8_t> in,
         std::vector<std::uint8_t>* out) {
        return static_cast<Component*>(component)->Call(code, in, out);
      },
      component_);
  return true;
}

void Server::Stop() {
  if (!listener_) return;
  SetKernelDirectCall(nullptr, nullptr);
  stopping_ = true;
  shutdown(listener_.get(), SHUT_RDWR);  // wakes accept()
  if (thread_.joinable()) thread_.join();
  listener_.reset();
  unlink(path_.c_str());
}

void Server::Serve() {
  while (!stopping_) {
    UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping_) break;
      // Out of descriptors or memory for a moment: wait instead of spinning.
      WaitReadable(listener_.get(), DeadlineIn(std::chrono::milliseconds(100)));
      continue;
    }
    Answer(fd.get(), DeadlineIn(kCallWithin));
  }
}

void Server::Answer(int fd, Deadline deadline) {
  std::uint8_t frame[kFrameSize];
  if (ReceiveAll(fd, frame, sizeof frame, deadline) != IoResult::kDone) return;
  if (std::memcmp(frame, kRequestMagic, 4) != 0) return;
  const std::uint32_t code = LoadLittle32(frame + 4);
  const std::uint32_t length = LoadLittle32(frame + 8);
  if (length > kMaxBody) return;
  std::vector<std::uint8_t> in(length);
  if (ReceiveAll(fd, in.data(), length, deadline) != IoResult::kDone) return;
  std::vector<std::uint8_t> out;
  const int result = component_->Call(code, in, &out);
  std::memcpy(frame, kReplyMagic, 4);
  StoreLittle32(frame + 4, static_cast<std::uint32_t>(result));
  StoreLittle32(frame + 8, static_cast<std::uint32_t>(out.size()));
  if (SendAll(fd, frame, sizeof frame, deadline) == IoResult::kDone) {
    SendAll(fd, out.data(), out.size(), deadline);
  }
}

}  // namespace qvt::kernel
