#include "engine/receive.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/io.h"
#include "diag/trace.h"
#include "engine/display.h"
#include "engine/engine.h"
#include "engine/splice_sink.h"

QVT_TRACE_MODULE("cCPA_S");

namespace {

constexpr std::int32_t kMinTransfer = 10;  // smaller words are compat checks
constexpr std::int32_t kCompatVersion = 1;
constexpr std::uint32_t kUdpBlockSize = 65536;
constexpr std::uint8_t kAck[4] = {0xFF, 0xFF, 0xFF, 0x7F};
constexpr std::size_t kTextSize = 80;
// A lookup of a peer's name serves that address's next exchanges for this long, so
// that a slow name server is asked once per client, not once per exchange.
constexpr std::chrono::seconds kNameKept{60};

using Clock = std::chrono::steady_clock;

// The steps whose failures are reported, one bit each in the record's reported set.
enum Step : std::uint32_t {
  kSocketStep = 1u << 0,
  kBindStep = 1u << 1,
  kListenStep = 1u << 2,
  kStdoutStep = 1u << 3,
  kAcceptStep = 1u << 4,
  kRecvStep = 1u << 5,
  kSendStep = 1u << 6,
  kRecvfromStep = 1u << 7,
  kSendtoStep = 1u << 8,
};

// What a receive thread does after waiting for a request.
enum class Next {
  kServe,  // a request word came: serve the exchange
  kSkip,   // none that counts (a client that went, a datagram of the wrong size)
  kEnd,    // the thread ends: a stop, or its port's socket failed
};

// Errors of accept() after which the listening socket is fine: those it passes on
// from a connection that failed before it was taken (accept(2)), and a signal. The
// next connection is taken at once.
bool ConnectionError(int error) {
  switch (error) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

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
    engine_.PortServed(r_);
    while (Exchange()) {
    }
  }

 private:
  enum class Word { kRead, kGone, kFailed };

  bool Stopped() const { return r_.Stopping(); }

  // True for the first failure of step since it last succeeded; the caller reports
  // it. A step that keeps failing (at every restart of the port's thread, or with
  // every broken client) would otherwise start the message program each time; its
  // repeats are traced at level 1.
  bool FirstFailure(Step step, const char* call, int error) {
    if ((r_.reported & step) == 0) {
      r_.reported |= step;
      return true;
    }
    QVT_TRACE(1, "Port %d: %s failed again (%d)", r_.port, call, error);
    return false;
  }
  void Succeeded(std::uint32_t steps) { r_.reported &= ~steps; }

  // Reports a socket error, unless the thread is being stopped (failures are then the
  // stop) or it is a repeat; the engine hears of every one.
  void Fail(Step step, const char* call, int error) {
    if (Stopped()) return;
    engine_.PortFailed(r_, call, error);
    if (FirstFailure(step, call, error)) SocketError(call, error);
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
      Fail(kSocketStep, "socket", errno);
      return false;
    }
    Succeeded(kSocketStep);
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
      Fail(kBindStep, "bind", errno);
      return false;
    }
    Succeeded(kBindStep);
    if (r_.tcp && listen(socket_, 5) != 0) {
      Fail(kListenStep, "listen", errno);
      return false;
    }
    Succeeded(kListenStep);
    if (fcntl(1, F_GETFL) == -1) {
      if (FirstFailure(kStdoutStep, "fdopen", errno)) {
        QVT_MESSAGE(QVT_LOG_ERROR,
                    "QVT_E_0004 A file error occurred with the '%s' function (%d) for file '%s'.",
                    "fdopen", errno, "<stdin>");
      }
      return false;
    }
    Succeeded(kStdoutStep);
    // The UDP socket carries the transfers itself: its receives and sends get the
    // connection's time-out (the wait for a request datagram just goes on).
    if (!r_.tcp) {
      qvt::SetSocketTimeouts(socket_, timing_.idle);
      // Each datagram's own destination address, so that the answers leave from it
      // (ReceiveDatagram, SendToSender).
      setsockopt(socket_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    }
    if (r_.tcp && engine_.settings().zeroCopy) {
      splice_.emplace(blockSize_);
      if (!splice_->ok()) CopyFromNowOn("no pipe for splice", errno);
    }
    return true;
  }

  // The rest of the thread's transfers are received with recv().
  void CopyFromNowOn(const char* why, int error) {
    QVT_TRACE(1, "Port %d: %s (%d); receiving by copy", r_.port, why, error);
    splice_.reset();
  }

  // One exchange. False when the thread ends: a stop, or a failure of the port's own
  // socket. A client that fails, or sends what is no request, ends only its own
  // exchange: the port serves the next one at once.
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
    switch (r_.tcp ? AcceptAndReadWord(&word) : ReceiveWordDatagram(&word)) {
      case Next::kServe:
        break;
      case Next::kSkip:
        return true;
      case Next::kEnd:
        return false;
    }
    if (r_.tcp && WebRequest(word)) {
      QVT_TRACE(1, "Port %d: a web request, not a demo client; closed", r_.port);
      Hangup();
      return true;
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

    if (!(r_.tcp ? ReceiveStream(total) : ReceiveDatagrams(total))) return Dropped();

    std::uint32_t reply = kCompatVersion;
    if (word >= kMinTransfer) {
      QVT_FormatStr(text_, "\nReceived %ld bytes from %s client!\n\n\n", word, protocol_);
      Show(statusField_);
      reply = total;
    } else if (word != kCompatVersion) {
      QVT_MESSAGE(QVT_LOG_ERROR, "Incompatible client and server demo programs!");
    }
    if (!Reply(reply)) return Dropped();
    if (DemoExchangeHook hook = engine_.exchangeHook()) {
      hook(DemoExchange{r_.port, r_.compactaPort != 0, r_.tcp != 0, word, total,
                        std::chrono::duration<double>(Clock::now() - begun).count()});
    }
    return true;
  }

  // After an exchange that failed (reported already): the client's connection goes,
  // and the port waits for the next client unless the failure was a stop.
  bool Dropped() {
    Hangup();
    r_.remaining = 0;
    return !Stopped();
  }

  Next AcceptAndReadWord(std::int32_t* word) {
    sockaddr_in peer{};
    qvt::UniqueFd fd = Accept(&peer);
    if (!fd) return Next::kEnd;
    connection_ = fd.get();
    if (!r_.Hold(DemoListener::kConnection, std::move(fd))) return Next::kEnd;
    int one = 1;
    // Spliced receives wait in poll, as the others do with MSG_DONTWAIT.
    if (splice_) fcntl(connection_, F_SETFL, fcntl(connection_, F_GETFL) | O_NONBLOCK);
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
        return Next::kSkip;
      case Word::kFailed:
        Fail(kRecvStep, "recv", errno);
        return Dropped() ? Next::kSkip : Next::kEnd;
    }
    std::uint32_t net;
    std::memcpy(&net, bytes, 4);
    *word = static_cast<std::int32_t>(ntohl(net));
    return Next::kServe;
  }

  // The next connection; none when the thread ends. A connection that failed before it
  // was taken is passed over; any other failure is the listening socket's (descriptors
  // exhausted, say), and the watcher starts the port's thread again at its next check.
  qvt::UniqueFd Accept(sockaddr_in* peer) {
    for (;;) {
      socklen_t length = sizeof *peer;
      qvt::UniqueFd fd(accept4(socket_, reinterpret_cast<sockaddr*>(peer), &length, SOCK_CLOEXEC));
      if (fd) {
        Succeeded(kAcceptStep);
        return fd;
      }
      if (Stopped() || !ConnectionError(errno)) {
        Fail(kAcceptStep, "accept", errno);
        return fd;
      }
      QVT_TRACE(1, "A connection to port %d failed before it was accepted (%d)", r_.port, errno);
    }
  }

  // True when the request word spells an HTTP method and the rest of an HTTP request
  // line follows it. Port 8000 is a common development port, and a web client that
  // finds it sends its request and waits for an answer: read as a demo request, "GET "
  // announces 1.2 GB that never come, and the port would be held until the stall
  // watch ends it. Only the bytes that came with the word are looked at, and only
  // for such a word; a demo client's data never holds " HTTP/" in its first line.
  bool WebRequest(std::int32_t word) {
    static constexpr char kMethods[][5] = {"GET ", "HEAD", "POST", "PUT ", "DELE",
                                           "OPTI", "PATC", "CONN", "TRAC", "PRI "};
    const std::uint32_t net = htonl(static_cast<std::uint32_t>(word));
    if (std::none_of(std::begin(kMethods), std::end(kMethods),
                     [&](const char* m) { return std::memcmp(m, &net, 4) == 0; })) {
      return false;
    }
    if (qvt::WaitReadable(connection_, qvt::DeadlineIn(timing_.requestWord)) !=
        qvt::IoResult::kDone) {
      return false;
    }
    char line[512];
    const ssize_t n = recv(connection_, line, sizeof line, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return false;
    std::string_view seen(line, static_cast<std::size_t>(n));
    seen = seen.substr(0, seen.find_first_of("\r\n"));
    return seen.find(" HTTP/") != std::string_view::npos;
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

  // The next datagram of exactly 4 bytes. Others are no request word: they are passed
  // over, the first of a run of them traced, and the port goes on waiting.
  Next ReceiveWordDatagram(std::int32_t* word) {
    for (;;) {
      const ssize_t n = ReceiveDatagram();
      if (Stopped()) return Next::kEnd;  // the shut-down's empty read included
      if (n == 4) break;
      if (n >= 0) {
        if (ignored_++ == 0) {
          QVT_TRACE(0, "Datagram of %d bytes on port %d ignored: a request is 4 bytes",
                    static_cast<int>(n), r_.port);
        }
        continue;
      }
      // Idle is no error: the socket's time-out only bounds each wait.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      Fail(kRecvfromStep, "recvfrom", errno);
      return Next::kEnd;
    }
    ignored_ = 0;
    ShowPeer(sender_);
    std::uint32_t net;
    std::memcpy(&net, buffer_, 4);
    *word = static_cast<std::int32_t>(ntohl(net));
    return Next::kServe;
  }

  // The peer's address at once, and its name when the lookup answers: an exchange
  // never waits for a name.
  void ShowPeer(const sockaddr_in& peer) {
    const std::uint32_t address = peer.sin_addr.s_addr;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
    DemoDisplay& display = DemoDisplay::Get();
    display.ShowPeerAddress(address, dotted);

    const Clock::time_point now = Clock::now();
    if (lookup_ != nullptr && lookupAddress_ == address && now - lookupBegun_ < kNameKept) {
      // Asked already: the name if it has come; otherwise the lookup's own call puts
      // it in when it comes.
      if (std::optional<std::string> name = lookup_->Wait(std::chrono::milliseconds(0))) {
        display.ShowPeerName(address, Fitted(*name).c_str());
      }
      return;
    }
    if (lookup_ != nullptr) lookup_->Cancel();
    lookup_ = engine_.resolver().Resolve(peer, [address](const std::string& name) {
      DemoDisplay::Get().ShowPeerName(address, Fitted(name).c_str());
    });
    lookupAddress_ = address;
    lookupBegun_ = now;
    // A stop cancels it; one that has come already has cancelled it here.
    if (lookup_ != nullptr) r_.Await(lookup_);
  }

  // A name cut to fit the text buffer.
  static std::string Fitted(const std::string& name) { return name.substr(0, kTextSize - 1); }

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

  // The hot loop: a receive, the count, the progress store, once per chunk.
  bool ReceiveStream(std::uint32_t total) {
    std::uint32_t remaining = total;
    while (remaining != 0) {
      const std::uint32_t chunk = remaining < blockSize_ ? remaining : blockSize_;
      std::size_t got = 0;
      const qvt::IoResult result = ReceiveChunk(chunk, remaining, &got);
      if (result != qvt::IoResult::kDone) {
        const int last = result == qvt::IoResult::kClosed ? 0 : -1;  // recv's result
        Fail(kRecvStep, "recv", last < 0 ? errno : 0);
        if (!Stopped()) {
          QVT_TRACE(0, "TCP receive failed on GetData %d %u %u", last, chunk,
                    static_cast<std::uint32_t>(chunk - got));
        }
        return false;
      }
      remaining -= chunk;
      Progress(remaining, total);
    }
    Succeeded(kRecvStep);
    return true;
  }

  // One chunk into the buffer. Each receive takes what arrives within a short wait, so
  // that a chunk that is slow to fill still lowers remaining with every piece: the
  // watcher sees any progress, not only whole chunks. The idle limit ends a chunk
  // that gets nothing for that long (ETIMEDOUT).
  qvt::IoResult ReceiveChunk(std::uint32_t chunk, std::uint32_t remaining, std::size_t* got) {
    const auto pieceWait = PieceWait();
    qvt::Deadline quietSince = qvt::kNoDeadline;
    for (;;) {
      const qvt::Deadline deadline = qvt::DeadlineIn(pieceWait);
      std::size_t piece = 0;
      const qvt::IoResult result = Take(buffer_ + *got, chunk - *got, deadline, &piece);
      *got += piece;
      if (result != qvt::IoResult::kTimedOut) return result;
      if (piece != 0) {
        r_.remaining.store(remaining - static_cast<std::uint32_t>(*got), std::memory_order_relaxed);
        quietSince = qvt::kNoDeadline;
        continue;
      }
      if (quietSince == qvt::kNoDeadline) quietSince = deadline - pieceWait;
      if (deadline - quietSince >= timing_.idle) return result;
    }
  }

  // length bytes of the connection, or what of them comes before the deadline: moved
  // to /dev/null with splice() where it works, else into the buffer.
  qvt::IoResult Take(std::uint8_t* into, std::size_t length, qvt::Deadline deadline,
                     std::size_t* taken) {
    if (splice_) {
      switch (splice_->Take(connection_, length, deadline, taken)) {
        case SpliceSink::Result::kDone:
          return qvt::IoResult::kDone;
        case SpliceSink::Result::kClosed:
          return qvt::IoResult::kClosed;
        case SpliceSink::Result::kTimedOut:
          return qvt::IoResult::kTimedOut;
        case SpliceSink::Result::kFailed:
          return qvt::IoResult::kFailed;
        case SpliceSink::Result::kRefused:
          CopyFromNowOn("splice refused", errno);
          break;
      }
    }
    std::size_t copied = 0;
    const qvt::IoResult result =
        qvt::ReceiveAll(connection_, into + *taken, length - *taken, deadline, 0, &copied);
    *taken += copied;
    return result;
  }

  // How long one receive of a chunk waits before remaining shows what it got: a
  // fraction of the watch interval, so that every check sees a transfer that moves.
  std::chrono::milliseconds PieceWait() const {
    return std::max(timing_.watch / 4, std::chrono::milliseconds(1));
  }

  bool ReceiveDatagrams(std::uint32_t total) {
    std::uint32_t remaining = total;
    while (remaining != 0) {
      const ssize_t n = ReceiveDatagram();
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // An empty datagram, the idle limit, or the stop.
        Fail(kRecvfromStep, "recvfrom", n < 0 ? errno : 0);
        if (!Stopped()) {
          QVT_TRACE(0, "UDP receive failed on recvfrom %d %d", remaining, blockSize_);
        }
        return false;
      }
      if (SendToSender(kAck, sizeof kAck) != sizeof kAck) {
        Fail(kSendtoStep, "sendto", errno);
        if (!Stopped()) QVT_TRACE(0, "UDP send failed on sendto %d %d", senderLength_, 4);
        return false;
      }
      remaining = static_cast<std::uint32_t>(n) >= remaining ? 0 : remaining - n;
      Progress(remaining, total);
    }
    Succeeded(kRecvfromStep);
    return true;
  }

  bool Reply(std::uint32_t value) {
    const std::uint32_t net = htonl(value);
    if (r_.tcp) {
      if (qvt::SendAll(connection_, &net, sizeof net, qvt::DeadlineIn(timing_.idle)) !=
          qvt::IoResult::kDone) {
        Fail(kSendStep, "send", errno);
        if (!Stopped()) QVT_TRACE(0, "Send failed (%d bytes)", 4);
        return false;
      }
      Succeeded(kSendStep);
      Hangup();
      return true;
    }
    const ssize_t sent = SendToSender(&net, sizeof net);
    if (sent != sizeof net) {
      Fail(kSendtoStep, "sendto", errno);
      if (!Stopped()) QVT_TRACE(0, "Send failed (%d bytes)", 4);
      return false;
    }
    Succeeded(kSendtoStep);
    return true;
  }

  // One datagram into the buffer, as recvfrom() would take it; also notes its sender
  // and the local address it was sent to.
  ssize_t ReceiveDatagram() {
    iovec data{buffer_, blockSize_};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &sender_;
    message.msg_namelen = sizeof sender_;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(socket_, &message, 0);
    if (n < 0) return n;
    senderLength_ = message.msg_namelen;
    arrivedAt_.reset();
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        arrivedAt_ = info.ipi_spec_dst;
      }
    }
    return n;
  }

  // Sends to the sender of the last datagram from the address that datagram was sent
  // to. A socket bound to every address would otherwise answer from the address the
  // routing picks, which a client that sent to another address of this host (a
  // second address, an alias) does not take for the server's: a connected UDP socket
  // drops it.
  ssize_t SendToSender(const void* bytes, std::size_t length) {
    iovec data{const_cast<void*>(bytes), length};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &sender_;
    message.msg_namelen = senderLength_;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (arrivedAt_) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst = *arrivedAt_;
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    return sendmsg(socket_, &message, MSG_NOSIGNAL);
  }

  void Hangup() {
    if (connection_ < 0) return;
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
  socklen_t senderLength_ = sizeof sender_;
  std::optional<in_addr> arrivedAt_;  // the last datagram's destination, when known
  char text_[kTextSize] = {};
  unsigned ignored_ = 0;                    // datagrams passed over since the last request
  std::shared_ptr<DemoNameLookup> lookup_;  // the last peer's; held by the record too
  std::optional<SpliceSink> splice_;        // while TCP transfers are spliced
  std::uint32_t lookupAddress_ = 0;
  Clock::time_point lookupBegun_;
};

}  // namespace

void DemoReceiveThread(DemoEngine& engine, DemoListener& record) { Receiver(engine, record).Run(); }
