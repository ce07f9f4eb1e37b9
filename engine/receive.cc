// The receive thread of one demo port: opens the port, then serves one exchange
// after another (a compat check, or a transfer that is counted and discarded), and
// keeps the display and the record's remaining count current.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "diag/trace.h"
#include "engine/display.h"
#include "engine/engine.h"

QVT_TRACE_MODULE("cCPA_S");

namespace {

constexpr std::int32_t kMinTransfer = 10;  // smaller words are compat checks
constexpr std::int32_t kCompatVersion = 1;
constexpr std::uint8_t kAck[4] = {0xFF, 0xFF, 0xFF, 0x7F};
constexpr std::size_t kTextSize = 80;

using Clock = std::chrono::steady_clock;

void SocketError(const char* call, int error) {
  QVT_MESSAGE(QVT_LOG_ERROR, "QVT_E_0003 A socket error occurred with the '%s' function (%d).",
              call, error);
}

// The peer's name, looked up on a helper thread so that a slow name server neither
// holds up a stop nor keeps anything of the engine's: the helper owns only a copy of
// the address. Returns false when no name came within the time.
bool LookUpName(const sockaddr_in& peer, const std::atomic<bool>& stop, char (&name)[kTextSize]) {
  struct Lookup {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool found = false;
    char host[NI_MAXHOST] = {};
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, peer] {
      char host[NI_MAXHOST];
      bool found = getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, host,
                               sizeof host, nullptr, 0, NI_NAMEREQD) == 0;
      std::lock_guard guard(lookup->lock);
      lookup->finished = true;
      lookup->found = found;
      if (found) std::memcpy(lookup->host, host, sizeof host);
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  const auto deadline = Clock::now() + DemoTimes().hostLookup;
  std::unique_lock guard(lookup->lock);
  while (!lookup->finished && !stop && Clock::now() < deadline) {
    lookup->done.wait_for(guard, std::chrono::milliseconds(50));
  }
  if (!lookup->found) return false;
  // A long name is cut to fit the text buffer.
  std::size_t n = strnlen(lookup->host, kTextSize - 1);
  std::memcpy(name, lookup->host, n);
  name[n] = '\0';
  return true;
}

class Receiver {
 public:
  explicit Receiver(DemoListener* r)
      : r_(r),
        statusField_(r->compactaPort ? CompactaStatus : NoCompactaStatus),
        bar_(r->compactaPort ? CompactaProgress : NoCompactaProgress),
        protocol_(r->tcp ? "TCP" : "UDP") {}

  void Run() {
    if (Open()) {
      while (Exchange()) {
      }
    }
    // Whatever the thread held goes with it.
    DemoReleaseSocket(r_, connection_);
    DemoReleaseSocket(r_, socket_);
    DemoReleaseBuffer(buffer_);
  }

 private:
  enum class Word { kRead, kGone, kFailed };

  bool Stopped() const { return r_->stop; }

  // Reports a failure unless the thread is being stopped, when failures are the stop.
  void Fail(const char* call, int error) {
    if (!Stopped()) SocketError(call, error);
  }

  void Show(int control) { DemoSetItemText(control, text_); }

  bool Open() {
    if (!r_->tcp) RcvBlockSize = 65536;
    blockSize_ = RcvBlockSize;
    buffer_ = static_cast<std::uint8_t*>(std::calloc(1, blockSize_));
    if (buffer_ == nullptr) {
      QVT_TRACE(0, "Unable to allocate %ld bytes.", blockSize_);
      return false;
    }
    DemoRegisterBuffer(buffer_);
    socket_ = socket(AF_INET, (r_->tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
      Fail("socket", errno);
      return false;
    }
    DemoRegisterSocket(r_, socket_, true);
    int one = 1;
    setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    QVT_TRACE(1, "Binding to port %d %d", socket_, r_->port);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(r_->port);
    if (bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      // Retried by the watcher; said once, not at every retry.
      if (r_->bindFailures++ == 0) Fail("bind", errno);
      return false;
    }
    r_->bindFailures = 0;
    if (r_->tcp && listen(socket_, 5) != 0) {
      Fail("listen", errno);
      return false;
    }
    if (fcntl(1, F_GETFL) == -1) {
      QVT_MESSAGE(QVT_LOG_ERROR,
                  "QVT_E_0004 A file error occurred with the '%s' function (%d) for file '%s'.",
                  "fdopen", errno, "<stdin>");
      return false;
    }
    return true;
  }

  bool Exchange() {
    QVT_FormatStr(text_, "Waiting...\n");
    Show(StatusLine);
    r_->remaining = 0;
    if (r_->tcp) {
      QVT_FormatStr(text_, "Listening for incoming connection on port %d ...\n", r_->port);
    } else {
      QVT_FormatStr(text_, "Waiting for incoming UDP data on port %d ...\n", r_->port);
    }
    Show(statusField_);

    std::int32_t word = 0;
    if (r_->tcp) {
      switch (AcceptAndReadWord(&word)) {
        case Word::kRead:
          break;
        case Word::kGone:
          return !Stopped();
        case Word::kFailed:
          return false;
      }
    } else if (!ReceiveWordDatagram(&word)) {
      return false;
    }
    const Clock::time_point begun = Clock::now();

    std::uint32_t total = 0;
    if (word >= kMinTransfer) {
      QVT_FormatStr(text_, "Receiving %ld bytes from %s client...\n\n", word, protocol_);
      total = static_cast<std::uint32_t>(word);
    } else {
      QVT_FormatStr(text_, "Receiving verification/compat packet from client host (%d)...\n", word);
    }
    Show(statusField_);
    r_->remaining = total;
    DemoSetProgressRange(bar_, 0, 100, 1, 0);
    DemoSetItemNumber(NumberOfBytesField, static_cast<std::int32_t>(total));
    QVT_FormatStr(text_, "Receiving...\n");
    Show(StatusLine);

    if (!(r_->tcp ? ReceiveStream(total) : ReceiveDatagrams(total))) return false;

    std::uint32_t reply = kCompatVersion;
    if (word >= kMinTransfer) {
      QVT_FormatStr(text_, "\nReceived %ld bytes from %s client!\n\n\n", word, protocol_);
      Show(statusField_);
      reply = total;
    } else if (word != kCompatVersion) {
      QVT_MESSAGE(QVT_LOG_ERROR, "Incompatible client and server demo programs!");
    }
    if (!Reply(reply)) return false;
    if (DemoExchangeHook hook = DemoGetExchangeHook()) {
      hook(DemoExchange{r_->port, r_->compactaPort != 0, r_->tcp != 0, word, total,
                        std::chrono::duration<double>(Clock::now() - begun).count()});
    }
    return true;
  }

  Word AcceptAndReadWord(std::int32_t* word) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(socket_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      Fail("accept", errno);
      return Word::kFailed;
    }
    connection_ = fd;
    DemoRegisterSocket(r_, fd, false);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ApplyReceiveBuffer(fd);
    QVT_FormatStr(text_, "Connection establishing with remote system...\n");
    Show(statusField_);
    ShowPeer(peer);

    std::uint8_t bytes[4];
    switch (ReadWordBytes(fd, bytes)) {
      case Word::kRead:
        break;
      case Word::kGone:
        // Closed, or silent, before its word was whole: not a client worth an error.
        QVT_TRACE(1, "Connection on port %d gave no request word", r_->port);
        Hangup();
        return Word::kGone;
      case Word::kFailed:
        Fail("recv", errno);
        return Word::kFailed;
    }
    std::uint32_t net;
    std::memcpy(&net, bytes, 4);
    *word = static_cast<std::int32_t>(ntohl(net));
    return Word::kRead;
  }

  // All four bytes of the word, within the time a client gets to send them.
  Word ReadWordBytes(int fd, std::uint8_t (&bytes)[4]) {
    const auto deadline = Clock::now() + DemoTimes().requestWord;
    std::size_t got = 0;
    while (got < sizeof bytes) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd, POLLIN, 0};
      int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || Stopped()) return Stopped() ? Word::kFailed : Word::kGone;
      ssize_t n = recv(fd, bytes + got, sizeof bytes - got, 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n == 0 || errno == ECONNRESET) {
        return Stopped() ? Word::kFailed : Word::kGone;
      } else if (errno != EINTR) {
        return Word::kFailed;
      }
    }
    return Word::kRead;
  }

  bool ReceiveWordDatagram(std::int32_t* word) {
    socklen_t length = sizeof sender_;
    ssize_t n =
        recvfrom(socket_, buffer_, blockSize_, 0, reinterpret_cast<sockaddr*>(&sender_), &length);
    if (n != 4) {
      Fail("recvfrom", n < 0 ? errno : 0);
      return false;
    }
    ShowPeer(sender_);
    std::uint32_t net;
    std::memcpy(&net, buffer_, 4);
    *word = static_cast<std::int32_t>(ntohl(net));
    return true;
  }

  // The name of the peer, or the last text shown when it has none.
  void ShowPeer(const sockaddr_in& peer) {
    LookUpName(peer, r_->stop, text_);
    Show(RemoteHostField);
  }

  // Linux sizes a socket's receive buffer by itself, up to far more than the demo's
  // default; a smaller fixed size only throttles the transfer. So the setting is
  // applied only where it asks for more than the socket already has.
  void ApplyReceiveBuffer(int fd) {
    int current = 0;
    socklen_t length = sizeof current;
    const std::uint32_t wanted = SORcvBufferSize;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &length) == 0 && current >= 0 &&
        wanted > static_cast<std::uint32_t>(current) && wanted <= 0x7FFFFFFF) {
      int size = static_cast<int>(wanted);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  }

  void Progress(std::uint32_t remaining, std::uint32_t total) {
    r_->remaining = remaining;
    DemoSetProgressPos(bar_,
                       static_cast<std::uint32_t>(100 - std::uint64_t{remaining} * 100 / total));
  }

  // The hot loop: a receive, the count, the progress store.
  bool ReceiveStream(std::uint32_t total) {
    std::uint32_t remaining = total;
    while (remaining != 0) {
      const std::uint32_t chunk = remaining < blockSize_ ? remaining : blockSize_;
      std::uint32_t got = 0;
      while (got < chunk) {
        ssize_t n = recv(connection_, buffer_ + got, chunk - got, 0);
        if (n > 0) {
          got += static_cast<std::uint32_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        Fail("recv", n < 0 ? errno : 0);
        if (!Stopped()) {
          QVT_TRACE(0, "TCP receive failed on GetData %d %u %u", static_cast<int>(n), chunk,
                    chunk - got);
        }
        return false;
      }
      remaining -= chunk;
      Progress(remaining, total);
    }
    return true;
  }

  bool ReceiveDatagrams(std::uint32_t total) {
    std::uint32_t remaining = total;
    while (remaining != 0) {
      socklen_t length = sizeof sender_;
      ssize_t n =
          recvfrom(socket_, buffer_, blockSize_, 0, reinterpret_cast<sockaddr*>(&sender_), &length);
      if (n <= 0) {
        Fail("recvfrom", n < 0 ? errno : 0);
        if (!Stopped()) {
          QVT_TRACE(0, "UDP receive failed on recvfrom %d %d", remaining, blockSize_);
        }
        return false;
      }
      if (sendto(socket_, kAck, sizeof kAck, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sender_),
                 length) != sizeof kAck) {
        Fail("sendto", errno);
        if (!Stopped()) QVT_TRACE(0, "UDP send failed on sendto %d %d", length, 4);
        return false;
      }
      remaining = static_cast<std::uint32_t>(n) >= remaining ? 0 : remaining - n;
      Progress(remaining, total);
    }
    return true;
  }

  bool Reply(std::uint32_t value) {
    const std::uint32_t net = htonl(value);
    if (r_->tcp) {
      ssize_t sent = send(connection_, &net, sizeof net, MSG_NOSIGNAL);
      if (sent != sizeof net) {
        Fail("send", errno);
        if (!Stopped()) QVT_TRACE(0, "Send failed (%d bytes)", 4);
        Hangup();
        return false;
      }
      Hangup();
      return true;
    }
    ssize_t sent = sendto(socket_, &net, sizeof net, MSG_NOSIGNAL,
                          reinterpret_cast<sockaddr*>(&sender_), sizeof sender_);
    if (sent != sizeof net) {
      Fail("sendto", errno);
      if (!Stopped()) QVT_TRACE(0, "Send failed (%d bytes)", 4);
      return false;
    }
    return true;
  }

  void Hangup() {
    DemoReleaseSocket(r_, connection_);
    connection_ = -1;
  }

  DemoListener* const r_;
  const int statusField_;
  const int bar_;
  const char* const protocol_;
  std::uint32_t blockSize_ = 0;
  std::uint8_t* buffer_ = nullptr;
  int socket_ = -1;
  int connection_ = -1;
  sockaddr_in sender_{};
  char text_[kTextSize] = {};
};

}  // namespace

void DemoReceiveThread(DemoListener* record) { Receiver(record).Run(); }
