// The demo client against fake demo servers on the loopback interface, against the
// real demo server (cpa_s) and the real product (qvttask), its command line, its
// output, and the cpa_c program itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/demo_client.h"
#include "common/bytes.h"
#include "common/shm.h"
#include "tests/product_host.h"
#include "tests/test_util.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// No fake server waits longer than this for anything, so a broken client cannot hang a test.
constexpr auto kFakePatience = 5s;
// Readable polls in slices of this length, so a Stop() call is noticed within about 20 ms even
// while a wait on kFakePatience is still running.
constexpr auto kPoll = 20ms;

// The inet_pton result is not checked: text that does not parse leaves the value-initialised,
// all-zero address.
in_addr Address(const char* dotted) {
  in_addr address{};
  inet_pton(AF_INET, dotted, &address);
  return address;
}
in_addr Loopback() { return Address("127.0.0.1"); }

// Reads back the port the kernel chose when the socket was bound with port 0; the number comes in
// network order, hence ntohs.
int BoundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A socket bound to address on a port the system picks.
int BindTo(int type, const char* address = "127.0.0.1") {
  // SOCK_CLOEXEC keeps these descriptors out of any program started through execv by RunCpaC, so a
  // child never holds a fake server's port open.
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  // Value-initialisation leaves sin_port at 0, which tells bind to pick a free port; BoundPort
  // reads it back afterwards.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr = Address(address);
  // A failed socket or bind only marks the test as failed; the descriptor, possibly -1, is still
  // returned and the test goes on.
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot bind a loopback socket: " << std::strerror(errno);
  }
  return fd;
}

// send may take only part of the data, so this loops until all of it is written. MSG_NOSIGNAL
// turns a write to a peer that has closed into an error instead of a SIGPIPE that would end the
// test binary. On any error or zero-length send the rest is silently dropped.
void WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// How a fake server answers.
struct Script {
  // Sent back for every request word below demo::kMinTransfer, over TCP and UDP alike; the client
  // accepts only 1.
  std::int32_t compat_reply = 1;
  std::optional<std::int32_t> transfer_reply;  // else the announced size
  bool close_early = false;                    // TCP: half a reply, then close
  bool silent = false;                         // reads requests, never answers
  bool ack = true;                             // UDP: acknowledge each data datagram
  bool busy = false;                           // UDP: answers compat packets with FF FF FF 7F
  // Counted through ServeUdp's arrived, which starts at 1 and is never reset for the server's
  // lifetime, so 0 never matches and means no loss.
  int lose_datagram = 0;                       // UDP: the n-th data datagram to come never arrives
  // Uses the same server-lifetime count as lose_datagram; 0 drops no acknowledgment.
  int drop_ack = 0;                            // UDP: the n-th is counted but not acknowledged
  // Carried out by starting ServeUdp's word_lost at false, so exactly one transfer word is passed
  // over.
  bool lose_first_word = false;                // UDP: the first request word never arrives
  int acks = -1;                               // UDP: acknowledge only this many datagrams (-1 all)
  std::chrono::microseconds pause{0};          // TCP: before each read of data, a slow server
};

// What a fake server saw in one exchange.
struct Seen {
  // Stays 0 when fewer than 4 bytes of request arrived before the peer closed, the patience ran
  // out or the server stopped.
  std::int32_t word = 0;
  std::int64_t received = 0;  // data bytes (TCP: including any sent after the reply)
  // Counts only datagrams the server kept: one skipped through lose_datagram is not included.
  int datagrams = 0;
  bool bad_datagram = false;  // an empty data datagram
  std::string peer;           // the client's address
};

// The server side of the demo protocol on one port of address, one exchange at a
// time. Like the real server, a UDP datagram that is not 4 bytes long, while no
// transfer is under way, is no request and is passed over.
class FakeServer {
 public:
  // The socket is bound and, for TCP, listening before the port is read and before the thread
  // starts, so port() is valid at once and a client may connect immediately. The thread captures
  // this, which is why copying is deleted below.
  FakeServer(demo::Protocol protocol, Script script, const char* address = "127.0.0.1")
      : script_(script) {
    const bool tcp = protocol == demo::Protocol::kTcp;
    fd_ = BindTo(tcp ? SOCK_STREAM : SOCK_DGRAM, address);
    if (tcp) listen(fd_, 4);
    port_ = BoundPort(fd_);
    thread_ = std::thread([this, tcp] { tcp ? ServeTcp() : ServeUdp(); });
  }
  // Joining in the destructor means a test that never calls Stop still ends the thread before the
  // members it uses are destroyed.
  ~FakeServer() { Stop(); }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }

  // Ends the server and returns every exchange it saw, in order.
  std::vector<Seen> Stop() {
    // The serve loops check stop_ at least every kPoll. The descriptor is closed only after join,
    // so the thread never polls a closed descriptor. A second call finds the thread no longer
    // joinable and fd_ at -1, and returns the same list again.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return seen_;
  }

 private:
  // If inet_ntop fails the text stays empty.
  static std::string Dotted(const sockaddr_in& peer) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return text;
  }

  // Waits for fd to be readable; false when stopped or out of patience.
  bool Readable(int fd, Clock::time_point deadline) {
    // The deadline is passed in and not renewed here, so the caller decides whether patience runs
    // per byte or per call.
    while (!stop_ && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // A single descriptor returning 1 covers POLLIN and also hang-up or error; the following
      // recv then returns 0 or -1 and the caller ends its read.
      if (poll(&p, 1, static_cast<int>(kPoll.count())) == 1) return true;
    }
    return false;
  }

  // Reads up to size bytes; fewer only at the end of the stream, on stop or time-out.
  std::size_t ReadUpTo(int fd, char* buffer, std::size_t size) {
    // One deadline covers the whole call, so a client that trickles bytes still gives up after
    // kFakePatience in total rather than per chunk.
    const Clock::time_point deadline = Clock::now() + kFakePatience;
    std::size_t got = 0;
    while (got < size && Readable(fd, deadline)) {
      ssize_t n = recv(fd, buffer + got, size - got, 0);
      // 0 is the end of the stream and a negative value an error; both end the read with whatever
      // was gathered.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

  // Connections are served one after another on this thread; a second client waits in the listen
  // backlog of 4 until the first exchange ends and its socket is closed.
  void ServeTcp() {
    while (!stop_) {
      // A time-out here is no error: the loop simply checks stop_ again and goes on waiting for
      // the next connection.
      if (!Readable(fd_, Clock::now() + kFakePatience)) continue;
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      int conn = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      // A failed accept is skipped, and the loop waits for the next connection.
      if (conn < 0) continue;
      // The peer address is filled in after ServeConnection returns, so every recorded exchange
      // carries the client's address, even one that broke off early.
      seen_.push_back(ServeConnection(conn));
      seen_.back().peer = Dotted(peer);
      close(conn);
    }
  }

  // A word below demo::kMinTransfer is a compat request and no data is read for it. A larger word
  // announces that many data bytes, read in chunks of at most 64 KiB: for 100000 that is 65536,
  // then 34464. The reply follows unless the script is silent; early closing writes only half of
  // it.
  Seen ServeConnection(int conn) {
    Seen seen;
    std::uint8_t word[4];
    // A client that closes before sending 4 bytes still yields a recorded exchange, with word 0
    // and nothing received.
    if (ReadUpTo(conn, reinterpret_cast<char*>(word), 4) != 4) return seen;
    seen.word = static_cast<std::int32_t>(qvt::LoadBig32(word));
    if (seen.word >= demo::kMinTransfer) {
      std::vector<char> buffer(65536);
      while (seen.received < seen.word) {
        // The pause comes before every chunk, so it caps the rate at one buffer per pause,
        // whatever the client can send.
        if (script_.pause.count() > 0) std::this_thread::sleep_for(script_.pause);
        std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(seen.word - seen.received, buffer.size()));
        std::size_t got = ReadUpTo(conn, buffer.data(), want);
        seen.received += static_cast<std::int64_t>(got);
        // A short read means the stream ended, patience ran out or the server was stopped; the
        // transfer then stays incomplete and is recorded as it is.
        if (got < want) break;
      }
    }
    // A silent server drains until the client closes or patience runs out and never replies, so
    // the client meets its own time-out.
    if (script_.silent) {
      while (Readable(conn, Clock::now() + kFakePatience)) {
        char sink[256];
        if (recv(conn, sink, sizeof sink, 0) <= 0) break;
      }
      return seen;
    }
    std::uint8_t reply[4];
    qvt::StoreBig32(reply, static_cast<std::uint32_t>(Reply(seen.word)));
    // With close_early only the first 2 of the 4 reply bytes go out; the caller then closes the
    // connection, and the client sees the stream end inside the reply.
    WriteAll(conn, reply, script_.close_early ? 2 : 4);
    if (script_.close_early) return seen;
    // Anything the client sends after the reply is too much, and counts.
    char sink[4096];
    // ReadUpTo returns 0 once the client closes, which ends this loop; a client that never closes
    // keeps the server here for kFakePatience.
    for (std::size_t n; (n = ReadUpTo(conn, sink, sizeof sink)) > 0;) {
      seen.received += static_cast<std::int64_t>(n);
    }
    return seen;
  }

  // Compat words get the scripted compat reply; transfer words get the scripted reply, or by
  // default the announced size itself, as the client expects.
  std::int32_t Reply(std::int32_t word) const {
    if (word < demo::kMinTransfer) return script_.compat_reply;
    return script_.transfer_reply.value_or(word);
  }

  // With no transfer open, only 4-byte datagrams count as requests. A compat word is recorded and
  // answered at once. A transfer word opens an exchange without an answer, and every later
  // datagram of any size, a repeated 4-byte word included, is data until the count reaches the
  // word. Then the size is sent as the reply and the exchange is recorded. For 25576 bytes in
  // 8192-byte blocks that is datagrams of 8192, 8192, 8192 and 1000.
  void ServeUdp() {
    // 70000 is larger than any IPv4 UDP payload, so recvfrom never truncates and n is the full
    // datagram length.
    std::vector<std::uint8_t> datagram(70000);
    std::optional<Seen> open;  // a transfer under way
    // Starts true, meaning nothing is left to lose, unless lose_first_word asks for one transfer
    // word to be ignored.
    bool word_lost = !script_.lose_first_word;
    // Never reset, so lose_datagram and drop_ack count data datagrams across every transfer this
    // server sees, not per transfer.
    int arrived = 0;  // data datagrams, lost ones included
    // Also counted over the server's lifetime, which is what Script::acks limits.
    int acks = 0;
    while (!stop_) {
      if (!Readable(fd_, Clock::now() + kFakePatience)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, datagram.data(), datagram.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      // Answers go to the address each datagram came from; a silent script suppresses every
      // answer, replies and acknowledgments alike.
      auto answer = [&](const std::uint8_t* bytes) {
        if (!script_.silent)
          sendto(fd_, bytes, 4, 0, reinterpret_cast<const sockaddr*>(&from), len);
      };
      if (!open) {
        if (n != 4) continue;
        Seen seen;
        seen.peer = Dotted(from);
        seen.word = static_cast<std::int32_t>(qvt::LoadBig32(datagram.data()));
        // A transfer word gets no answer of its own: the client's first acknowledgment comes only
        // for its first data datagram.
        if (seen.word >= demo::kMinTransfer) {
          if (!word_lost) {
            word_lost = true;
            continue;
          }
          open = seen;
          continue;
        }
        seen_.push_back(seen);
        std::uint8_t reply[4];
        qvt::StoreBig32(reply, static_cast<std::uint32_t>(Reply(seen.word)));
        // A busy script answers a compat request with the data acknowledgment bytes instead of a
        // reply, which is how a port inside another transfer looks to the client.
        answer(script_.busy ? demo::kUdpAck : reply);
        continue;
      }
      // A lost datagram still advances arrived but is neither counted nor acknowledged, so the
      // client must send it again.
      if (++arrived == script_.lose_datagram) continue;
      // An empty datagram is flagged, but it still counts as one datagram and is acknowledged.
      open->bad_datagram |= n == 0;
      // Every copy is counted, resent ones included. So when the first datagram is lost and the
      // client repeats the request word before it, the already open transfer counts those 4 bytes:
      // 25576 + 4 = 25580.
      open->received += n;
      open->datagrams += 1;
      const bool acknowledge = script_.ack && (script_.acks < 0 || acks < script_.acks);
      // With drop_ack 2 the second datagram is counted but not acknowledged, so the client resends
      // it. The fourth arrival brings the count to 4 × 8192 = 32768 ≥ 25576, and the server
      // replies before the client sends its last 1000 bytes.
      if (acknowledge && arrived != script_.drop_ack) {
        answer(demo::kUdpAck);
        ++acks;
      }
      // Greater-or-equal, not equal, so a count pushed past the word by resent copies still
      // completes the transfer.
      if (open->received >= open->word) {
        std::uint8_t reply[4];
        qvt::StoreBig32(reply, static_cast<std::uint32_t>(Reply(open->word)));
        answer(reply);
        seen_.push_back(*open);
        open.reset();
      }
    }
    // A transfer still open at stop is recorded as it stands, so a failed transfer still appears
    // in the list Stop returns.
    if (open) seen_.push_back(*open);
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the test thread sets it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Seen> seen_;  // written by the thread only, read after it ends
};

demo::Target LoopbackTarget(demo::Protocol protocol, int port,
                            std::chrono::milliseconds timeout = 2000ms) {
  demo::Target target;
  target.host = "127.0.0.1";
  target.address = Loopback();
  target.port = port;
  target.protocol = protocol;
  target.timeout = timeout;
  return target;
}

std::string Name(demo::Protocol protocol) { return demo::ProtocolName(protocol); }

// ---- Exchanges against fake servers ------------------------------------------------

TEST(ClientTransfer, CountedAndReplied) {
  // Each case pairs a size with a block length that divides it unevenly or not at all; for example
  // UDP 10 in blocks of 3 goes as datagrams of 3, 3, 3 and 1.
  struct Case {
    demo::Protocol protocol;
    std::int32_t size;
    int block;
  };
  const Case cases[] = {
      {demo::Protocol::kTcp, 1000000, 8192},
      {demo::Protocol::kTcp, 10, 65536},
      {demo::Protocol::kTcp, 5003, 1},
      {demo::Protocol::kUdp, 100000, 8192},
      {demo::Protocol::kUdp, 2 * 65507 + 5, 65507},
      {demo::Protocol::kUdp, 10, 3},
  };
  // TCP data goes from the buffer with send(), from a memory file with sendfile(), or,
  // from a file sendfile() refuses (a pipe), with send() after all.
  enum class Source { kBuffer, kMemoryFile, kRefusedFile };
  // UDP cases run only from the buffer; TCP cases run from each of the three sources.
  for (const Case& c : cases)
  for (Source source : {Source::kBuffer, Source::kMemoryFile, Source::kRefusedFile}) {
    if (c.protocol == demo::Protocol::kUdp && source != Source::kBuffer) continue;
    SCOPED_TRACE(Name(c.protocol) + " size " + std::to_string(c.size) + " block " +
                 std::to_string(c.block) + " source " + std::to_string(static_cast<int>(source)));
    // A fresh server per run keeps that run's exchanges apart, so Stop returns exactly the one
    // transfer.
    FakeServer server(c.protocol, {});
    const std::vector<char> block = demo::MakePayload(demo::Payload::kText, c.block);
    demo::Target target = LoopbackTarget(c.protocol, server.port());
    qvt::UniqueFd file, pipeEnd;
    if (source == Source::kMemoryFile) {
      file = demo::MakePayloadFile(block);
      ASSERT_TRUE(file);
      target.payload_file = file.get();
    } else if (source == Source::kRefusedFile) {
      // A pipe's read end is an open descriptor that sendfile refuses. The write end is kept open
      // in pipeEnd so the read end stays valid; the test expects the client then to send from the
      // buffer and set result.copied.
      int ends[2];
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
      file.reset(ends[0]);
      pipeEnd.reset(ends[1]);
      target.payload_file = file.get();
    }
    // The callback receives the running total moved, so the list must rise and end at the full
    // size.
    std::vector<std::int64_t> progress;
    demo::TransferResult result;
    std::string error;
    ASSERT_TRUE(demo::Transfer(target, c.size, block, &result, &error,
                               [&](std::int64_t moved) { progress.push_back(moved); }))
        << error;
    EXPECT_EQ(result.copied, source == Source::kRefusedFile);
    EXPECT_EQ(result.moved, c.size);
    EXPECT_GT(result.seconds, 0);
    EXPECT_EQ(result.resent, 0);
    EXPECT_FALSE(result.ended_early);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), c.size);

    std::vector<Seen> seen = server.Stop();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].word, c.size);
    EXPECT_EQ(seen[0].received, c.size);
    EXPECT_FALSE(seen[0].bad_datagram);
    if (c.protocol == demo::Protocol::kUdp) {
      // Ceiling division: 100000 in blocks of 8192 is 12 full datagrams and one of 1696, so 13.
      EXPECT_EQ(seen[0].datagrams, (c.size + c.block - 1) / c.block);
      // The client reports progress once per acknowledged datagram, so the counts match.
      EXPECT_EQ(static_cast<int>(progress.size()), seen[0].datagrams);
    }
  }
}

TEST(ClientCompat, ReplyDecides) {
  struct Case {
    demo::Protocol protocol;
    std::int32_t reply;
    std::string error;  // empty when the check passes
  };
  const Case cases[] = {
      {demo::Protocol::kTcp, 1, ""},
      {demo::Protocol::kUdp, 1, ""},
      {demo::Protocol::kTcp, 9, "server speaks demo protocol version 9, this client speaks 1"},
      {demo::Protocol::kUdp, 9, "server speaks demo protocol version 9, this client speaks 1"},
      {demo::Protocol::kTcp, -1, "server speaks demo protocol version -1, this client speaks 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.protocol) + " reply " + std::to_string(c.reply));
    Script script;
    script.compat_reply = c.reply;
    FakeServer server(c.protocol, script);
    std::string error;
    EXPECT_EQ(demo::CheckCompat(LoopbackTarget(c.protocol, server.port()), &error),
              c.error.empty() ? demo::Compat::kOk : demo::Compat::kFailed);
    EXPECT_EQ(error, c.error);
    std::vector<Seen> seen = server.Stop();
    ASSERT_EQ(seen.size(), 1u);
    // The client's compat word is 1, the same value the client requires back.
    EXPECT_EQ(seen[0].word, 1);
  }
}

TEST(ClientCompat, AnyWordBelowTenIsSentAsIs) {
  // 0, a negative word and 9 all lie below the transfer minimum, so the fake server treats each as
  // a compat request and answers with 1.
  for (std::int32_t word : {0, -5, 9}) {
    FakeServer server(demo::Protocol::kUdp, {});
    std::int32_t reply = 0;
    std::string error;
    EXPECT_TRUE(demo::ExchangeCompat(LoopbackTarget(demo::Protocol::kUdp, server.port()), word,
                                     &reply, &error))
        << error;
    EXPECT_EQ(reply, 1);
    std::vector<Seen> seen = server.Stop();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].word, word);
  }
  std::int32_t reply = 0;
  std::string error;
  // Port 1 has no server, so the "not a compat word" message shows the word 10 was refused before
  // any connection was tried.
  EXPECT_FALSE(demo::ExchangeCompat(LoopbackTarget(demo::Protocol::kTcp, 1), 10, &reply, &error));
  EXPECT_THAT(error, HasSubstr("not a compat word"));
}

// A port inside another client's transfer takes the compat packet as data and
// acknowledges it: that is a busy port, not a server of protocol version -129.
TEST(ClientCompat, AnAcknowledgmentMeansThePortIsBusy) {
  Script busy;
  busy.busy = true;
  // The busy script makes the fake server answer the compat packet with the acknowledgment bytes.
  FakeServer server(demo::Protocol::kUdp, busy);
  std::string error;
  EXPECT_EQ(demo::CheckCompat(LoopbackTarget(demo::Protocol::kUdp, server.port()), &error),
            demo::Compat::kBusy);
  EXPECT_EQ(error,
            "is busy with another client's transfer (it acknowledged the compat packet as "
            "data); it serves again when that transfer ends, within about 30 s if that client "
            "has stopped: try again in a few seconds");
  // The message must not read as a version mismatch, even though the answer's bytes differ from 1.
  EXPECT_THAT(error, Not(HasSubstr("version")));
}

TEST(ClientErrors, BadServersGiveClearMessages) {
  struct Case {
    std::string name;
    demo::Protocol protocol;
    Script script;
    bool transfer;  // else the compat check
    std::string error;
  };
  Script wrong;
  wrong.transfer_reply = 5;
  Script early;
  early.close_early = true;
  Script silent;
  silent.silent = true;
  Script no_ack;
  no_ack.ack = false;
  // Only the TCP compat check adds this hint when the server is silent; the TCP transfer and the
  // UDP check end without it.
  const std::string busy_hint =
      " (the port serves one client at a time: another client's transfer may hold it; try "
      "again in a few seconds)";
  // The 200 ms time-out in each target appears as 0.2 s in the messages. For "no ack", 100000
  // bytes in blocks of 8192 make 13 datagrams.
  const Case cases[] = {
      {"wrong reply", demo::Protocol::kTcp, wrong, true, "wrong reply: got 5, expected 100000"},
      {"wrong reply", demo::Protocol::kUdp, wrong, true, "wrong reply: got 5, expected 100000"},
      {"short reply", demo::Protocol::kTcp, early, true,
       "short reply: the server closed the connection after 2 of 4 bytes"},
      {"short compat reply", demo::Protocol::kTcp, early, false,
       "short reply: the server closed the connection after 2 of 4 bytes"},
      {"silent", demo::Protocol::kTcp, silent, false, "no reply within 0.2 s" + busy_hint},
      {"silent", demo::Protocol::kTcp, silent, true, "no reply within 0.2 s"},
      // Over UDP every packet goes again three times before the client gives up.
      {"silent", demo::Protocol::kUdp, silent, false, "no reply within 0.2 s, sent 4 times"},
      {"no ack", demo::Protocol::kUdp, no_ack, true,
       "no acknowledgment for datagram 1 of 13 within 0.2 s, sent 4 times"},
  };
  const std::vector<char> block = demo::MakePayload(demo::Payload::kZeros, 8192);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " over " + Name(c.protocol) + (c.transfer ? " transfer" : " compat"));
    FakeServer server(c.protocol, c.script);
    const demo::Target target = LoopbackTarget(c.protocol, server.port(), 200ms);
    const Clock::time_point start = Clock::now();
    std::string error;
    demo::TransferResult result;
    // Large enough that the copies sent again never add up to it.
    EXPECT_FALSE(c.transfer ? demo::Transfer(target, 100000, block, &result, &error)
                            : demo::CheckCompat(target, &error) == demo::Compat::kOk);
    EXPECT_EQ(error, c.error);
    // Even the UDP cases, four sends of 0.2 s each, stay well under this limit.
    EXPECT_LT(Clock::now() - start, 3s);
  }
}

TEST(ClientErrors, RefusedConnection) {
  // A TCP socket that is bound but not listening refuses connections, and holds its port
  // so that nobody else takes it meanwhile.
  int tcp = BindTo(SOCK_STREAM);
  // A UDP port just closed answers with "port unreachable".
  int udp = BindTo(SOCK_DGRAM);
  const int udp_port = BoundPort(udp);
  // After close, a datagram to this port draws an ICMP port-unreachable, which the client is
  // expected to report with the same "connection refused" text as TCP.
  close(udp);
  for (auto [protocol, port] : {std::pair{demo::Protocol::kTcp, BoundPort(tcp)},
                                std::pair{demo::Protocol::kUdp, udp_port}}) {
    SCOPED_TRACE(Name(protocol));
    std::string error;
    EXPECT_EQ(demo::CheckCompat(LoopbackTarget(protocol, port), &error), demo::Compat::kFailed);
    EXPECT_EQ(error, "connection refused; is cpa_s running on 127.0.0.1?");
  }
  // The TCP socket stays bound until both cases have run, so its port cannot be taken meanwhile.
  close(tcp);
}

TEST(ClientErrors, ConnectTimesOut) {
  // With a backlog of 0 the kernel queues one connection; while nobody accepts it, it
  // drops the SYNs of the next, which therefore never completes.
  int listener = BindTo(SOCK_STREAM);
  ASSERT_EQ(listen(listener, 0), 0);
  const int port = BoundPort(listener);
  int first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr = Loopback();
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // This first connection completes into the queue and fills it, so the client's own attempt
  // cannot finish within its 200 ms.
  ASSERT_EQ(connect(first, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const Clock::time_point start = Clock::now();
  std::string error;
  EXPECT_EQ(demo::CheckCompat(LoopbackTarget(demo::Protocol::kTcp, port, 200ms), &error),
            demo::Compat::kFailed);
  EXPECT_EQ(error, "timed out after 0.2 s connecting");
  EXPECT_LT(Clock::now() - start, 3s);
  close(first);
  close(listener);
}

// Port 1 has no server, so each error below comes from the argument checks alone.
TEST(ClientErrors, BadArgumentsRefusedBeforeConnecting) {
  const demo::Target udp = LoopbackTarget(demo::Protocol::kUdp, 1);
  const demo::Target tcp = LoopbackTarget(demo::Protocol::kTcp, 1);
  const std::vector<char> big(65536), empty;
  std::string error;
  demo::TransferResult result;
  EXPECT_FALSE(demo::Transfer(udp, 100000, big, &result, &error));
  // 65507 is the largest IPv4 UDP payload, while TCP allows blocks of up to 65536.
  EXPECT_EQ(error, "block of 65536 bytes; use 1 to 65507 for UDP");
  EXPECT_FALSE(demo::Transfer(tcp, 100000, empty, &result, &error));
  EXPECT_EQ(error, "block of 0 bytes; use 1 to 65536 for TCP");
  EXPECT_FALSE(demo::Transfer(tcp, 9, big, &result, &error));
  EXPECT_EQ(error, "transfer of 9 bytes; use at least 10");
}

// ---- UDP losses --------------------------------------------------------------------

TEST(ClientUdp, WhatGoesAstrayIsSentAgain) {
  struct Case {
    std::string name;
    Script script;
    bool ended_early;
    std::int64_t server_counted;  // of 3 datagrams of 8192 bytes and one of 1000
  };
  Script datagram, first, ack, word;
  // Arrival 1 is acknowledged, arrival 2 is skipped, and the client resends it as arrival 3; each
  // byte is counted once, giving 3 × 8192 + 1000 = 25576.
  datagram.lose_datagram = 2;  // the server never saw it: counted once
  // The first datagram goes again after the request word, in case the word was lost:
  // a server that had the word counts the word's 4 bytes too.
  first.lose_datagram = 1;
  ack.drop_ack = 2;  // the server counted it, and counts its second copy too
  // The server passes over the transfer word and then the first data datagram, which is not 4
  // bytes long. The client times out and sends the word and that datagram again, and the server
  // then counts exactly 25576.
  word.lose_first_word = true;
  const Case cases[] = {
      {"lost datagram", datagram, false, 25576},
      {"lost first datagram", first, false, 25580},
      // The second copy brings the server's count to the total one datagram early: its
      // reply comes instead of the last acknowledgment.
      {"lost acknowledgment", ack, true, 8192 * 4},
      {"lost request word", word, false, 25576},
  };
  const std::vector<char> block = demo::MakePayload(demo::Payload::kText, 8192);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(demo::Protocol::kUdp, c.script);
    demo::TransferResult result;
    std::string error;
    EXPECT_TRUE(demo::Transfer(LoopbackTarget(demo::Protocol::kUdp, server.port(), 200ms), 25576,
                               block, &result, &error))
        << error;
    // Every case needs exactly one resend: a single datagram, or the word together with the first
    // datagram.
    EXPECT_EQ(result.resent, 1);
    EXPECT_EQ(result.ended_early, c.ended_early);
    std::vector<Seen> seen = server.Stop();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].received, c.server_counted);
  }
}

// A transfer that cannot go on tells what it measured before; the turn keeps it.
TEST(ClientUdp, AFailureKeepsWhatWasMeasured) {
  // Only the first two datagrams are ever acknowledged, so the transfer of ten 1000-byte datagrams
  // stalls on the third.
  Script two;
  two.acks = 2;
  FakeServer server(demo::Protocol::kUdp, two);
  demo::TurnPlan plan;
  plan.timed = false;
  plan.bytes = 10 * 1000;
  plan.interval = 0ms;
  const std::vector<char> block = demo::MakePayload(demo::Payload::kText, 1000);
  demo::Turn turn;
  std::string error;
  EXPECT_EQ(demo::RunTurn(LoopbackTarget(demo::Protocol::kUdp, server.port(), 100ms), plan, block,
                          nullptr, &turn, &error),
            demo::TurnEnd::kFailed);
  EXPECT_EQ(error,
            "transfer of 10000 bytes: no acknowledgment for datagram 3 of 10 within 0.1 s, sent "
            "4 times");
  EXPECT_EQ(turn.partial_bytes, 2000);
  // The third datagram goes out 4 times, waiting 0.1 s each, so at least about 0.4 s pass before
  // the turn gives up.
  EXPECT_GT(turn.partial_seconds, 0.3);
  // Three resends are the three copies after the first send of datagram 3.
  EXPECT_EQ(turn.resent, 3);
  EXPECT_FALSE(turn.complete);
}

// ---- Sending from an address of one's own ------------------------------------------

TEST(ClientBind, SendsFromTheBoundAddress) {
  for (demo::Protocol protocol : {demo::Protocol::kTcp, demo::Protocol::kUdp}) {
    SCOPED_TRACE(Name(protocol));
    FakeServer server(protocol, {});
    demo::Target target = LoopbackTarget(protocol, server.port());
    // Every loopback address is served by the loopback interface, so the client can bind this one
    // without any configuration.
    target.source = Address("127.0.0.3");
    std::string error;
    EXPECT_EQ(demo::CheckCompat(target, &error), demo::Compat::kOk) << error;
    std::vector<Seen> seen = server.Stop();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].peer, "127.0.0.3");
  }
  demo::Target target = LoopbackTarget(demo::Protocol::kTcp, 1);
  target.source = Address("192.0.2.1");  // TEST-NET-1: no address of this host
  std::string error;
  EXPECT_EQ(demo::CheckCompat(target, &error), demo::Compat::kFailed);
  // The text after the colon is strerror's wording for EADDRNOTAVAIL.
  EXPECT_EQ(error, "cannot send from 192.0.2.1: Cannot assign requested address");
}

TEST(ClientResolve, NamesAndAddresses) {
  // Both a numeric address and a name resolved through the host's resolver must yield the loopback
  // address.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    in_addr address{};
    std::string error;
    ASSERT_TRUE(demo::ResolveHost(host, &address, &error)) << host << ": " << error;
    EXPECT_EQ(ntohl(address.s_addr), INADDR_LOOPBACK) << host;
  }
}

TEST(ClientPayload, KindsAndSizes) {
  EXPECT_EQ(demo::MakePayload(demo::Payload::kZeros, 3), std::vector<char>(3, 0));
  const std::vector<char> text = demo::MakePayload(demo::Payload::kText, 40);
  // The text payload is cut at exactly the length asked for, even in the middle of a line.
  EXPECT_EQ(std::string(text.begin(), text.end()), "Compacta demo line 000001: the quick bro");
  const std::vector<char> random = demo::MakePayload(demo::Payload::kRandom, 65507);
  EXPECT_EQ(random.size(), 65507u);
  // Two calls give identical random payloads, so the random data is the same from run to run.
  EXPECT_EQ(random, demo::MakePayload(demo::Payload::kRandom, 65507));
  EXPECT_EQ(demo::MakePayload(demo::Payload::kText, 65536).size(), 65536u);
}

// ---- Measuring ---------------------------------------------------------------------

TEST(Measure, RoundsInterleaveThePorts) {
  // Renders a schedule as round number plus C or P, for example "1C 1P ".
  auto text = [](const std::vector<demo::Slot>& slots) {
    std::string out;
    for (const demo::Slot& s : slots) {
      out += std::to_string(s.round) + (s.role == demo::Role::kCompacta ? "C " : "P ");
    }
    return out;
  };
  // Odd rounds start with the kCompacta port and even rounds with the kPlain port, so neither port
  // always goes first.
  EXPECT_EQ(text(demo::Schedule(3, true, true)), "1C 1P 2P 2C 3C 3P ");
  EXPECT_EQ(text(demo::Schedule(4, true, true)), "1C 1P 2P 2C 3C 3P 4P 4C ");
  // With one role switched off, each round holds only the other role's turn.
  EXPECT_EQ(text(demo::Schedule(2, false, true)), "1P 2P ");
  EXPECT_EQ(text(demo::Schedule(1, true, false)), "1C ");
}

TEST(Measure, TransferSizesFollowOneTwoFive) {
  // Each expected size is the largest 1, 2 or 5 times a power of ten not above the bytes given,
  // within 1000 and 2000000000. Zero, negative and NaN give 1000, 4999.9 gives 2000, 9999999 gives
  // 5000000, and 9e18 is capped at 2000000000.
  const std::pair<double, std::int32_t> cases[] = {
      {0, 1000},          {-5, 1000},          {NAN, 1000},       {999, 1000},
      {1999, 1000},       {2000, 2000},        {4999.9, 2000},    {5000, 5000},
      {9999999, 5000000}, {1.2e9, 1000000000}, {2e9, 2000000000}, {9e18, 2000000000},
  };
  for (auto [bytes, size] : cases) EXPECT_EQ(demo::TransferSizeFor(bytes), size) << bytes;
}

TEST(Measure, SpreadsAndTheirComparison) {
  // Builds a port with one complete turn in which every sample moves 100 MB in the given seconds.
  auto port = [](demo::Role role, std::vector<double> seconds) {
    demo::PortResult p;
    p.role = role;
    demo::Turn turn;
    for (double s : seconds) turn.samples.push_back({100000000, s});
    turn.complete = true;
    p.turns.push_back(turn);
    return p;
  };
  // 100 MB in 0.1 s is 1000 MB/s.
  const demo::PortResult fast = port(demo::Role::kCompacta, {0.05, 0.04, 0.045});
  const demo::PortResult slow = port(demo::Role::kPlain, {0.1, 0.125, 0.08});
  const demo::PortResult near = port(demo::Role::kPlain, {0.05, 0.045, 0.06});

  // The slow port's samples are 1000, 800 and 1250 MB/s, so the median is 1000 and the range 800
  // to 1250.
  const demo::Spread s = demo::SpreadOf(demo::SampleRates(slow));
  EXPECT_EQ(s.count, 3);
  EXPECT_DOUBLE_EQ(s.median, 1000);
  EXPECT_DOUBLE_EQ(s.low, 800);
  EXPECT_DOUBLE_EQ(s.high, 1250);

  // The fast port's samples are 2000, 2500 and 2222.2 MB/s. Its whole range lies above the slow
  // one's, so the two differ.
  const demo::Comparison apart = demo::Compare(fast, slow);
  EXPECT_TRUE(apart.available);
  EXPECT_TRUE(apart.differs);
  EXPECT_NEAR(apart.ratio, 2.2222, 1e-4);       // 2222.2 / 1000
  EXPECT_NEAR(apart.low, 2000.0 / 1250, 1e-9);  // lowest fast over highest slow
  EXPECT_NEAR(apart.high, 2500.0 / 800, 1e-9);  // highest fast over lowest slow
  // The near port's samples are 2000, 2222.2 and 1666.7 MB/s; they overlap the fast range, so the
  // low ratio is 2000 / 2222.2 < 1 and the high one is 2500 / 1666.7 > 1.
  const demo::Comparison overlap = demo::Compare(fast, near);
  EXPECT_TRUE(overlap.available);
  EXPECT_FALSE(overlap.differs);
  EXPECT_LT(overlap.low, 1);
  EXPECT_GT(overlap.high, 1);

  demo::PortResult failed = slow;
  failed.error = "it broke";
  // A port with an error, or one with no turns, makes the comparison unavailable rather than a
  // ratio taken from partial data.
  EXPECT_FALSE(demo::Compare(fast, failed).available);
  EXPECT_FALSE(demo::Compare(fast, demo::PortResult{}).available);
}

// A timed turn sends one transfer after another, each within the protocol's count,
// until its time is up, and reports each interval on the way.
TEST(Measure, ATimedTurnSendsUntilItsTimeIsUp) {
  for (demo::Protocol protocol : {demo::Protocol::kTcp, demo::Protocol::kUdp}) {
    SCOPED_TRACE(Name(protocol));
    FakeServer server(protocol, {});
    demo::TurnPlan plan;
    // The timed turn lasts 600 ms and reports every 100 ms through the interval callback.
    plan.time = 600ms;
    plan.interval = 100ms;
    const std::vector<char> block = demo::MakePayload(demo::Payload::kText, 8192);
    std::vector<std::array<double, 2>> intervals;
    std::int64_t reported = 0;
    demo::Turn turn;
    std::string error;
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(demo::RunTurn(
                  LoopbackTarget(protocol, server.port()), plan, block,
                  [&](double from, double to, std::int64_t bytes) {
                    intervals.push_back({from, to});
                    reported += bytes;
                  },
                  &turn, &error),
              demo::TurnEnd::kDone)
        << error;
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // The lower bound sits a little under the 0.6 s plan to allow for timer slack.
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 3);
    EXPECT_TRUE(turn.complete);
    ASSERT_GE(turn.samples.size(), 2u);
    EXPECT_GE(turn.warmups, 2);
    std::int64_t counted = 0;
    for (const demo::Sample& s : turn.samples) counted += s.bytes;
    EXPECT_EQ(turn.bytes, counted);

    std::vector<Seen> seen = server.Stop();
    // On the server every warm-up and every counted sample is one transfer exchange, after the
    // single compat check that opens the turn.
    ASSERT_EQ(seen.size(), 1 + turn.warmups + turn.samples.size());
    EXPECT_EQ(seen[0].word, demo::kClientVersion);
    std::int64_t received = 0;
    for (std::size_t i = 1; i < seen.size(); ++i) {
      EXPECT_GE(seen[i].word, demo::kMinTransfer);
      EXPECT_EQ(seen[i].received, seen[i].word);
      received += seen[i].received;
    }
    EXPECT_EQ(reported, received);  // warm-ups included: they are progress too
    ASSERT_GE(intervals.size(), 3u);
    // Intervals start at 0 and follow one another without gaps, each ending after it starts.
    EXPECT_EQ(intervals.front()[0], 0);
    for (std::size_t i = 1; i < intervals.size(); ++i) {
      EXPECT_EQ(intervals[i][0], intervals[i - 1][1]);
      EXPECT_GT(intervals[i][1], intervals[i][0]);
    }
  }
}

// A fixed-size turn is a single counted transfer of plan.bytes with no warm-ups; the server sees
// the compat check and that transfer.
TEST(Measure, AFixedTurnIsOneTransfer) {
  FakeServer server(demo::Protocol::kTcp, {});
  demo::TurnPlan plan;
  plan.timed = false;
  plan.bytes = 300000;
  plan.interval = 0ms;
  const std::vector<char> block = demo::MakePayload(demo::Payload::kText, 8192);
  demo::Turn turn;
  std::string error;
  ASSERT_EQ(demo::RunTurn(LoopbackTarget(demo::Protocol::kTcp, server.port()), plan, block, nullptr,
                          &turn, &error),
            demo::TurnEnd::kDone)
      << error;
  EXPECT_EQ(turn.warmups, 0);
  ASSERT_EQ(turn.samples.size(), 1u);
  EXPECT_EQ(turn.samples[0].bytes, 300000);
  std::vector<Seen> seen = server.Stop();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].word, 300000);
}

// ---- The product's answer ----------------------------------------------------------

TEST(ProductQuery, ARealProductAnswers) {
  qvt::test::ProductHost host;
  ASSERT_TRUE(host.Start());
  // std::nullopt asks from no particular local address.
  const demo::ProductAnswer answer = demo::AskProduct(Loopback(), host.productPort(), std::nullopt);
  EXPECT_TRUE(answer.answered) << answer.problem;
  EXPECT_EQ(answer.rc, 0);
  EXPECT_TRUE(answer.described);
  EXPECT_TRUE(answer.compacta);
  EXPECT_FALSE(answer.cloaker);
  EXPECT_EQ(answer.vers_info, 0x0210);
  EXPECT_EQ(answer.os, "Linux");
  EXPECT_EQ(answer.problem, "");
  // The expected description follows from vers_info as set by the product host; the test pins the
  // exact text.
  EXPECT_EQ(demo::DescribeProduct(answer, "h"),
            "Product on h (port " + std::to_string(host.productPort()) +
                "): Compacta, version 0, compatibility level 2, build 16, Linux; Compacta is "
                "installed.");
  // From an address of its own, as -B sends.
  const demo::ProductAnswer bound =
      demo::AskProduct(Loopback(), host.productPort(), Address("127.0.0.3"));
  EXPECT_TRUE(bound.described) << bound.problem;
}

TEST(ProductQuery, NoProductIsAnAnswerToo) {
  // Refused: a bound socket that does not listen.
  int refusing = BindTo(SOCK_STREAM);
  demo::ProductAnswer refused = demo::AskProduct(Loopback(), BoundPort(refusing), std::nullopt);
  EXPECT_FALSE(refused.answered);
  EXPECT_EQ(refused.problem, "connection refused");
  EXPECT_EQ(demo::DescribeProduct(refused, "h"),
            "Product on h (port " + std::to_string(BoundPort(refusing)) +
                "): no answer (connection refused); the comparison runs without the product, so "
                "expect no difference.");
  close(refusing);

  // Silent: it takes the connection (into its queue) and never answers.
  int silent = BindTo(SOCK_STREAM);
  // The kernel completes connections into the listen queue even though nothing accepts them, so
  // the product query connects and then waits in vain for an answer.
  ASSERT_EQ(listen(silent, 4), 0);
  const Clock::time_point start = Clock::now();
  // The 200 ms limit bounds the whole query, which the 2 s check confirms.
  demo::ProductAnswer none = demo::AskProduct(Loopback(), BoundPort(silent), std::nullopt, 200ms);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(none.answered);
  EXPECT_EQ(none.problem, "no answer within 0.2 s");
  close(silent);
}

TEST(ProductQuery, AProductWithoutCompactaSaysSo) {
  demo::ProductAnswer answer;
  answer.port = 20120;
  // Here the product is described but reports no kCompacta component, which the text must state
  // plainly.
  answer.answered = answer.described = answer.cloaker = true;
  answer.vers_info = 0x0210;
  EXPECT_EQ(demo::DescribeProduct(answer, "h"),
            "Product on h (port 20120): Cloaker, version 0, compatibility level 2, build 16; "
            "Compacta is NOT installed, so nothing compresses: expect no difference.");
  // rc -2 with described cleared: the product answered with its version but gave no description,
  // and the problem text is shown in parentheses.
  answer.described = false;
  answer.rc = -2;
  answer.problem = "its kernel component did not answer";
  EXPECT_EQ(demo::DescribeProduct(answer, "h"),
            "Product on h (port 20120): answered (version 0, compatibility level 2, build 16) "
            "but told nothing (its kernel component did not answer); whether Compacta "
            "compresses is unknown.");
}

// ---- Units and the command line ----------------------------------------------------

TEST(Units, OneSystemForBytes) {
  // Single letters are powers of ten and an i suffix makes powers of two; the letter's case does
  // not matter for K and G.
  const std::pair<const char*, std::int64_t> good[] = {
      {"0", 0},
      {"10", 10},
      {"1K", 1000},
      {"1k", 1000},
      {"1Ki", 1024},
      {"64ki", 65536},
      {"3M", 3000000},
      {"3Mi", 3145728},
      {"2G", 2000000000},
      {"2g", 2000000000},
      {"1Gi", 1073741824},
      {"999999999999999999", 999999999999999999},
      {"4Gi", std::int64_t{4} << 30},
  };
  for (auto [text, value] : good) {
    std::int64_t v = -1;
    EXPECT_TRUE(demo::ParseBytes(text, &v)) << text;
    EXPECT_EQ(v, value) << text;
  }
  // Empty text, a suffix without digits, spaces, signs, fractions, unknown suffixes and values too
  // large for the range are all refused.
  for (const char* bad : {"", "K", "Ki", "12x", "1KB", "1 K", "-5", "1.5M", "4611686018427387905",
                          "99999999999999999999", "5000000000G", "i"}) {
    std::int64_t v = 0;
    EXPECT_FALSE(demo::ParseBytes(bad, &v)) << bad;
  }
  EXPECT_EQ(demo::MegabytesText(1234500000), "1234.5 MB");
  // Rates show one decimal; a zero rate shows as "-" rather than "0.0".
  EXPECT_EQ(demo::RateText(2961.25), "2961.2 MB/s");
  EXPECT_EQ(demo::RateText(0), "-");
  EXPECT_EQ(demo::MegabytesPerSecond(2000000, 0.5), 4);
  // Zero seconds gives 0 MB/s instead of a division by zero.
  EXPECT_EQ(demo::MegabytesPerSecond(2000000, 0), 0);
}

TEST(CpaCOptions, ParseTable) {
  // Each case gives the arguments after the program name, the exact error expected, and a check
  // run on the options whether or not the parse succeeded.
  struct Case {
    std::vector<std::string> args;  // after the program name
    std::string error;              // empty when the parse succeeds
    std::function<void(const demo::Options&)> check;
  };
  auto bytes_is = [](std::int32_t bytes) {
    return [bytes](const demo::Options& o) { EXPECT_EQ(o.bytes, bytes); };
  };
  auto block_is = [](int block) {
    return [block](const demo::Options& o) { EXPECT_EQ(o.block, block); };
  };
  const std::string bytes_form =
      "digits, optionally followed by K, M, G (10^3, 10^6, 10^9) or Ki, Mi, Gi (2^10, 2^20, "
      "2^30)";
  const Case cases[] = {
      {{"server"},
       "",
       [](const demo::Options& o) {
         EXPECT_EQ(o.host, "server");
         EXPECT_EQ(o.compacta_port, 8000);
         EXPECT_EQ(o.plain_port, 8001);
         EXPECT_EQ(o.product_port, 20120);
         EXPECT_EQ(o.protocol, demo::Protocol::kTcp);
         EXPECT_EQ(o.time, 3000ms);
         EXPECT_EQ(o.bytes, 0);
         EXPECT_EQ(o.rounds, 3);
         EXPECT_EQ(o.interval, 1000ms);
         EXPECT_EQ(o.block, 8192);
         EXPECT_TRUE(o.run_compacta && o.run_plain);
         EXPECT_EQ(o.payload, demo::Payload::kText);
         EXPECT_EQ(o.timeout, 10000ms);
         EXPECT_EQ(o.bind, "");
         EXPECT_FALSE(o.json || o.help);
         EXPECT_TRUE(o.notes.empty());
       }},
      // Time-based runs, as in iperf3: -t is the time, the time-out only --timeout.
      {{"h", "-t", "10"}, "", [](const demo::Options& o) { EXPECT_EQ(o.time, 10s); }},
      {{"h", "--time", "0.5"}, "", [](const demo::Options& o) { EXPECT_EQ(o.time, 500ms); }},
      {{"h", "-t", "0.05"}, "--time: '0.05' is not a number of seconds from 0.1 to 3600", nullptr},
      {{"h", "--timeout", "0.25"}, "", [](const demo::Options& o) { EXPECT_EQ(o.timeout, 250ms); }},
      {{"h", "--timeout", "3600"}, "", [](const demo::Options& o) { EXPECT_EQ(o.timeout, 3600s); }},
      {{"h", "--timeout", ".5"}, "", [](const demo::Options& o) { EXPECT_EQ(o.timeout, 500ms); }},
      {{"h", "--timeout", "0"},
       "--timeout: '0' is not a number of seconds from 0.001 to 3600",
       nullptr},
      {{"h", "--timeout", "1e3"},
       "--timeout: '1e3' is not a number of seconds from 0.001 to 3600",
       nullptr},
      // Fixed-size turns.
      {{"h", "-n", "10"}, "", bytes_is(10)},
      {{"h", "--bytes=3M"}, "", bytes_is(3000000)},
      {{"h", "-n", "3Mi"}, "", bytes_is(3145728)},
      {{"h", "-n", "2G"}, "", bytes_is(2000000000)},
      {{"h", "-n", "2147483647"}, "", bytes_is(2147483647)},
      {{"h", "-n", "2Gi"},
       "",
       [](const demo::Options& o) {
         // 2Gi is 2147483648, one more than a transfer can carry, so it is lowered to 2147483647
         // and a note says so. 3G, just below, is lowered the same way.
         EXPECT_EQ(o.bytes, 2147483647);
         EXPECT_EQ(o.notes, std::vector<std::string>{
                                "--bytes 2Gi is more than one transfer carries: 2147483647 bytes "
                                "(the demo protocol's largest count) per transfer"});
       }},
      {{"h", "-n", "3G"}, "", bytes_is(2147483647)},
      {{"h", "-n", "9"}, "--bytes: 9 is out of range; use at least 10 bytes", nullptr},
      {{"h", "-n", "12x"}, "--bytes: '12x' is not a byte count (" + bytes_form + ")", nullptr},
      {{"h", "-n", "1K", "-t", "2"},
       "--time and --bytes exclude each other: a turn lasts a time or carries a size",
       nullptr},
      {{"h", "-r", "1"}, "", [](const demo::Options& o) { EXPECT_EQ(o.rounds, 1); }},
      {{"h", "--rounds", "100"}, "", [](const demo::Options& o) { EXPECT_EQ(o.rounds, 100); }},
      {{"h", "-r", "0"}, "--rounds: '0' is not a whole number from 1 to 100", nullptr},
      {{"h", "-i", "0"}, "", [](const demo::Options& o) { EXPECT_EQ(o.interval, 0ms); }},
      {{"h", "--interval", "0.5"},
       "",
       [](const demo::Options& o) { EXPECT_EQ(o.interval, 500ms); }},
      {{"h", "-i", "0.01"},
       "--interval: '0.01' is not a number of seconds from 0 (none) or 0.1 to 3600",
       nullptr},
      {{"h", "--block", "65536"}, "", block_is(65536)},
      {{"h", "-l", "1"}, "", block_is(1)},
      {{"h", "-l", "64Ki"}, "", block_is(65536)},
      {{"h", "--block", "0"}, "--block: 0 is out of range; use 1 to 65536 bytes", nullptr},
      {{"h", "--block", "65537"}, "--block: 65537 is out of range; use 1 to 65536 bytes", nullptr},
      {{"h", "--udp", "--block", "65536"},
       "",
       [](const demo::Options& o) {
         // A TCP-sized block over UDP is lowered to 65507 with a note; the order of -l and -u does
         // not matter.
         EXPECT_EQ(o.block, 65507);
         EXPECT_EQ(o.notes, std::vector<std::string>{"--block 65536 over UDP: 65507 bytes, the "
                                                     "largest IPv4 UDP payload"});
       }},
      {{"h", "-l", "64Ki", "-u"}, "", block_is(65507)},
      {{"h", "--udp", "--block", "1000"}, "", block_is(1000)},
      {{"h", "-B", "127.0.0.3"},
       "",
       [](const demo::Options& o) { EXPECT_EQ(o.bind, "127.0.0.3"); }},
      {{"h", "--bind", ""}, "--bind: the address is empty", nullptr},
      {{"h", "--compacta-port", "1", "--plain-port", "65535", "--product-port", "0"},
       "",
       [](const demo::Options& o) {
         EXPECT_EQ(o.compacta_port, 1);
         EXPECT_EQ(o.plain_port, 65535);
         EXPECT_EQ(o.product_port, 0);
       }},
      {{"h", "--compacta-port", "0"},
       "--compacta-port: '0' is not a whole number from 1 to 65535",
       nullptr},
      {{"h", "--product-port", "65536"},
       "--product-port: '65536' is not a whole number from 0 to 65535",
       nullptr},
      {{"h", "--only", "plain"},
       "",
       [](const demo::Options& o) { EXPECT_TRUE(!o.run_compacta && o.run_plain); }},
      {{"h", "--only", "both"}, "--only: 'both' is neither 'compacta' nor 'plain'", nullptr},
      {{"h", "--data", "random"},
       "",
       [](const demo::Options& o) { EXPECT_EQ(o.payload, demo::Payload::kRandom); }},
      {{"h", "--data", "pdf"}, "--data: 'pdf' is not one of text, zeros, random", nullptr},
      {{"--json", "h"}, "", [](const demo::Options& o) { EXPECT_TRUE(o.json); }},
      {{"-J", "h"}, "", [](const demo::Options& o) { EXPECT_TRUE(o.json); }},
      {{"-ju", "h"},
       "",
       [](const demo::Options& o) {
         EXPECT_TRUE(o.json);
         EXPECT_EQ(o.protocol, demo::Protocol::kUdp);
       }},
      {{"--help"}, "", [](const demo::Options& o) { EXPECT_TRUE(o.help); }},
      {{"h", "-h", "--bogus"}, "", [](const demo::Options& o) { EXPECT_TRUE(o.help); }},
      {{"/?"}, "", [](const demo::Options& o) { EXPECT_TRUE(o.help); }},
      {{"/h"}, "", [](const demo::Options& o) { EXPECT_TRUE(o.help); }},
      {{"h", "--bogus", "/HELP"}, "", [](const demo::Options& o) { EXPECT_TRUE(o.help); }},
      {{}, "missing HOST", nullptr},
      {{"--udp"}, "missing HOST", nullptr},
      {{"h", "i"}, "unexpected argument 'i'", nullptr},
      {{""}, "HOST is empty", nullptr},
      {{"h", "--bogus"}, "unrecognized option '--bogus'", nullptr},
      {{"h", "--json", "--bogus"},
       "unrecognized option '--bogus'",
       [](const demo::Options& o) { EXPECT_TRUE(o.json); }},
      {{"h", "--udp=1"}, "option '--udp' takes no value", nullptr},
      {{"h", "--bytes"}, "option '--bytes' needs a value", nullptr},
      {{"h", "-t"}, "option '-t' needs a value", nullptr},
      {{"h", "-s", "1M"}, "unknown option '-s'", nullptr},
      {{"h", "--udp", "-jx"}, "unknown option '-x'", nullptr},
  };
  for (const Case& c : cases) {
    // The program name is prepended as argv[0] would be, and ParseOptions must skip it.
    std::vector<std::string> args = {"cpa_c"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string trace;
    for (const std::string& a : c.args) trace += " [" + a + "]";
    SCOPED_TRACE(trace);
    demo::Options options;
    std::string error;
    // The return value must agree with whether an error message was set.
    EXPECT_EQ(demo::ParseOptions(args, &options, &error), c.error.empty());
    EXPECT_EQ(error, c.error);
    if (c.check) c.check(options);
  }
}

TEST(CpaCOptions, UsageNamesEveryOptionAndTheUnits) {
  const std::string usage = demo::Usage();
  EXPECT_THAT(usage, StartsWith("Usage: cpa_c HOST [options]\n"));
  for (const char* word : {"--time",
                           "--bytes",
                           "--rounds",
                           "--interval",
                           "--udp",
                           "--block",
                           "--bind",
                           "--compacta-port",
                           "--plain-port",
                           "--product-port",
                           "--only",
                           "--data",
                           "--timeout",
                           "--json",
                           "--help",
                           "/?",
                           "65507",
                           "2147483647",
                           "MB is 10^6 bytes",
                           "Ki, Mi",
                           "the round trip, not the bandwidth",
                           "Exit status"}) {
    EXPECT_THAT(usage, HasSubstr(word));
  }
  std::istringstream lines(usage);
  // Every usage line must fit an 80-column terminal.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

// ---- Output ------------------------------------------------------------------------

demo::PortResult Measured(demo::Role role, int port, std::vector<double> seconds) {
  // Each sample moves 100 MB in the given seconds, and the turn's totals are their sums; two
  // warm-ups are recorded, as a timed turn would have.
  demo::PortResult p;
  p.role = role;
  p.port = port;
  demo::Turn turn;
  turn.round = 1;
  turn.warmups = 2;
  for (double s : seconds) {
    turn.samples.push_back({100000000, s});
    turn.bytes += 100000000;
    turn.seconds += s;
  }
  turn.complete = true;
  p.turns.push_back(turn);
  return p;
}

// The remaining report fields keep their defaults, which the heading test shows: TCP, 1 s per
// turn, 8192-byte text sends.
demo::Report TwoPorts(std::vector<double> compacta, std::vector<double> plain) {
  demo::Report report;
  report.host = "server";
  report.address = "10.1.2.3";
  report.rounds = 1;
  report.ports = {Measured(demo::Role::kCompacta, 8000, std::move(compacta)),
                  Measured(demo::Role::kPlain, 8001, std::move(plain))};
  return report;
}

TEST(CpaCOutput, Heading) {
  // Every note gets its own "Note:" line, and a nonzero product port adds the product line.
  demo::Report report = TwoPorts({}, {});
  report.notes = {"a note"};
  report.product.port = 20120;
  report.product.problem = "connection refused";
  EXPECT_EQ(demo::FormatHeading(report),
            "cpa_c to server (10.1.2.3): TCP, 1 round, 1 s per turn, 8192-byte sends of text "
            "data\n"
            "Note: a note\n"
            "Product on server (port 20120): no answer (connection refused); the comparison runs "
            "without the product, so expect no difference.\n");
  report.protocol = demo::Protocol::kUdp;
  report.timed = false;
  report.turn_bytes = 5000;
  report.rounds = 3;
  report.bind = "127.0.0.3";
  report.notes.clear();
  // Port 0 means the product was not asked, so no product line appears.
  report.product.port = 0;
  EXPECT_EQ(demo::FormatHeading(report),
            "cpa_c to server (10.1.2.3): UDP, 3 rounds, one transfer of 5000 bytes per turn, "
            "8192-byte datagrams of text data, from 127.0.0.3\n");
}

TEST(CpaCOutput, IntervalLines) {
  EXPECT_EQ(demo::IntervalHeading(),
            "\nRound  Port              Interval             Transfer            Rate\n");
  // The transfer column is the byte count in MB and the rate divides it by the one-second
  // interval.
  EXPECT_EQ(demo::FormatInterval(2, demo::Role::kPlain, 8001, 1.0, 2.0, 2961200000),
            "2      plain 8001        1.00-2.00 s         2961.2 MB     2961.2 MB/s\n");
}

TEST(CpaCOutput, TableAndComparison) {
  const std::string head =
      "\n"
      "                    Compacta port 8000       Plain port 8001\n"
      "Protocol            TCP                      TCP\n"
      "Rounds              1 of 1                   1 of 1\n";
  // 100 MB in 0.1 s is 1000 MB/s.
  EXPECT_EQ(demo::FormatTable(TwoPorts({0.04, 0.05, 0.045}, {0.1, 0.125, 0.08})),
            head +
                "Transfers counted   3                        3\n"
                "Transferred         300.0 MB                 300.0 MB\n"
                "Seconds             0.14                     0.30\n"
                "Rate, median        2222.2 MB/s              1000.0 MB/s\n"
                "Rate, low to high   2000.0 to 2500.0 MB/s    800.0 to 1250.0 MB/s\n"
                "Compacta port ran at 2.22x the plain port's rate (range 1.60 to 3.12: the two "
                "ports' rates do not overlap).\n");
  // Rates of 1000, 1111.1 and 909.1 against 1000, 952.4 and 1052.6 MB/s give a median ratio of
  // 1.00 and a range from 909.1 / 1052.6 = 0.86 to 1111.1 / 952.4 = 1.17, which spans 1.
  EXPECT_THAT(demo::FormatTable(TwoPorts({0.1, 0.09, 0.11}, {0.1, 0.105, 0.095})),
              EndsWith("No difference measured: the two ports' rates overlap (Compacta/plain "
                       "1.00, range 0.86 to 1.17).\n"));
  // One sample per port (1000 against 500 MB/s) gives a ratio of 2.00 but no range, so no
  // difference is claimed.
  EXPECT_THAT(demo::FormatTable(TwoPorts({0.1}, {0.2})),
              EndsWith("Compacta port ran at 2.00x the plain port's rate, but a single transfer "
                       "shows no spread to tell a difference from noise by (use --rounds 3 or "
                       "more).\n"));

  demo::Report failed = TwoPorts({0.1, 0.1}, {});
  failed.protocol = demo::Protocol::kUdp;
  failed.ports[1].turns.clear();
  failed.ports[1].error = "it broke";
  failed.ports[1].failed_round = 1;
  failed.ports[0].turns[0].resent = 2;
  // The UDP protocol adds the "Datagrams resent" row and the stop-and-wait note at the end.
  EXPECT_EQ(demo::FormatTable(failed),
            "\n"
            "                    Compacta port 8000       Plain port 8001\n"
            "Protocol            UDP                      UDP\n"
            "Rounds              1 of 1                   0 of 1, failed in round 1\n"
            "Transfers counted   2                        0\n"
            "Transferred         200.0 MB                 0.0 MB\n"
            "Seconds             0.20                     0.00\n"
            "Rate, median        1000.0 MB/s              -\n"
            "Rate, low to high   1000.0 to 1000.0 MB/s    -\n"
            "Datagrams resent    2                        0\n"
            "No comparison: the plain port failed in round 1 (see the message on standard "
            "error).\n"
            "Over UDP every datagram waits for its acknowledgment (stop-and-wait): these rates "
            "are bound by the round trip, not by the bandwidth.\n");
  // Nothing measured at all: no table.
  failed.ports[0].turns.clear();
  // With no turn measured on either port the table is left out entirely.
  EXPECT_EQ(demo::FormatTable(failed), "");
}

TEST(CpaCOutput, Json) {
  // The kCompacta samples are 1000 and 800 MB/s, so the median is their mean, 900. The turn rate
  // is 200 MB over 0.225 s = 888.889, and against the plain port's 1000 the ratios are 0.9, 0.8
  // and 1.0.
  demo::Report report = TwoPorts({0.1, 0.125}, {0.1});
  // The quote in the host name must come out escaped in the JSON string.
  report.host = "a\"b";
  report.ports[0].turns[0].resent = 1;
  report.product.port = 20120;
  report.product.answered = report.product.described = report.product.compacta = true;
  report.product.vers_info = 0x0210;
  report.product.os = "Linux";
  EXPECT_EQ(demo::FormatJson(report),
            "{\n"
            "  \"host\": \"a\\\"b\",\n"
            "  \"address\": \"10.1.2.3\",\n"
            "  \"protocol\": \"tcp\",\n"
            "  \"mode\": \"time\",\n"
            "  \"turn_seconds\": 1.000,\n"
            "  \"turn_bytes\": null,\n"
            "  \"rounds\": 1,\n"
            "  \"block\": 8192,\n"
            "  \"data\": \"text\",\n"
            "  \"send_call\": null,\n"
            "  \"bind\": null,\n"
            "  \"product\": {\"port\": 20120, \"answered\": true, \"rc\": 0, \"version\": "
            "{\"version\": 0, \"compatibility\": 2, \"build\": 16}, \"compacta\": true, "
            "\"cloaker\": false, \"os\": \"Linux\", \"problem\": null},\n"
            "  \"ports\": [\n"
            "    {\"port\": 8000, \"role\": \"compacta\",\n"
            "      \"turns\": [\n"
            "        {\"round\": 1, \"complete\": true, \"bytes\": 200000000, \"seconds\": "
            "0.225000, \"mb_per_s\": 888.889, \"warmups\": 2, \"resent\": 1,\n"
            "         \"transfers\": [{\"bytes\": 100000000, \"seconds\": 0.100000}, {\"bytes\": "
            "100000000, \"seconds\": 0.125000}]}\n"
            "      ],\n"
            "      \"mb_per_s\": {\"median\": 900.000, \"low\": 800.000, \"high\": 1000.000}, "
            "\"error\": null},\n"
            "    {\"port\": 8001, \"role\": \"plain\",\n"
            "      \"turns\": [\n"
            "        {\"round\": 1, \"complete\": true, \"bytes\": 100000000, \"seconds\": "
            "0.100000, \"mb_per_s\": 1000.000, \"warmups\": 2, \"resent\": 0,\n"
            "         \"transfers\": [{\"bytes\": 100000000, \"seconds\": 0.100000}]}\n"
            "      ],\n"
            "      \"mb_per_s\": {\"median\": 1000.000, \"low\": 1000.000, \"high\": 1000.000}, "
            "\"error\": null}\n"
            "  ],\n"
            "  \"comparison\": {\"ratio\": 0.9000, \"low\": 0.8000, \"high\": 1.0000, "
            "\"difference\": false},\n"
            "  \"notes\": [],\n"
            "  \"error\": null\n"
            "}\n");
  demo::Report nothing;
  nothing.host = "nowhere";
  nothing.error = "cannot resolve host nowhere: Name or service not known";
  const std::string json = demo::FormatJson(nothing);
  EXPECT_THAT(json, HasSubstr("  \"address\": null,\n"));
  // A report with nothing measured writes null for the product and comparison and an empty port
  // list, but keeps the top-level error.
  EXPECT_THAT(json, HasSubstr("  \"product\": null,\n  \"ports\": [],\n  \"comparison\": null,\n"));
  EXPECT_THAT(json, HasSubstr("  \"error\": \"cannot resolve host nowhere: Name or service not "
                              "known\"\n}\n"));
  EXPECT_EQ(demo::FormatJsonError("missing HOST"), "{\n  \"error\": \"missing HOST\"\n}\n");
}

// ---- The cpa_c program -------------------------------------------------------------

struct ProgramRun {
  // Stays -1 when the program was killed at the deadline or ended by a signal.
  int status = -1;  // -1 when it did not exit by itself in time
  std::string out;
  std::string err;
};

// Runs cpa_c with args, collecting both output streams; killed after 30 s.
ProgramRun RunCpaC(const std::vector<std::string>& args) {
  // CPA_C_PATH is supplied by the build.
  std::vector<std::string> argv = {CPA_C_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  // execv takes non-const pointers into these strings, which stay alive in the child because fork
  // copies the whole memory.
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  int out[2], err[2];
  ProgramRun run;
  // O_CLOEXEC closes the pipe ends in the child at exec, while the copies that dup2 makes on
  // descriptors 1 and 2 do not carry the flag and survive it.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return run;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(pointers[0], pointers.data());
    // Reached only if execv fails; _exit leaves at once without running the forked copy's exit
    // handlers or test framework teardown, and 127 marks the failure.
    _exit(127);
  }
  // Without closing its own write ends the parent would never see end of file on the pipes.
  close(out[1]);
  close(err[1]);
  const Clock::time_point deadline = Clock::now() + 30s;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  // Both pipes are read as data comes, so neither can fill up and block the program while the
  // other is waited on.
  while (open > 0 && Clock::now() < deadline) {
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      // A read of 0 (end of file) or an error closes that stream and takes it out of the count.
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  // Streams still open at the deadline mean the program is still running, so it is killed before
  // waitpid, which would otherwise block.
  if (open > 0) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // The status is kept only when both streams ended and the program exited on its own.
  if (open == 0 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

// Arguments for a short run against ports a and b that asks no product.
std::vector<std::string> ShortRun(int a, int b, std::vector<std::string> extra = {},
                                  const std::string& host = "127.0.0.1") {
  // Product port 0 turns the product query off. Each run is two rounds of 0.4 s turns with a 2 s
  // time-out. The product port's value sits at index 6, which tests replace through args[6].
  std::vector<std::string> args = {host,
                                   "--compacta-port",
                                   std::to_string(a),
                                   "--plain-port",
                                   std::to_string(b),
                                   "--product-port",
                                   "0",
                                   "-t",
                                   "0.4",
                                   "-r",
                                   "2",
                                   "--timeout",
                                   "2"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(CpaCProgram, ExitStatusesAndMessages) {
  int refusing = BindTo(SOCK_STREAM);
  const std::string refused = std::to_string(BoundPort(refusing));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected start of standard output
    std::string err;  // expected start of standard error
  };
  // Help exits with 0, argument errors with 2 and failures while measuring with 1. With --json an
  // error also goes to standard output as JSON.
  const Case cases[] = {
      {{"--help"}, 0, "Usage: cpa_c HOST [options]\n", ""},
      {{"/?"}, 0, "Usage: cpa_c HOST [options]\n", ""},
      {{"/h"}, 0, "Usage: cpa_c HOST [options]\n", ""},
      {{"server", "/help"}, 0, "Usage: cpa_c HOST [options]\n", ""},
      {{"--bogus"},
       2,
       "",
       "cpa_c: unrecognized option '--bogus'\nUsage: cpa_c HOST [options]; see cpa_c --help\n"},
      {{"--bogus", "--json"},
       2,
       "{\n  \"error\": \"unrecognized option '--bogus'\"\n}\n",
       "cpa_c: unrecognized option '--bogus'\n"},
      {{"127.0.0.1", "-n", "9"},
       2,
       "",
       "cpa_c: --bytes: 9 is out of range; use at least 10 bytes\n"},
      {{}, 2, "", "cpa_c: missing HOST\n"},
      {{"127.0.0.1", "--compacta-port", refused, "--only", "compacta", "--product-port", "0",
        "--timeout", "2"},
       1,
       "cpa_c to 127.0.0.1: TCP, 3 rounds, 1 s per turn, 8192-byte sends of text data with "
           "sendfile()\n",
       "cpa_c: 127.0.0.1 port " + refused +
           " (Compacta, TCP) round 1 compat check: connection refused; is cpa_s running on "
           "127.0.0.1?\n"},
  };
  // Only the start of each stream is compared; an expected empty stream must be empty in full.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(no arguments)" : c.args[0]);
    ProgramRun run = RunCpaC(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.out, StartsWith(c.out));
    EXPECT_THAT(run.err, StartsWith(c.err));
    if (c.out.empty()) {
      EXPECT_EQ(run.out, "");
    }
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    }
  }
  close(refusing);
}

TEST(CpaCProgram, TimedRoundsWithProgressLines) {
  FakeServer compacta(demo::Protocol::kTcp, {});
  FakeServer plain(demo::Protocol::kTcp, {});
  ProgramRun run = RunCpaC(ShortRun(compacta.port(), plain.port(), {"-i", "0.1"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.out, HasSubstr(demo::IntervalHeading()));
  const std::string c = "Compacta " + std::to_string(compacta.port());
  const std::string p = "plain " + std::to_string(plain.port());
  // Round 1: Compacta first; round 2: plain first; each turn 0.2 s in lines of 0.1 s.
  EXPECT_THAT(run.out, ContainsRegex("\n1 +" + c + " +0\\.00-0\\.1[0-9] s .*\n1 +" + c +
                                     " +0\\.1[0-9]-.*\n1 +" + p + " +0\\.00-"));
  EXPECT_THAT(run.out, ContainsRegex("\n2 +" + p + " +0\\.00-.*(\n2 +" + p + " .*)*\n2 +" + c +
                                     " +0\\.00-"));
  EXPECT_THAT(run.out, HasSubstr("Rounds              2 of 2                   2 of 2\n"));
  std::vector<Seen> seen = compacta.Stop();
  // Two compat checks and, per turn, at least one warm-up and one counted transfer.
  EXPECT_GE(seen.size(), 6u);
  int compat = 0;
  // Each round opens with one compat check on each port, so this port sees exactly two.
  for (const Seen& s : seen) compat += s.word == demo::kClientVersion ? 1 : 0;
  EXPECT_EQ(compat, 2);

  // None with -i 0, none with --json.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"-i", "0"}, std::vector<std::string>{"--json", "-i", "0.1"}}) {
    // Fresh fake servers for each run, so these exchanges do not mix with the first run's.
    FakeServer a(demo::Protocol::kTcp, {}), b(demo::Protocol::kTcp, {});
    ProgramRun quiet = RunCpaC(ShortRun(a.port(), b.port(), extra));
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_THAT(quiet.out, Not(HasSubstr("Interval")));
  }
}

// TCP data goes out with sendfile() unless --no-zerocopy asks for send(); UDP has
// datagrams. The heading and the JSON say which.
TEST(CpaCProgram, SaysHowTheDataWentOut) {
  struct Case {
    std::vector<std::string> options;
    const char* heading;
    const char* json;
  };
  const Case cases[] = {
      {{}, "sends of text data with sendfile()\n", "\"send_call\": \"sendfile\","},
      {{"--no-zerocopy"}, "sends of text data with send()\n", "\"send_call\": \"send\","},
      {{"--udp"}, "datagrams of text data\n", "\"send_call\": null,"},
  };
  for (const Case& c : cases) {
    // Only the UDP case starts with --udp, which decides the kind of fake server.
    const bool udp = !c.options.empty() && c.options[0] == "--udp";
    FakeServer server(udp ? demo::Protocol::kUdp : demo::Protocol::kTcp, {});
    std::vector<std::string> args = {"127.0.0.1", "--only", "compacta", "--compacta-port",
                                     std::to_string(server.port()), "--product-port", "0",
                                     "-n", "300000", "-r", "1", "-i", "0"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ProgramRun text = RunCpaC(args);
    EXPECT_EQ(text.status, 0) << c.heading << text.err;
    EXPECT_THAT(text.out, HasSubstr(c.heading));
    args.push_back("--json");
    ProgramRun json = RunCpaC(args);
    EXPECT_EQ(json.status, 0) << c.json << json.err;
    EXPECT_THAT(json.out, HasSubstr(c.json));
    // The server serves both runs of a case; filtering out words below 10 leaves only the
    // transfers, each of which must have brought all 300000 bytes.
    for (const Seen& seen : server.Stop()) {
      if (seen.word >= 10) {
        EXPECT_EQ(seen.received, 300000) << c.heading;
      }
    }
  }
}

TEST(CpaCProgram, FixedSizeTurnsAndJson) {
  FakeServer compacta(demo::Protocol::kUdp, {});
  FakeServer plain(demo::Protocol::kUdp, {});
  std::vector<std::string> args = {"127.0.0.1",
                                   "--compacta-port",
                                   std::to_string(compacta.port()),
                                   "--plain-port",
                                   std::to_string(plain.port()),
                                   "--product-port",
                                   "0",
                                   "-n",
                                   "200Ki",
                                   "-r",
                                   "3",
                                   "--udp",
                                   "-l",
                                   "64Ki",
                                   "--json"};
  // 200Ki is 204800 bytes, and 64Ki over UDP is lowered to 65507 with a note.
  ProgramRun run = RunCpaC(args);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.out, StartsWith("{\n  \"host\": \"127.0.0.1\",\n"));
  EXPECT_THAT(run.out, HasSubstr("  \"protocol\": \"udp\",\n  \"mode\": \"bytes\",\n"
                                 "  \"turn_seconds\": null,\n  \"turn_bytes\": 204800,\n"
                                 "  \"rounds\": 3,\n  \"block\": 65507,\n"));
  EXPECT_THAT(run.out, HasSubstr("\"product\": null"));
  EXPECT_THAT(run.out, HasSubstr("\"comparison\": {\"ratio\": "));
  EXPECT_THAT(run.out, HasSubstr("\"notes\": [\"--block 65536 over UDP: 65507 bytes, the largest "
                                 "IPv4 UDP payload\"]"));
  EXPECT_THAT(run.out, EndsWith("  \"error\": null\n}\n"));
  std::vector<Seen> seen = compacta.Stop();
  // The compat checks and transfers alternate, so indices 1, 3 and 5 are the transfers.
  ASSERT_EQ(seen.size(), 6u);  // three rounds of a compat check and one transfer
  for (int i : {1, 3, 5}) {
    EXPECT_EQ(seen[i].received, 200 * 1024);
    EXPECT_EQ(seen[i].datagrams, 4);  // three of 65507 and one of 8279
  }
}

// A port that fails does not take the other port's figures with it: the table and the
// JSON still show what the other measured.
TEST(CpaCProgram, OnePortFailingStillShowsTheOther) {
  FakeServer compacta(demo::Protocol::kTcp, {});
  int refusing = BindTo(SOCK_STREAM);
  const int plain = BoundPort(refusing);
  const std::string message = "cpa_c: 127.0.0.1 port " + std::to_string(plain) +
                              " (plain, TCP) round 1 compat check: connection refused; is cpa_s "
                              "running on 127.0.0.1?\n";
  ProgramRun run = RunCpaC(ShortRun(compacta.port(), plain, {"-i", "0"}));
  EXPECT_EQ(run.status, 1);
  // A port that failed its compat check is not tried again in later rounds, so its message appears
  // exactly once.
  EXPECT_EQ(run.err, message);  // once: the port is not tried again
  EXPECT_THAT(run.out, HasSubstr("Rounds              2 of 2                   0 of 2, failed in "
                                 "round 1\n"));
  EXPECT_THAT(run.out, ContainsRegex("Rate, median        [0-9.]+ MB/s +-\n"));
  EXPECT_THAT(run.out, HasSubstr("No comparison: the plain port failed in round 1"));

  ProgramRun json = RunCpaC(ShortRun(compacta.port(), plain, {"--json"}));
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, message);
  EXPECT_THAT(json.out, ContainsRegex("\"role\": \"compacta\",\n      \"turns\": \\[\n        "
                                      "\\{\"round\": 1, \"complete\": true"));
  EXPECT_THAT(json.out,
              ContainsRegex("\"mb_per_s\": \\{\"median\": [0-9.]+, .*\"error\": null\\}"));
  EXPECT_THAT(json.out, HasSubstr("\"role\": \"plain\",\n      \"turns\": [],\n      \"mb_per_s\": "
                                  "null, \"error\": \"127.0.0.1 port " +
                                  std::to_string(plain) + " (plain, TCP) round 1 compat check"));
  EXPECT_THAT(json.out, HasSubstr("\"comparison\": null"));
  EXPECT_THAT(json.out, ContainsRegex("\"error\": \"127.0.0.1 port [0-9]+ \\(plain, TCP\\) round 1 "
                                      "compat check: connection refused; is cpa_s running on "
                                      "127.0.0.1\\?\"\n\\}\n$"));
  close(refusing);

  // A host that does not resolve: JSON with the error and nothing measured.
  ProgramRun nowhere = RunCpaC({"nowhere.invalid", "--json"});
  EXPECT_EQ(nowhere.status, 1);
  // Even with the host unresolved, the ports are listed with their default numbers.
  EXPECT_THAT(nowhere.out, HasSubstr("\"ports\": [\n    {\"port\": 8000"));
  EXPECT_THAT(nowhere.out, ContainsRegex("\"error\": \"cannot resolve host nowhere.invalid: "));
}

// A transfer that fails is reported with what it had moved, never as a bare failure.
TEST(CpaCProgram, AFailedTransferTellsWhatItMoved) {
  Script two;
  two.acks = 2;
  FakeServer compacta(demo::Protocol::kUdp, two);
  // 10K is 10000 bytes in 1000-byte datagrams, ten in all; with only two acknowledged, the third
  // goes out four times at 0.1 s each before the port fails.
  ProgramRun run = RunCpaC({"127.0.0.1", "--compacta-port", std::to_string(compacta.port()),
                            "--only", "compacta", "--product-port", "0", "--udp", "-n", "10K", "-l",
                            "1000", "-r", "1", "--timeout", "0.1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err,
              ContainsRegex("^cpa_c: 127.0.0.1 port [0-9]+ \\(Compacta, UDP\\): transfer of 10000 "
                            "bytes: no acknowledgment for datagram 3 of 10 within 0.1 s, sent 4 "
                            "times; it had moved 2000 bytes in 0\\.[4-9][0-9] s; 3 datagrams "
                            "were resent\n$"));
}

// A port that really is slower shows as such; two that are not, do not.
TEST(CpaCProgram, ADifferenceOnlyWhenThereIsOne) {
  Script slow;
  // A 2 ms pause before each chunk of at most 64 KiB keeps the plain port well below the kCompacta
  // port's rate.
  slow.pause = 2ms;  // per 64 KiB read: at most about 30 MB/s
  FakeServer compacta(demo::Protocol::kTcp, {});
  FakeServer plain(demo::Protocol::kTcp, slow);
  ProgramRun run =
      RunCpaC(ShortRun(compacta.port(), plain.port(), {"-i", "0", "-t", "0.6", "-r", "3"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, ContainsRegex("Compacta port ran at [0-9.]+x the plain port's rate \\(range "
                                     "[0-9.]+ to [0-9.]+: the two ports' rates do not overlap\\)"));
}

TEST(CpaCProgram, TellsWhatTheProductSays) {
  FakeServer compacta(demo::Protocol::kTcp, {});
  FakeServer plain(demo::Protocol::kTcp, {});
  qvt::test::ProductHost host;
  ASSERT_TRUE(host.Start());
  std::vector<std::string> args = ShortRun(compacta.port(), plain.port(), {"-i", "0", "-r", "1"});
  // Index 6 is the value after --product-port in ShortRun's arguments.
  args[6] = std::to_string(host.productPort());  // --product-port
  ProgramRun run = RunCpaC(args);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out,
              HasSubstr("\nProduct on 127.0.0.1 (port " + std::to_string(host.productPort()) +
                        "): Compacta, version 0, compatibility level 2, build 16, Linux; "
                        "Compacta is installed.\n"));
  args.push_back("--json");
  ProgramRun json = RunCpaC(args);
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr("\"product\": {\"port\": " + std::to_string(host.productPort()) +
                                  ", \"answered\": true, \"rc\": 0, \"version\": {\"version\": 0, "
                                  "\"compatibility\": 2, \"build\": 16}, \"compacta\": true, "
                                  "\"cloaker\": false, \"os\": \"Linux\", \"problem\": null}"));
  // The product host is stopped before the second part, which points the product port at a socket
  // that refuses.
  host.Stop();

  // Without the product: said, and the comparison runs all the same.
  int refusing = BindTo(SOCK_STREAM);
  // Drops the --json added above, so this run produces the text output.
  args.pop_back();
  args[6] = std::to_string(BoundPort(refusing));
  ProgramRun without = RunCpaC(args);
  EXPECT_EQ(without.status, 0) << without.err;
  EXPECT_THAT(without.out, HasSubstr("): no answer (connection refused); the comparison runs "
                                     "without the product, so expect no difference.\n"));
  EXPECT_THAT(without.out, HasSubstr("Rate, median"));
  args.push_back("--json");
  ProgramRun without_json = RunCpaC(args);
  EXPECT_THAT(without_json.out,
              HasSubstr("\"answered\": false, \"rc\": null, \"version\": null, \"compacta\": null, "
                        "\"cloaker\": null, \"os\": null, \"problem\": \"connection refused\"}"));
  close(refusing);
}

// ---- Against the real demo server --------------------------------------------------

// cpa_s on two free ports, with a product directory and a shared block of its own;
// ready once both ports answer a compat check.
class RealServer {
 public:
  // The name combines the process id with a per-process counter, so servers in one test binary, or
  // in test binaries run at the same time, do not share their named shared block.
  explicit RealServer(demo::Protocol protocol)
      : name_("qvt-client-test-" + std::to_string(getpid()) + "-" + std::to_string(++count_)),
        a_(qvt::test::FreePort()),
        b_(qvt::test::FreePort()) {
    // The server's directory gets a logs subdirectory, and its configuration file points the
    // product path at this temporary directory.
    mkdir((dir_ / "logs").c_str(), 0700);
    qvt::test::WriteFile(dir_ / "qvt.ini", "[NET]\nPath=" + dir_.path() + "\nMINBUILD=16\n");
    // Its line per exchange goes nowhere: a pipe nobody reads would fill and stop it.
    child_ = std::make_unique<qvt::test::Child>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/null", CPA_S_PATH,
                                 std::to_string(a_), std::to_string(b_),
                                 protocol == demo::Protocol::kTcp ? "TCP" : "UDP", "8192", "32768"},
        std::vector<std::string>{"QVT_INI=" + (dir_ / "qvt.ini"), "QVT_CV_NAME=" + name_,
                                 "XDG_STATE_HOME=" + (dir_ / "state")});
    // ready_ stays true only if each port in turn answers a compat check within
    // qvt::test::Eventually's limit; && skips the second port once the first has failed.
    for (int port : {a_, b_}) {
      ready_ = ready_ && qvt::test::Eventually([&] {
                 std::string error;
                 return demo::CheckCompat(LoopbackTarget(protocol, port, 200ms), &error) ==
                        demo::Compat::kOk;
               });
    }
  }
  // The server process is ended first, then the shared-block files for this server's name and for
  // "cpa_s" are removed.
  ~RealServer() {
    child_.reset();
    unlink(qvt::SharedPath(name_).c_str());
    unlink(qvt::SharedPath("cpa_s").c_str());
  }
  bool ready() const { return ready_; }
  int a() const { return a_; }
  int b() const { return b_; }

 private:
  // Shared by every RealServer in the process; the prefix increment gives each instance its own
  // number.
  static inline int count_ = 0;
  qvt::test::TempDir dir_;
  std::string name_;
  int a_, b_;
  // Defaults to true so the && chain in the constructor can only clear it.
  bool ready_ = true;
  std::unique_ptr<qvt::test::Child> child_;
};

// With nothing compressing, the two ports of one server do not differ.
TEST(CpaCRealServer, NoDifferenceWithNothingCompressing) {
  RealServer server(demo::Protocol::kTcp);
  ASSERT_TRUE(server.ready());
  // Both ports belong to the same server with nothing compressing in between, so their rates are
  // expected to overlap.
  ProgramRun run = RunCpaC(ShortRun(server.a(), server.b(), {"-t", "1.5", "-r", "3"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("No difference measured: the two ports' rates overlap"))
      << run.out;
}

// The server answers from the address a datagram came to, so that a client that sent
// to another address of the host takes the answer; and a client sending from an
// address of its own is answered there.
TEST(CpaCRealServer, UdpFromAndToOtherAddresses) {
  RealServer server(demo::Protocol::kUdp);
  ASSERT_TRUE(server.ready());
  for (const std::vector<std::string>& where :
       {std::vector<std::string>{"127.0.0.2"},
        std::vector<std::string>{"127.0.0.1", "-B", "127.0.0.3"}}) {
    // The first case sends to another loopback address; the second binds the client to one of its
    // own with -B.
    SCOPED_TRACE(where.size() == 1 ? "to 127.0.0.2" : "from 127.0.0.3");
    std::vector<std::string> args =
        ShortRun(server.a(), server.b(), {"--udp", "-i", "0"}, where[0]);
    // For the first case where has a single element, so nothing is added; for the second, -B and
    // its address go after the ShortRun options.
    args.insert(args.end(), where.begin() + 1, where.end());
    ProgramRun run = RunCpaC(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.out, HasSubstr("Rounds              2 of 2                   2 of 2\n"));
    EXPECT_THAT(run.out, HasSubstr("(stop-and-wait): these rates are bound by the round trip, "
                                   "not by the bandwidth.\n"));
  }
}

// A UDP port inside another client's transfer says so, and when it serves again.
TEST(CpaCRealServer, ABusyPortSaysSo) {
  RealServer server(demo::Protocol::kUdp);
  ASSERT_TRUE(server.ready());
  // Another client announces 100 MB, sends one datagram and is acknowledged.
  int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = Loopback();
  to.sin_port = htons(static_cast<std::uint16_t>(server.a()));
  // connect fixes the peer for this UDP socket, so plain send and poll can be used below.
  ASSERT_EQ(connect(other, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  std::uint8_t word[4];
  // The announced size is far more than is ever sent, so the server stays inside this transfer for
  // the rest of the test.
  qvt::StoreBig32(word, 100000000);
  ASSERT_EQ(send(other, word, 4, 0), 4);
  const std::vector<char> data(1000, 'x');
  ASSERT_EQ(send(other, data.data(), data.size(), 0), 1000);
  pollfd p{other, POLLIN, 0};
  // Waiting up to 2 s for the acknowledgment makes sure the server has opened the transfer before
  // the client runs.
  ASSERT_EQ(poll(&p, 1, 2000), 1);

  std::vector<std::string> args = ShortRun(server.a(), server.b(), {"--udp", "--only", "compacta"});
  ProgramRun run = RunCpaC(args);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "cpa_c: 127.0.0.1 port " + std::to_string(server.a()) +
                         " (Compacta, UDP) is busy with another client's transfer (it "
                         "acknowledged the compat packet as data); it serves again when that "
                         "transfer ends, within about 30 s if that client has stopped: try again "
                         "in a few seconds\n");
  // The socket is closed only after the client has run, so the port stays busy the whole time.
  close(other);
}

}  // namespace
