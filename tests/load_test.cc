// qvttask under load: requests over TCP, datagram messages and control commands from
// several threads and processes at once, for QVT_LOAD_SECONDS seconds (2 unless set).
// Every request is answered throughout and qvttask stops cleanly. In the thread
// sanitizer's build a race ends the process that has it (exit status 66), so the same
// test there says that qvttask, and qvtctrl beside it, ran without one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rpc/handlers.h"
#include "rpc/rpc.h"
#include "rpc/wire.h"
#include "tests/product_host.h"
#include "tests/rpc_peers.h"
#include "tests/test_util.h"

namespace {

using qvt::test::Child;
using qvt::test::ProductHost;

std::chrono::seconds LoadTime() {
  const char* text = std::getenv("QVT_LOAD_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 2);
}

// One kind of traffic, repeated until the time is up; counts what did not work.
class Load {
 public:
  explicit Load(std::chrono::seconds time) : until_(std::chrono::steady_clock::now() + time) {}
  ~Load() { Join(); }

  template <class Step>
  void Run(const char* name, Step step) {
    threads_.emplace_back([this, name, step]() mutable {
      while (std::chrono::steady_clock::now() < until_) {
        if (!step() && failures_++ < 10) {
          std::lock_guard lock(lock_);
          failed_ += std::string(failed_.empty() ? "" : ", ") + name;
        }
        ++steps_;
      }
    });
  }
  void Join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  int steps() const { return steps_; }
  int failures() const { return failures_; }
  // The first few that failed.
  std::string failed() const {
    std::lock_guard lock(lock_);
    return failed_;
  }

 private:
  const std::chrono::steady_clock::time_point until_;
  std::vector<std::thread> threads_;
  std::atomic<int> steps_{0};
  std::atomic<int> failures_{0};
  mutable std::mutex lock_;
  std::string failed_;  // guarded by lock_
};

std::uint32_t Target() { return qvt::test::Loopback(ProductHost::kOtherHost); }

bool HostInfo() {
  RpcHeader request = qvt::rpc::RequestHeader('H', 1, 16);
  std::uint8_t zero[16] = {};
  RpcHeader response;
  void* answer = nullptr;
  const int rc = QVT_RPC(Target(), &request, zero, &response, &answer);
  std::free(answer);
  return rc == 0;
}

bool ClearCache() { return QVT_SendClearCache(Target(), 0, 0x0A000001, 0, 1) == 0; }

// A clear-cache message: the resident task clears its cache on its own behalf.
bool ClearCacheMessage() {
  std::uint8_t message[qvt::rpc::kDatagramMessageSize] = {};
  RpcHeader header = qvt::rpc::RequestHeader('J', 1, qvt::rpc::kDatagramRecordSize);
  std::memcpy(header.Eye, "URPC", 4);
  header.Flags = 2;
  qvt::rpc::ClearCacheMessage record{};
  record.Hosts[0] = 0x0A000002;
  record.HostCache = 1;
  std::memcpy(message, &header, sizeof header);
  std::memcpy(message + sizeof header, &record, sizeof record);
  const bool sent = QVT_UDP_RPC(Target(), message) == 0;
  // Datagrams cost the sender nearly nothing; a flood of them would only be dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return sent;
}

// qvtctrl commands that change the shared block, reach the kernel component and
// reload the policy, in turn.
bool Control(int* turn) {
  static const std::vector<std::vector<std::string>> kCommands = {
      {"STATUS"},          {"TRACELEVEL", "2"},
      {"DUMPLEVEL", "2"},  {"REINIT"},
      {"TRACELEVEL", "1"}, {"DUMPLEVEL", "1"},
      {"MESSAGES"},        {"EVENTS"},
      {"DUMP", "7"},       {"HOSTINFO", ProductHost::kOtherHost},
  };
  std::vector<std::string> argv = {QVTCTRL_PATH};
  const std::vector<std::string>& command = kCommands[(*turn)++ % kCommands.size()];
  argv.insert(argv.end(), command.begin(), command.end());
  Child qvtctrl(argv);
  while (!qvtctrl.ReadLine(30000).empty()) {
  }
  return qvtctrl.Wait(30000) == 0;
}

// An administrator's requests, in turn: control requests that qvttask's own workers
// carry out (levels written while other workers trace, a reread of the settings, a
// policy reload), and a reset or a report of the statistics.
bool Administer(const qvt::test::SystemUser& user, int* turn) {
  static const std::vector<std::pair<const char*, const char*>> kCommands = {
      {"TRACELEVEL", "3"}, {"DUMPLEVEL", "3"}, {"REINIT", ""}, {"TRACELEVEL", "2"},
      {"DUMPLEVEL", "1"},  {"REPORT", ""},     {"RESET", ""},  {"STATUS", ""},
  };
  const auto& [command, argument] = kCommands[(*turn)++ % kCommands.size()];
  qvt::rpc::ControlRecord record{};
  std::strcpy(record.Command, command);
  std::strcpy(record.Argument1, argument);
  RpcHeader request = qvt::rpc::RequestHeader('B', 1, sizeof record);
  qvt::rpc::SetCredentials(&request, user.name().c_str(), user.password().c_str());
  RpcHeader response;
  void* answer = nullptr;
  const int rc = QVT_RPC(Target(), &request, &record, &response, &answer);
  std::free(answer);
  if (rc != 0) return false;
  // And a request the kernel component answers from the counters being reset.
  const bool reset = *turn % 2 == 0;
  request = qvt::rpc::RequestHeader(reset ? 'E' : 'N', reset ? 0 : 1, reset ? 0 : 16);
  qvt::rpc::SetCredentials(&request, user.name().c_str(), user.password().c_str());
  std::uint8_t zero[16] = {};
  const int counters = QVT_RPC(Target(), &request, reset ? nullptr : zero, &response, &answer);
  std::free(answer);
  return counters == 0;
}

TEST(LoadTest, QvttaskServesRequestsMessagesAndControlAtOnce) {
  // Where a system user can be made (as root), an administrator of the test's own
  // takes part too.
  qvt::test::SystemUser user("qvtload");
  ProductHost host(user.made() ? "AdminUserID=" + user.name() : "");
  qvt::test::WriteFile(host / "config/policy.cfg", "0 8000 6 1 0 0 0\n0 8001 6 1 0 0 0\n");
  ASSERT_TRUE(host.StartAsOtherHost());
  {
    Load load(LoadTime());
    for (int i = 0; i < 2; ++i) load.Run("HOSTINFO request", HostInfo);
    load.Run("clear-cache request", ClearCache);
    load.Run("clear-cache message", ClearCacheMessage);
    load.Run("qvtctrl", [turn = 0]() mutable { return Control(&turn); });
    if (user.made()) {
      load.Run("administrator", [&user, turn = 0]() mutable { return Administer(user, &turn); });
    }
    load.Join();
    EXPECT_EQ(load.failures(), 0) << load.failed();
    EXPECT_GT(load.steps(), 20);
    RecordProperty("steps", load.steps());
  }
  // Still serving after the load, and ending cleanly.
  EXPECT_TRUE(HostInfo());
  EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
