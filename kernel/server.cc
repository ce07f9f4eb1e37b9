#include "kernel/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "diag/trace.h"
#include "product/syscall.h"

QVT_TRACE_MODULE("qvtsys");

namespace qvt::kernel {
namespace {

// An argument is taken in pieces of this size as it arrives, so that a caller that
// announces a large one and sends little holds little.
constexpr std::size_t kArgumentPiece = 64 * 1024;
// Connections taken from the listener each time it is readable; the calls already
// held get their turn in between.
constexpr int kAcceptsAtOnce = 16;
// How long the listener is left alone when a caller cannot be taken at all.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

std::string Reason(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

bool Address(const std::string& path, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The user of the process at the other end of a Unix socket, or -1.
long long PeerUser(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return -1;
  return peer.uid;
}

bool OurUserOrRoot(long long uid) { return uid == geteuid() || uid == 0; }

// The user of the process that serves path already (-1 when it does not say); nothing
// when nobody does.
std::optional<long long> ServedBy(const sockaddr_un& addr) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::nullopt;
  }
  return PeerUser(fd.get());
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
    if (const std::optional<long long> user = ServedBy(addr)) {
      *error = OurUserOrRoot(*user)
                   ? "another kernel component already serves " + path
                   : path + " is served by a process of user " + std::to_string(*user);
      return false;
    }
    // Binding would fail on the old name anyway; say why it cannot go.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = "cannot remove the old socket " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  spare_ = SpareDescriptor();
  if (!listener_ || !wake_) {
    *error = Reason(!listener_ ? "socket" : "eventfd");
    listener_.reset();
    return false;
  }
  // The socket file takes the socket's mode (less the umask) when it is bound: it
  // is owner-only from the start.
  fchmod(listener_.get(), 0600);
  const char* failed = nullptr;
  if (bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    failed = "bind";
  } else if (chmod(path.c_str(), 0600) != 0) {
    failed = "chmod";
  } else if (listen(listener_.get(), 64) != 0) {
    failed = "listen";
  }
  if (failed != nullptr) {
    *error = Reason(failed);
    listener_.reset();
    return false;
  }
  path_ = path;
  stopping_ = false;
  acceptAgain_ = Deadline{};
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
  // The serving thread waits only in poll(), which this wakes: adding one to a counter
  // that nobody else adds to cannot fail.
  const std::uint64_t one = 1;
  const ssize_t woken = write(wake_.get(), &one, sizeof one);
  (void)woken;
  if (thread_.joinable()) thread_.join();
  listener_.reset();
  wake_.reset();
  spare_.reset();
  unlink(path_.c_str());
}

void Server::Serve() {
  std::vector<Call> calls;
  std::vector<pollfd> polled;
  while (!stopping_) {
    const Deadline now = IoClock::now();
    const std::size_t held = calls.size();
    std::erase_if(calls, [now](const Call& c) { return c.deadline <= now; });
    if (calls.size() < held) {
      QVT_TRACE(2, "Kernel component dropped %d callers at their deadline", held - calls.size());
    }
    const bool listening = now >= acceptAgain_;
    Deadline wakeAt = listening ? kNoDeadline : acceptAgain_;
    polled.clear();
    polled.push_back({wake_.get(), POLLIN, 0});
    polled.push_back({listening ? listener_.get() : -1, POLLIN, 0});
    for (const Call& c : calls) {
      polled.push_back({c.fd.get(), static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
      wakeAt = std::min(wakeAt, c.deadline);
    }
    const int ready = poll(polled.data(), polled.size(), MillisecondsLeft(wakeAt));
    if (ready < 0 && errno != EINTR) {
      // Out of memory for the poll set, most likely: wait a little, not spin.
      WaitReadable(wake_.get(), DeadlineIn(kAcceptPause));
      continue;
    }
    if (ready <= 0 || polled[0].revents != 0) continue;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (polled[i + 2].revents != 0 && !Advance(&calls[i])) calls[i].fd.reset();
    }
    std::erase_if(calls, [](const Call& c) { return !c.fd; });
    if (polled[1].revents != 0) AcceptWaiting(&calls);
  }
}

bool Server::Receive(Call* call) {
  const int fd = call->fd.get();
  // A deadline that has passed takes what has arrived and waits for nothing.
  std::size_t got = 0;
  if (call->frameGot < kFrameSize) {
    const IoResult r = ReceiveAll(fd, call->frame + call->frameGot, kFrameSize - call->frameGot,
                                  IoClock::now(), 0, &got);
    call->frameGot += got;
    if (r != IoResult::kDone) return r == IoResult::kTimedOut;
    const std::optional<Frame> frame = DecodeRequestFrame(call->frame);
    if (!frame) return false;
    call->code = frame->word;
    call->length = frame->length;
  }
  while (call->inGot < call->length) {
    call->in.resize(std::min<std::size_t>(call->length, call->inGot + kArgumentPiece));
    const IoResult r = ReceiveAll(fd, call->in.data() + call->inGot, call->in.size() - call->inGot,
                                  IoClock::now(), 0, &got);
    call->inGot += got;
    if (r != IoResult::kDone) return r == IoResult::kTimedOut;
  }
  return true;
}

bool Server::Advance(Call* call) {
  if (call->out.empty()) {
    if (!Receive(call)) return false;
    if (call->frameGot < kFrameSize || call->inGot < call->length) return true;
    std::vector<std::uint8_t> output;
    const int result = component_->Call(call->code, call->in, &output);
    call->out.resize(kFrameSize + output.size());
    EncodeReplyFrame(
        {static_cast<std::uint32_t>(result), static_cast<std::uint32_t>(output.size())},
        call->out.data());
    std::copy(output.begin(), output.end(), call->out.begin() + kFrameSize);
  }
  std::size_t sent = 0;
  const IoResult r = SendAll(call->fd.get(), call->out.data() + call->sent,
                             call->out.size() - call->sent, IoClock::now(), 0, &sent);
  call->sent += sent;
  return r == IoResult::kTimedOut;
}

void Server::AcceptWaiting(std::vector<Call>* calls) {
  for (int taken = 0; taken < kAcceptsAtOnce; ++taken) {
    UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // A caller left waiting keeps the listener readable: it is turned away, or the
      // listener left alone for a moment.
      if ((errno == EMFILE || errno == ENFILE) && TurnAwayCaller()) continue;
      if (!starved_) QVT_TRACE(0, "Kernel component cannot take a caller (%d)", errno);
      starved_ = true;
      acceptAgain_ = DeadlineIn(kAcceptPause);
      return;
    }
    starved_ = false;
    const long long user = PeerUser(fd.get());
    if (!OurUserOrRoot(user)) {
      QVT_REPORT(QVT_LOG_SECURITY,
                 "QVT_S_0073 The kernel component refused a caller of user %d on %s: it serves "
                 "only its own user and root.",
                 user, path_);
      continue;
    }
    if (calls->size() >= kMaxCalls) {
      auto oldest =
          std::min_element(calls->begin(), calls->end(),
                           [](const Call& a, const Call& b) { return a.deadline < b.deadline; });
      QVT_TRACE(1, "Kernel component dropped a caller to make room (%d held)", calls->size());
      calls->erase(oldest);
    }
    Call& call = calls->emplace_back();
    call.fd = std::move(fd);
    call.deadline = DeadlineIn(kCallWithin);
  }
}

bool Server::TurnAwayCaller() {
  if (!TurnAway(listener_.get(), spare_)) return false;
  if (!starved_) {
    QVT_TRACE(0, "Kernel component out of descriptors (%d): callers are turned away", errno);
  }
  starved_ = true;
  return true;
}

}  // namespace qvt::kernel
