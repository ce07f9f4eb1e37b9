// The demo wire protocol from the client's side: a demo server of the fuzzer's own on
// loopback answers cpa_c's compat checks and transfers, over TCP and UDP, with
// arbitrary bytes, which the client must take as a reply or refuse with a message.
// (The engine reads its request words and datagrams inside its receive loop, with no
// parser of its own to call; the client's reading of replies has none either, so both
// are driven through their sockets.) The first byte picks the exchange, the rest is
// what the server sends: over UDP, datagrams of up to 8 bytes, each led by its length.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/exchange.h"
#include "common/io.h"

namespace {

using namespace std::chrono_literals;

// Serves one exchange: takes what the client sends for a moment, then sends answer.
void ServeTcp(int listener, const std::vector<std::uint8_t>& answer) {
  qvt::UniqueFd c(accept(listener, nullptr, nullptr));
  if (!c) return;
  char sink[4096];
  while (qvt::WaitReadable(c.get(), qvt::DeadlineIn(20ms)) == qvt::IoResult::kDone &&
         recv(c.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  qvt::SendAll(c.get(), answer.data(), answer.size(), qvt::DeadlineIn(100ms));
}

void ServeUdp(int socket, const std::vector<std::uint8_t>& answer) {
  sockaddr_in from{};
  socklen_t length = sizeof from;
  char sink[65536];
  std::size_t at = 0;
  while (at < answer.size() &&
         qvt::WaitReadable(socket, qvt::DeadlineIn(100ms)) == qvt::IoResult::kDone) {
    if (recvfrom(socket, sink, sizeof sink, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                 &length) < 0) {
      continue;
    }
    const std::size_t n = std::min<std::size_t>(answer[at] % 9, answer.size() - at - 1);
    sendto(socket, answer.data() + at + 1, n, 0, reinterpret_cast<sockaddr*>(&from), length);
    at += 1 + n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 4;
  const bool udp = mode >= 2;
  const std::vector<std::uint8_t> answer(data + 1, data + size);
  qvt::UniqueFd server(socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(0x7F000001);
  socklen_t length = sizeof addr;
  if (bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (!udp && listen(server.get(), 1) != 0) ||
      getsockname(server.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return 0;
  }
  std::thread peer(udp ? ServeUdp : ServeTcp, server.get(), answer);
  demo::Target target;
  target.host = "127.0.0.1";
  target.address = addr.sin_addr;
  target.port = ntohs(addr.sin_port);
  target.protocol = udp ? demo::Protocol::kUdp : demo::Protocol::kTcp;
  target.timeout = 150ms;
  std::string error;
  if (mode % 2 == 0) {
    std::int32_t reply = 0;
    if (demo::ExchangeCompat(target, demo::kClientVersion, &reply, &error) != error.empty()) {
      std::abort();
    }
  } else {
    const std::vector<char> block(64, 'x');
    demo::TransferResult result;
    if (demo::Transfer(target, 100, block, &result, &error) != error.empty()) std::abort();
    if (result.moved < 0 || result.moved > 100) std::abort();
  }
  peer.join();
  return 0;
}
