#include "engine/receive.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "common/io.h"
#include "diag/trace.h"
#include "engine/display.h"
#include "engine/engine.h"

QVT_TRACE_MODULE("cCPA_S");

namespace {

constexpr std::int32_t kMinTransfer = 10;  // smaller words are compat checks
constexpr std::int32_t kCompatVersion = 1;
constexpr std::uint32_t kUdpBlockSize = 65536;
constexpr std::uint8_t kAck[4] = {0xFF, 0xFF, 0xFF, 0x7F};
constexpr std::size_t kTextSize = 80;

using Clock = std::chrono::steady_clock;

void SocketError(const char* call, int error) {
  QVT_MESSAGE(QVT_LOG_ERROR, "QVT_E_0003 A socket error occurred with the '%s' function (%d).",
              call, error);
}

class Receiver {
 public:
  Receiver(DemoEngine& engine, DemoListener& r)
      : engine_(engine),
        r_(r),
        timing_(engine.timing()),
        statusField_(r.compactaPort ? CompactaStatus : NoCompactaStatus),
        bar_(r.compactaPort ? CompactaProgress : NoCompactaProgress),
        protocol_(r.tcp ? "TCP" : "UDP") {}

  void Run() {
    if (!Open()) return;
    while (Exchange()) {
    }
  }

 private:
  enum class Word { kRead, kGone, kFailed };

  bool Stopped() const { return r_.Stopping(); }

  // Reports a failure unless the thread is being stopped, when failures are the stop.
  void Fail(const char* call, int error) {
    if (!Stopped()) SocketError(call, error);
  }

  void Show(int control) { DemoSetItemText(control, text_); }

  bool Open() {
    if (!r_.tcp) engine_.settings().rcvBlockSize = kUdpBlockSize;
    blockSize_ = engine_.settings().rcvBlockSize;
    buffer_ = r_.AllocateBuffer(blockSize_);
    if (buffer_ == nullptr) {
      QVT_TRACE(0, "Unable to allocate %ld bytes.", blockSize_);
      return false;
    }
    qvt::UniqueFd fd(socket(AF_INET, (r_.tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
    if (!fd) {
      Fail("socket", errno);
      return false;
    }
    socket_ = fd.get();
    if (!r_.Hold(DemoListener::kListening, std::move(fd))) return false;
    int one = 1;
    setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    QVT_TRACE(1, "Binding to port %d %d", socket_, r_.port);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(r_.port);
    if (bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      // Retried by the watcher; said once, not at every retry.
      if (r_.bindFailures++ == 0) Fail("bind", errno);
      return false;
    }
    r_.bindFailures = 0;
    if (r_.tcp && listen(socket_, 5) != 0) {
      Fail("listen", errno);
      return false;
    }
    if (fcntl(1, F_GETFL) == -1) {
      QVT_MESSAGE(QVT_LOG_ERROR,
                  "QVT_E_0004 A file error occurred with the '%s' function (%d) for file '%s'.",
                  "fdopen", errno, "<stdin>");
      return false;
    }
    // The UDP socket carries the transfers itself: its receives and sends get the
    // connection's time-out (the wait for a request datagram just goes on).
    if (!r_.tcp) qvt::SetSocketTimeouts(socket_, timing_.idle);
    return true;
  }

  bool Exchange() {
    QVT_FormatStr(text_, "Waiting...\n");
    Show(StatusLine);
    r_.remaining = 0;
    r_.total = 0;
    if (r_.tcp) {
      QVT_FormatStr(text_, "Listening for incoming connection on port %d ...\n", r_.port);
    } else {
      QVT_FormatStr(text_, "Waiting for incoming UDP data on port %d ...\n", r_.port);
    }
    Show(statusField_);

    std::int32_t word = 0;
    if (r_.tcp) {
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
    r_.begunNanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              begun.time_since_epoch())
                              .count();
    r_.total = total;
    r_.remaining = total;
    DemoSetProgressRange(bar_, 0, 100, 1, 0);
    DemoSetItemNumber(NumberOfBytesField, static_cast<std::int32_t>(total));
    QVT_FormatStr(text_, "Receiving...\n");
    Show(StatusLine);

    if (!(r_.tcp ? ReceiveStream(total) : ReceiveDatagrams(total))) return false;

    std::uint32_t reply = kCompatVersion;
    if (word >= kMinTransfer) {
      QVT_FormatStr(text_, "\nReceived %ld bytes from %s client!\n\n\n", word, protocol_);
      Show(statusField_);
      reply = total;
    } else if (word != kCompatVersion) {
      QVT_MESSAGE(QVT_LOG_ERROR, "Incompatible client and server demo programs!");
    }
    if (!Reply(reply)) return false;
    if (DemoExchangeHook hook = engine_.exchangeHook()) {
      hook(DemoExchange{r_.port, r_.compactaPort != 0, r_.tcp != 0, word, total,
                        std::chrono::duration<double>(Clock::now() - begun).count()});
    }
    return true;
  }

  Word AcceptAndReadWord(std::int32_t* word) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    qvt::UniqueFd fd(accept4(socket_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    if (!fd) {
      Fail("accept", errno);
      return Word::kFailed;
    }
    connection_ = fd.get();
    if (!r_.Hold(DemoListener::kConnection, std::move(fd))) return Word::kFailed;
    int one = 1;
    setsockopt(connection_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(connection_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ApplyReceiveBuffer(connection_);
    qvt::SetSocketTimeouts(connection_, timing_.idle);
    QVT_FormatStr(text_, "Connection establishing with remote system...\n");
    Show(statusField_);
    ShowPeer(peer);

    std::uint8_t bytes[4];
    switch (ReadWordBytes(bytes)) {
      case Word::kRead:
        break;
      case Word::kGone:
        // Closed, or silent, before its word was whole: not a client worth an error.
        QVT_TRACE(1, "Connection on port %d gave no request word", r_.port);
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
  Word ReadWordBytes(std::uint8_t (&bytes)[4]) {
    const qvt::IoResult result =
        qvt::ReceiveAll(connection_, bytes, sizeof bytes, qvt::DeadlineIn(timing_.requestWord));
    if (result == qvt::IoResult::kDone) return Word::kRead;
    const bool gone = result == qvt::IoResult::kClosed || result == qvt::IoResult::kTimedOut ||
                      errno == ECONNRESET;
    return gone && !Stopped() ? Word::kGone : Word::kFailed;
  }

  bool ReceiveWordDatagram(std::int32_t* word) {
    ssize_t n;
    do {
      socklen_t length = sizeof sender_;
      n = recvfrom(socket_, buffer_, blockSize_, 0, reinterpret_cast<sockaddr*>(&sender_), &length);
      // Idle is no error: the socket's time-out only bounds each wait.
    } while (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !Stopped());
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
    if (std::optional<std::string> name = LookUpName(peer)) {
      // A long name is cut to fit the text buffer.
      const std::size_t n = std::min(name->size(), kTextSize - 1);
      std::memcpy(text_, name->data(), n);
      text_[n] = '\0';
    }
    Show(RemoteHostField);
  }

  // The peer's name if it comes within the lookup time and before a stop.
  std::optional<std::string> LookUpName(const sockaddr_in& peer) {
    std::shared_ptr<DemoNameLookup> lookup = engine_.resolver().Resolve(peer);
    if (lookup == nullptr || !r_.Await(lookup)) return std::nullopt;
    std::optional<std::string> name = lookup->Wait(timing_.hostLookup);
    r_.Await(nullptr);
    lookup->Cancel();  // a name that comes later is of no use here
    return name;
  }

  // Linux sizes a socket's receive buffer by itself, up to far more than the demo's
  // default; a smaller fixed size only throttles the transfer. So the setting is
  // applied only where it asks for more than the socket already has.
  void ApplyReceiveBuffer(int fd) {
    int current = 0;
    socklen_t length = sizeof current;
    const std::uint32_t wanted = engine_.settings().soRcvBufferSize;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &length) == 0 && current >= 0 &&
        wanted > static_cast<std::uint32_t>(current) && wanted <= 0x7FFFFFFF) {
      int size = static_cast<int>(wanted);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  }

  void Progress(std::uint32_t remaining, std::uint32_t total) {
    r_.remaining = remaining;
    DemoSetProgressPos(bar_,
                       static_cast<std::uint32_t>(100 - std::uint64_t{remaining} * 100 / total));
  }

  // The hot loop: a receive, the count, the progress store. The connection's own
  // time-out bounds each receive, so nothing is added per step.
  bool ReceiveStream(std::uint32_t total) {
    std::uint32_t remaining = total;
    while (remaining != 0) {
      const std::uint32_t chunk = remaining < blockSize_ ? remaining : blockSize_;
      std::size_t got = 0;
      const qvt::IoResult result =
          qvt::ReceiveAll(connection_, buffer_, chunk, qvt::kNoDeadline, 0, &got);
      if (result != qvt::IoResult::kDone) {
        const int last = result == qvt::IoResult::kClosed ? 0 : -1;  // recv's result
        Fail("recv", last < 0 ? errno : 0);
        if (!Stopped()) {
          QVT_TRACE(0, "TCP receive failed on GetData %d %u %u", last, chunk,
                    static_cast<std::uint32_t>(chunk - got));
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
    if (r_.tcp) {
      if (qvt::SendAll(connection_, &net, sizeof net) != qvt::IoResult::kDone) {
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
    r_.Close(DemoListener::kConnection);
    connection_ = -1;
  }

  DemoEngine& engine_;
  DemoListener& r_;
  const DemoTiming& timing_;
  const int statusField_;
  const int bar_;
  const char* const protocol_;
  std::uint32_t blockSize_ = 0;
  std::uint8_t* buffer_ = nullptr;  // held by the record
  int socket_ = -1;                 // held by the record; closed by it
  int connection_ = -1;             // held by the record; closed by Hangup
  sockaddr_in sender_{};
  char text_[kTextSize] = {};
};

}  // namespace

void DemoReceiveThread(DemoEngine& engine, DemoListener& record) { Receiver(engine, record).Run(); }
