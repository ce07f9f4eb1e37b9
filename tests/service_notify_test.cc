/*
 * Checks that NotifyServiceManager sends its message to the datagram socket named by
 * NOTIFY_SOCKET, whether that is a path or an abstract name. It must also succeed quietly when the
 * variable is empty and fail with a reason for addresses it cannot reach. Manager binds the
 * receiving socket; each test points NOTIFY_SOCKET at it through ScopedEnv, calls the function and
 * reads what arrived. The last test starts qvttask under such a socket and expects READY=1 only
 * from a start that serves.
 */
#include "common/service_notify.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "common/io.h"
#include "tests/product_host.h"
#include "tests/test_util.h"

namespace {

using qvt::test::ScopedEnv;
using qvt::test::TempDir;

// A datagram socket standing for the service manager, at a path or an abstract name;
// name() is its address as NOTIFY_SOCKET gives it.
class Manager {
 public:
  explicit Manager(bool abstract) : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    // A leading @ is how NOTIFY_SOCKET writes an abstract name. The @ is copied with the rest and
    // then overwritten by the NUL that marks the abstract namespace in sun_path.
    name_ = abstract ? "@qvt-notify-test-" + std::to_string(getpid()) : dir_ / "notify";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    if (abstract) address.sun_path[0] = '\0';
    // The length covers the name without a terminating NUL. For an abstract name every byte
    // counts, so a sender reaches this socket only with the same length.
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    bound_ = bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), size) == 0;
  }
  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }
  // The next message, or "" when none came within timeoutMs.
  std::string Receive(int timeoutMs) {
    pollfd p{fd_.get(), POLLIN, 0};
    // Anything but exactly one ready descriptor, whether a timeout or a poll error, yields an
    // empty result.
    if (poll(&p, 1, timeoutMs) != 1) return "";
    char text[256];
    const ssize_t n = recv(fd_.get(), text, sizeof text, 0);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "";
  }

 private:
  TempDir dir_;
  qvt::UniqueFd fd_;
  std::string name_;
  bool bound_ = false;
};

TEST(ServiceNotify, ReachesPathAndAbstractSockets) {
  for (bool abstract : {false, true}) {
    Manager manager(abstract);
    ASSERT_TRUE(manager.bound()) << manager.name();
    ScopedEnv notify("NOTIFY_SOCKET", manager.name());
    std::string error;
    EXPECT_TRUE(qvt::NotifyServiceManager("READY=1", &error)) << error;
    EXPECT_EQ(manager.Receive(5000), "READY=1") << manager.name();
  }
}

TEST(ServiceNotify, NothingIsSentWhenNobodyAsked) {
  ScopedEnv notify("NOTIFY_SOCKET", "");
  std::string error;
  EXPECT_TRUE(qvt::NotifyServiceManager("READY=1", &error));
  EXPECT_EQ(error, "");
}

TEST(ServiceNotify, AddressesThatCannotBeReachedAreReported) {
  struct Case {
    std::string address;
    const char* reason;
  };
  // The second address is sun_path's size plus the leading slash, one byte more than fits, so it
  // is refused as a socket address before any send.
  const Case cases[] = {
      {"relative/notify", "NOTIFY_SOCKET is no socket address"},
      {"/" + std::string(sizeof(sockaddr_un::sun_path), 'n'), "NOTIFY_SOCKET is no socket address"},
      {"/nonexistent-qvt-directory/notify", "cannot notify /nonexistent-qvt-directory/notify"},
  };
  for (const Case& c : cases) {
    ScopedEnv notify("NOTIFY_SOCKET", c.address);
    std::string error;
    EXPECT_FALSE(qvt::NotifyServiceManager("READY=1", &error)) << c.address;
    // rfind at position 0 checks only that the error starts with the reason.
    EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
  }
}

// qvttask, started as a service manager starts it, says it is ready once it serves,
// and never when it cannot serve.
TEST(ServiceNotify, QvttaskIsReadyOnlyOnceItServes) {
  Manager manager(false);
  ASSERT_TRUE(manager.bound());
  ScopedEnv notify("NOTIFY_SOCKET", manager.name());
  {
    qvt::test::ProductHost host;
    ASSERT_TRUE(host.Start());
    // READY=1 must arrive within 5000 ms of a successful start.
    EXPECT_EQ(manager.Receive(5000), "READY=1");
    EXPECT_EQ(host.Stop(), 0);
  }
  qvt::test::ProductHost busy;
  // Another program holds the product port.
  const qvt::UniqueFd holder(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // A listening TCP socket on loopback at busy's product port keeps qvttask from serving, so its
  // start fails and Stop reports exit status 1.
  address.sin_port = htons(busy.productPort());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder.get(), 1), 0);
  EXPECT_FALSE(busy.Start());
  EXPECT_EQ(busy.Stop(), 1);
  // It has ended: whatever it sent is waiting already.
  EXPECT_EQ(manager.Receive(0), "");
}

}  // namespace
