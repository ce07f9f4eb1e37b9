// The engine's name resolver, with lookups of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/resolver.h"
#include "tests/engine_gate.h"
#include "tests/test_util.h"

namespace {

using namespace std::chrono_literals;
using qvt::test::Eventually;
using qvt::test::Gate;

// Builds 127.0.0.last in network order: for last 101 the host value is 0x7F000065, which htonl
// converts.
sockaddr_in Address(std::uint8_t last) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(0x7F000000u | last);
  return addr;
}

// Converts back to host order and keeps the low byte, so Last(Address(n)) gives n again for every
// n from 0 to 255.
std::uint8_t Last(const sockaddr_in& addr) { return ntohl(addr.sin_addr.s_addr) & 0xFF; }

// "host-N" for 127.0.0.N, none for an even N; it waits at the gate for N of 100 and up.
DemoResolver::LookupFn Lookup(std::shared_ptr<Gate> gate,
                              std::shared_ptr<std::atomic<int>> done = nullptr) {
  // The done count is raised only after the gate, so a lookup held at the gate is not counted
  // until it is let through.
  return [gate, done](const sockaddr_in& peer, char* host, std::size_t size) {
    if (Last(peer) >= 100) gate->Pass();
    if (done) ++*done;
    if (Last(peer) % 2 == 0) return false;
    std::snprintf(host, size, "host-%d", Last(peer));
    return true;
  };
}

int Threads() { return qvt::test::ThreadCount(); }

// No address here reaches 100, so no lookup stops at the gate. Address 2 is even, so the lookup
// reports no name and Wait gives nullopt.
TEST(EngineResolver, AnswersEveryLookup) {
  auto gate = std::make_shared<Gate>();
  DemoResolver resolver(Lookup(gate));
  struct Case {
    std::uint8_t last;
    std::optional<std::string> name;
  };
  const Case cases[] = {{1, "host-1"}, {2, std::nullopt}, {3, "host-3"}, {7, "host-7"}};
  std::vector<std::shared_ptr<DemoNameLookup>> lookups;
  for (const Case& c : cases) lookups.push_back(resolver.Resolve(Address(c.last)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_NE(lookups[i], nullptr);
    EXPECT_EQ(lookups[i]->Wait(5s), cases[i].name) << i;
  }
}

// Address 101 is odd and at least 100, so its lookup waits at the gate. The 20 ms Wait therefore
// ends empty, the name arrives only after Open, and a later Wait of 0 ms returns the stored name.
TEST(EngineResolver, AWaitEndsInItsTimeAndALateNameStillReachesTheCallback) {
  auto gate = std::make_shared<Gate>();
  DemoResolver resolver(Lookup(gate));
  std::mutex lock;
  std::string late;
  auto lookup = resolver.Resolve(Address(101), [&](const std::string& name) {
    std::lock_guard guard(lock);
    late = name;
  });
  ASSERT_NE(lookup, nullptr);
  EXPECT_EQ(lookup->Wait(20ms), std::nullopt);
  gate->Open();
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard guard(lock);
    return late == "host-101";
  }));
  EXPECT_EQ(lookup->Wait(0ms), "host-101");
}

TEST(EngineResolver, ACancelEndsTheWaitAndSparesTheLookup) {
  auto gate = std::make_shared<Gate>();
  auto done = std::make_shared<std::atomic<int>>(0);
  DemoResolver resolver(Lookup(gate, done));
  auto first = resolver.Resolve(Address(101));
  // With the lookup for 101 held in the worker, addresses 3 and 5 stay queued, so the Cancel
  // reaches 3 before it runs. A done count of 2 shows it never ran.
  ASSERT_TRUE(gate->AwaitEntered(1));
  std::atomic<bool> called{false};
  auto cancelled = resolver.Resolve(Address(3), [&](const std::string&) { called = true; });
  auto after = resolver.Resolve(Address(5));
  cancelled->Cancel();
  EXPECT_EQ(cancelled->Wait(10s), std::nullopt);  // at once
  gate->Open();
  EXPECT_EQ(after->Wait(5s), "host-5");
  EXPECT_EQ(*done, 2);  // the first and the one after
  EXPECT_FALSE(called);
}

// The held lookup for 101 keeps every queued lookup waiting, so exactly kQueueLimit of them fill
// the queue and one more is refused with nullptr.
TEST(EngineResolver, TheQueueIsBoundedAndGivenUpWaitsMakeRoom) {
  auto gate = std::make_shared<Gate>();
  DemoResolver resolver(Lookup(gate));
  auto busy = resolver.Resolve(Address(101));
  ASSERT_TRUE(gate->AwaitEntered(1));
  std::vector<std::shared_ptr<DemoNameLookup>> queued;
  for (std::size_t i = 0; i < DemoResolver::kQueueLimit; ++i) {
    queued.push_back(resolver.Resolve(Address(1)));
    ASSERT_NE(queued.back(), nullptr) << i;
  }
  EXPECT_EQ(resolver.Resolve(Address(1)), nullptr);
  queued.front()->Cancel();
  EXPECT_NE(resolver.Resolve(Address(1)), nullptr);
  // Releases the held lookup, which would otherwise wait at the gate for up to 10 s.
  gate->Open();
}

TEST(EngineResolver, ClosingEndsQueuedWaitsAndJoinsTheWorker) {
  auto gate = std::make_shared<Gate>();
  const int threads = Threads();
  std::optional<DemoResolver> resolver(std::in_place, Lookup(gate));
  auto busy = resolver->Resolve(Address(101));
  ASSERT_TRUE(gate->AwaitEntered(1));
  auto queued = resolver->Resolve(Address(1));
  // Destroying the resolver waits for the lookup held at the gate, so it runs on its own thread
  // while this thread opens the gate.
  std::thread closer([&] { resolver.reset(); });
  EXPECT_EQ(queued->Wait(10s), std::nullopt);  // dropped, not left waiting
  gate->Open();
  closer.join();
  EXPECT_EQ(busy->Wait(0ms), "host-101");  // the lookup under way finished
  // An unchanged thread count shows the resolver's worker was joined.
  EXPECT_EQ(Threads(), threads);
}

}  // namespace
