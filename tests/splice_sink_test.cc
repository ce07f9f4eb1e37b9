// Moving a connection's bytes to /dev/null through a pipe: what comes, how a take ends.
#include "engine/splice_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "common/io.h"

namespace {

using namespace std::chrono_literals;

// Both ends of a loopback TCP connection; the receiving one does not block.
struct Connection {
  Connection() {
    qvt::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener.get(), 1) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      return;
    }
    sender.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(sender.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    receiver.reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  }
  qvt::UniqueFd sender, receiver;
};

TEST(SpliceSink, TakesWhatComesAndSaysHowATakeEnded) {
  struct Case {
    const char* name;
    std::size_t capacity;  // the sink's block size
    std::size_t sent;      // by the peer, who then closes or not
    bool closes;
    std::size_t asked;
    std::chrono::milliseconds within;
    SpliceSink::Result result;
  };
  const Case cases[] = {
      {"all that was asked", 65536, 3000000, false, 3000000, 5000ms, SpliceSink::Result::kDone},
      {"in steps smaller than asked", 4096, 300000, false, 300000, 5000ms,
       SpliceSink::Result::kDone},
      {"only what was asked", 65536, 50000, false, 20000, 5000ms, SpliceSink::Result::kDone},
      {"the peer closed first", 65536, 5000, true, 10000, 5000ms, SpliceSink::Result::kClosed},
      {"the deadline came first", 65536, 3000, false, 10000, 100ms,
       SpliceSink::Result::kTimedOut},
  };
  for (const Case& c : cases) {
    Connection connection;
    ASSERT_TRUE(connection.receiver) << c.name;
    SpliceSink sink(c.capacity);
    ASSERT_TRUE(sink.ok()) << c.name;
    std::thread peer([&] {
      const std::vector<char> data(c.sent, 'p');
      EXPECT_EQ(qvt::SendAll(connection.sender.get(), data.data(), data.size()),
                qvt::IoResult::kDone);
      if (c.closes) connection.sender.reset();
    });
    std::size_t taken = 0;
    const auto result =
        sink.Take(connection.receiver.get(), c.asked, qvt::DeadlineIn(c.within), &taken);
    peer.join();
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(taken, std::min(c.sent, c.asked)) << c.name;
  }
}

// What is left after a take is the next take's: nothing is lost between them.
TEST(SpliceSink, ConsecutiveTakesAddUpToWhatWasSent) {
  Connection connection;
  ASSERT_TRUE(connection.receiver);
  SpliceSink sink(8192);
  ASSERT_TRUE(sink.ok());
  const std::vector<char> data(1000003, 'q');
  std::thread peer([&] {
    qvt::SendAll(connection.sender.get(), data.data(), data.size());
    connection.sender.reset();
  });
  std::size_t total = 0, taken = 0;
  SpliceSink::Result result;
  while ((result = sink.Take(connection.receiver.get(), 7777, qvt::DeadlineIn(5000ms), &taken)) ==
         SpliceSink::Result::kDone) {
    total += taken;
  }
  total += taken;
  peer.join();
  EXPECT_EQ(result, SpliceSink::Result::kClosed);
  EXPECT_EQ(total, data.size());
}

// A descriptor that splice() does not take from is reported as such, not as a
// failure, so that its reader can copy instead.
TEST(SpliceSink, ADescriptorSpliceRefusesIsSaidSo) {
  qvt::UniqueFd counter(eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_TRUE(counter);
  SpliceSink sink(65536);
  ASSERT_TRUE(sink.ok());
  std::size_t taken = 1;
  EXPECT_EQ(sink.Take(counter.get(), 8, qvt::DeadlineIn(1000ms), &taken),
            SpliceSink::Result::kRefused);
  EXPECT_EQ(taken, 0u);
}

}  // namespace
