// The kernel component served by a real qvttask started by the test.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/cv.h"
#include "common/io.h"
#include "common/shm.h"
#include "diag/eventlog.h"
#include "diag/trace.h"
#include "kernel/component.h"
#include "kernel/server.h"
#include "product/kernel_log.h"
#include "product/kernel_protocol.h"
#include "product/syscall.h"
#include "rpc/service.h"
#include "rpc/wire.h"
#include "tests/planted.h"
#include "tests/product_host.h"
#include "tests/rpc_peers.h"
#include "tests/test_util.h"

namespace {

using namespace std::chrono_literals;
using qvt::test::Child;
using qvt::test::DrainKernelTrace;
using qvt::test::HasLine;
using qvt::test::ReadFile;
using qvt::test::ScopedEnv;
using qvt::test::TempDir;
using qvt::test::WriteFile;
namespace k = qvt::kernel;

std::string Frame(std::uint32_t code, std::uint32_t length, const std::string& body) {
  std::string frame(12, '\0');
  std::memcpy(frame.data(), "QVTK", 4);
  qvt::StoreLittle32(reinterpret_cast<std::uint8_t*>(frame.data()) + 4, code);
  qvt::StoreLittle32(reinterpret_cast<std::uint8_t*>(frame.data()) + 8, length);
  return frame + body;
}

class KernelTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> options = {}) { ASSERT_TRUE(host_.Start(options)); }
  void Stop() { EXPECT_EQ(host_.Stop(), 0); }
  COMMONVECTOR& cv() { return host_.cv(); }
  std::string Socket() { return host_.Socket(); }

  std::string Raw(const std::string& bytes) { return qvt::test::UnixExchange(Socket(), bytes); }
  // A connection of the test's own to the component.
  qvt::UniqueFd Connected() {
    qvt::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, Socket().c_str());
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  qvt::test::ProductHost host_;
};

RpcHeader Request(char type, std::uint32_t count, std::uint32_t recSize) {
  RpcHeader h{};
  std::memcpy(h.Eye, "TRPC", 4);
  h.Kind = 'Q';
  h.Type = static_cast<std::uint8_t>(type);
  h.Count = count;
  h.RecSize = recSize;
  return h;
}

// An RPC request to the component (1234) with the response as prepared and room for
// its payload; the kernel result is 100 unless the response says otherwise.
void KernelRpc(const RpcHeader& request, const void* payload, RpcHeader* response,
               std::span<std::uint8_t> room = {}) {
  const std::size_t length = std::size_t{request.Count} * request.RecSize;
  qvt::rpc::KernelRequest(request, {static_cast<const std::uint8_t*>(payload), length}, response,
                          room);
}

TEST_F(KernelTest, StatusHostInformationAndSocketMode) {
  Start({"--international"});
  struct stat st;
  ASSERT_EQ(stat(Socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::uint32_t status = 0;
  EXPECT_EQ(QVT_SysCall(k::kStatus, &status), QVT_SYS_OK);
  EXPECT_EQ(status, 2u);
  QVT_HOSTINFO info{};
  EXPECT_EQ(QVT_SysCall(k::kHostInfo, &info), QVT_SYS_OK);
  EXPECT_EQ(info.Version, 0x0210);
  EXPECT_EQ(info.OSInfo >> 10, kOsFamilyLinux);
  EXPECT_EQ(info.Flags, 1u);
  cv().Flags = 0;
  EXPECT_EQ(QVT_GetHostInfo(), QVT_SYS_OK);
  EXPECT_EQ(cv().Flags & kFlagInternational, kFlagInternational);
}

TEST_F(KernelTest, RulesAreReplacedAndDumped) {
  Start();
  std::uint8_t rules[2][28] = {};
  qvt::StoreLittle32(rules[0], 0x0A010203);
  qvt::StoreLittle16(rules[0] + 4, 8000);
  qvt::StoreLittle16(rules[0] + 8, 6);
  qvt::StoreLittle32(rules[0] + 12, 1);
  qvt::StoreLittle16(rules[0] + 20, 0x0100);
  qvt::StoreLittle16(rules[1] + 8, 255);
  RpcHeader request = Request('S', 2, 28);
  RpcHeader response = Request('S', 0, 0);
  response.RC = -2;
  KernelRpc(request, rules, &response);
  EXPECT_EQ(response.RC, 0);
  EXPECT_EQ(response.Count, 0u);
  EXPECT_EQ(QVT_SysCallValue(k::kDumpTable, 7), QVT_SYS_OK);
  std::vector<std::string> trace = DrainKernelTrace();
  EXPECT_TRUE(HasLine(trace, "QVTSys:0[] Set 2 new rules\r\n"));
  EXPECT_TRUE(HasLine(trace, "Dump of table 7 (Policy Table): 2 records"));
  EXPECT_TRUE(
      HasLine(trace, "1: 10.1.2.3:8000 (6) dir 1 Marlin[CAPABLE] Compress[Norm/Mandatory]"));
  EXPECT_TRUE(HasLine(trace, "2: 0.0.0.0:0 (255) dir 0 Marlin[NOT_CAPABLE]"));
  QVT_KRECORD message;
  ASSERT_EQ(QVT_SysCall(k::kNextMessage, &message), QVT_SYS_OK);
  EXPECT_EQ(message.Type, static_cast<std::uint32_t>(QVT_LOG_INFO));
  EXPECT_STREQ(message.Text, "QVT_I_9999 The kernel component took 2 policy rules.\n");
}

TEST_F(KernelTest, RequestsThatFindNothingOrAreUnknown) {
  Start();
  struct Case {
    char type;
    std::int16_t rc;
  };
  const Case cases[] = {{'R', 0}, {'T', 0}, {'A', 0}, {'D', 0}, {'C', 0}, {'c', 0}, {'Z', -5}};
  for (const Case& c : cases) {
    std::uint32_t limit = 10;
    RpcHeader request = Request(c.type, 1, 4);
    RpcHeader response = Request(c.type, 10, 120);
    std::vector<std::uint8_t> room(1200, 0xEE);
    KernelRpc(request, &limit, &response, room);
    EXPECT_EQ(response.RC, c.rc) << c.type;
    EXPECT_EQ(response.Count, 0u) << c.type;
  }
  EXPECT_EQ(cv().NumCacheClearReq, 1u);
}

TEST_F(KernelTest, ReportAndRuntimeReset) {
  Start();
  cv().TotalCH = 5;
  cv().TotalCH_Gig = 1;
  cv().CompactaSessions = 9;
  std::uint32_t report[k::kReportWords];
  ASSERT_EQ(QVT_SysCall(k::kReport, report), QVT_SYS_OK);
  EXPECT_EQ(report[0], 0u);
  EXPECT_EQ(report[1], 5u);
  EXPECT_EQ(report[2], 1u);
  EXPECT_EQ(report[26], 9u);
  EXPECT_EQ(report[27], 0u);

  RpcHeader request = Request('E', 0, 0);
  RpcHeader response = Request('E', 0, 0);
  KernelRpc(request, nullptr, &response);
  ASSERT_EQ(response.RC, 0);
  ASSERT_EQ(QVT_SysCall(k::kReport, report), QVT_SYS_OK);
  EXPECT_NE(report[0], 0u);
  EXPECT_EQ(report[1], 0u);
  EXPECT_EQ(report[26], 0u);
  EXPECT_EQ(cv().LastResetTime, report[0]);
}

TEST_F(KernelTest, TargetsAndLevels) {
  Start();
  char name[] = "notepad";
  EXPECT_EQ(QVT_SysCall(k::kTraceProgram, name), QVT_SYS_OK);
  EXPECT_EQ(QVT_SysCall(k::kHookProgram, name), QVT_SYS_OK);
  EXPECT_EQ(QVT_SysCallValue(k::kTracePid, 1234), QVT_SYS_OK);
  EXPECT_EQ(QVT_SysCallValue(k::kHookPid, 99), QVT_SYS_OK);
  cv().TraceLevel = 4;
  EXPECT_EQ(QVT_SysCall(k::kTraceLevel, &cv()), QVT_SYS_OK);
  cv().DumpLevel = 3;
  EXPECT_EQ(QVT_SysCall(k::kDumpLevel, &cv()), QVT_SYS_OK);
  cv().LocalIPAddress = 0x0A000007;
  EXPECT_EQ(QVT_SysCall(k::kLocalAddress, &cv()), QVT_SYS_OK);
  EXPECT_EQ(QVT_SysCall(k::kReinitialise, &cv()), QVT_SYS_OK);
  std::vector<std::string> trace = DrainKernelTrace();
  for (const char* line :
       {"Trace program set to notepad", "Hook program set to notepad", "Trace process set to 1234",
        "Hook process set to 99", "Trace level set to 4", "Dump level set to 3",
        "Local address changed to 10.0.0.7", "Reinitialised"}) {
    EXPECT_TRUE(HasLine(trace, line)) << line;
  }
  // Calls made the wrong way are refused before they go anywhere.
  EXPECT_EQ(QVT_SysCall(k::kDumpTable, nullptr), QVT_SYS_NOANSWER);
  EXPECT_EQ(QVT_SysCallValue(k::kStatus, 1), QVT_SYS_NOANSWER);
}

TEST_F(KernelTest, MalformedCallsAreRefusedAndServingGoesOn) {
  Start();
  struct Case {
    const char* name;
    std::string bytes;
    std::string answerPrefix;  // "" : the connection is closed without an answer
  };
  const std::string refused = std::string("QVTR\x65\0\0\0\0\0\0\0", 12);
  const Case cases[] = {
      {"unknown code", Frame(9999, 0, ""), refused},
      {"status with an argument", Frame(k::kStatus, 3, "abc"), refused},
      {"short common vector", Frame(k::kTraceLevel, 10, std::string(10, 'x')), refused},
      {"long name", Frame(k::kTraceProgram, 20, std::string(20, 'n')), refused},
      {"rpc too short", Frame(k::kRpc, 4, "abcd"), refused},
      {"rpc payload overflows",
       Frame(k::kRpc, 248,
             [] {
               RpcHeader h = Request('S', 0xFFFFFFFF, 0xFFFFFFFF);
               std::string s(reinterpret_cast<const char*>(&h), sizeof h);
               return s + s;
             }()),
       refused},
      {"garbage", std::string("GET / HTTP/1.0\r\n\r\n"), ""},
      {"huge length", Frame(k::kStatus, 0xFFFFFFF0, ""), ""},
      {"truncated frame", std::string("QVTK\xEF\x04"), ""},
      {"truncated body", Frame(k::kTracePid, 4, "ab"), ""},
  };
  for (const Case& c : cases) {
    std::string answer = Raw(c.bytes);
    EXPECT_EQ(answer.substr(0, c.answerPrefix.size()), c.answerPrefix) << c.name;
    if (c.answerPrefix.empty()) {
      EXPECT_EQ(answer, "") << c.name;
    }
    std::uint32_t status = 0;
    EXPECT_EQ(QVT_SysCall(k::kStatus, &status), QVT_SYS_OK) << c.name;
  }
  // A peer that says nothing is dropped; the next caller is answered.
  qvt::UniqueFd silent = Connected();
  std::uint32_t status = 0;
  EXPECT_EQ(QVT_SysCall(k::kStatus, &status), QVT_SYS_OK);
  QVT_KRECORD message;
  ASSERT_EQ(QVT_SysCall(k::kNextMessage, &message), QVT_SYS_OK);
  EXPECT_STREQ(message.Text,
               "QVT_W_9999 Kernel component refused call 9999 (0 bytes): unknown call\n");
}

// A call has a deadline for all of it, not for each receive: a caller that sends its
// frame a byte at a time, each in good time, is still dropped before it is answered.
TEST_F(KernelTest, TricklingCallerIsDroppedAtTheCallsDeadline) {
  Start();
  qvt::UniqueFd trickler = Connected();
  const std::string frame = Frame(k::kStatus, 0, "");
  bool dropped = false;
  for (char byte : frame) {
    if (qvt::SendAll(trickler.get(), &byte, 1, qvt::DeadlineIn(1s)) != qvt::IoResult::kDone) {
      dropped = true;
      break;
    }
    // The server's close ends the wait early.
    if (qvt::WaitReadable(trickler.get(), qvt::DeadlineIn(250ms)) == qvt::IoResult::kDone) {
      dropped = true;
      break;
    }
  }
  char answer[12];
  std::size_t got = 0;
  qvt::ReceiveAll(trickler.get(), answer, sizeof answer, qvt::DeadlineIn(5s), 0, &got);
  EXPECT_TRUE(dropped);
  EXPECT_EQ(got, 0u);
  std::uint32_t status = 0;
  EXPECT_EQ(QVT_SysCall(k::kStatus, &status), QVT_SYS_OK);
}

TEST_F(KernelTest, KernelTraceRecordsAreAlwaysWritten) {
  Start();
  for (std::uint32_t pid = 1; pid <= 4; ++pid) QVT_SysCallValue(k::kTracePid, pid);
  // "Kernel component active" and the four settings: five records, two per pass.
  cv().TraceRecords = 2;
  std::vector<std::size_t> sizes;
  for (int pass = 0; pass < 4; ++pass) {
    QVT_WriteKernelTrace();
    sizes.push_back(qvt::test::SplitLines(ReadFile(host_ / "logs/qvtk.log")).size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 4, 5, 5}));
  std::vector<std::string> lines = qvt::test::SplitLines(ReadFile(host_ / "logs/qvtk.log"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(QVTSys:0\[\d\d \d\d:\d\d:\d\d\] Kernel component active\r\n)")))
      << lines[0];
  EXPECT_NE(lines[4].find("] Trace process set to 4\r\n"), std::string::npos);
}

TEST_F(KernelTest, KernelMessagesReachTheSystemLog) {
  TempDir logDir;
  const std::string logPath = logDir / "log.sock";
  qvt::UniqueFd receiver(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, logPath.c_str());
  ASSERT_EQ(bind(receiver.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Start();
  qvt::SetSystemLogPath(logPath.c_str());
  ASSERT_TRUE(qvt::RegisterEventSource());
  Raw(Frame(9999, 0, ""));
  EXPECT_EQ(QVT_FlushKernelMessages(), QVT_SYS_NOANSWER);  // drained
  ASSERT_EQ(qvt::WaitReadable(receiver.get(), qvt::DeadlineIn(2s)), qvt::IoResult::kDone);
  char entry[512] = {};
  recv(receiver.get(), entry, sizeof entry - 1, 0);
  EXPECT_NE(std::string(entry).find("<12>"), std::string::npos);
  EXPECT_NE(std::string(entry).find("]: QVT_W_9999 Kernel component refused call 9999"),
            std::string::npos);
  qvt::DeregisterEventSource();
  qvt::SetSystemLogPath("/dev/log");
}

TEST_F(KernelTest, WithoutTheComponentTheDeviceIsMissing) {
  Start();
  Stop();
  std::uint32_t status = 7;
  EXPECT_EQ(QVT_SysCall(k::kStatus, &status), QVT_SYS_MISSING);
  EXPECT_EQ(status, 7u);
  const std::string log = host_.Log();
  EXPECT_NE(log.find("QVT_E_9999 The Compacta kernel software is not installed or is not "
                     "responding (2)\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] " + Socket() + " not responding\r\n"), std::string::npos);
  EXPECT_FALSE(qvt::test::FileExists(Socket()));
}

// ---------------------------------------------------------------------------------
// The socket tried as other local processes would.

// Runs body in a child process of another user (kOtherUser) and returns its exit
// status; -1 when it did not end within ten seconds (it is killed then).
int AsOtherUser(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    const gid_t group = qvt::test::kOtherUser;
    const uid_t user = qvt::test::kOtherUser;
    if (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 ||
        setresuid(user, user, user) != 0) {
      _exit(99);
    }
    _exit(body());
  }
  int status = 0;
  const bool ended =
      qvt::test::Eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 10s);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

qvt::UniqueFd ConnectedTo(const std::string& path, int flags = 0) {
  qvt::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

// Callers that send their calls a byte at a time, pace apart, on many connections at
// once (more than the server holds); stopped when the object goes.
class Dripper {
 public:
  Dripper(const std::string& path, int connections, std::chrono::milliseconds pace) {
    for (int i = 0; i < connections; ++i) {
      // Without waiting for room in the listener's queue: those that find none are left out.
      if (qvt::UniqueFd fd = ConnectedTo(path, SOCK_NONBLOCK)) fds_.push_back(std::move(fd));
    }
    thread_ = std::thread([this, pace] {
      const std::string frame = Frame(k::kStatus, 0, "");
      std::unique_lock lock(lock_);
      for (char byte : frame) {
        for (const qvt::UniqueFd& fd : fds_) send(fd.get(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (stopped_.wait_for(lock, pace, [this] { return stop_; })) return;
      }
    });
  }
  ~Dripper() {
    {
      std::lock_guard lock(lock_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }
  std::size_t connections() const { return fds_.size(); }

 private:
  std::vector<qvt::UniqueFd> fds_;
  std::mutex lock_;
  std::condition_variable stopped_;
  bool stop_ = false;  // guarded by lock_
  std::thread thread_;
};

// Callers that drip their calls hold up no other call: a status call is answered at
// once, not after their deadlines one after the other.
TEST_F(KernelTest, DrippingCallersHoldUpNoOtherCall) {
  Start();
  Dripper dripper(Socket(), 100, 1500ms);
  EXPECT_GT(dripper.connections(), 60u);
  for (int call = 0; call < 3; ++call) {
    const auto started = std::chrono::steady_clock::now();
    std::uint32_t status = 0;
    EXPECT_EQ(QVT_SysCall(k::kStatus, &status), QVT_SYS_OK);
    EXPECT_EQ(status, 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "call " << call;
  }
}

// The process serving the socket: the peer's credentials say which it is.
pid_t ServerProcess(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 ? peer.pid : -1;
}

// The CPU time a process has used, in clock ticks.
long long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis; user and system time are the 12th
  // and 13th of them.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stoll(field);
  }
  return ticks;
}

// The lowest descriptor number a process has free: the next one it opens.
int LowestFreeDescriptor(pid_t pid) {
  std::vector<int> used;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') used.push_back(std::atoi(e->d_name));
  }
  closedir(dir);
  std::sort(used.begin(), used.end());
  int lowest = 0;
  for (int fd : used) lowest += fd == lowest;
  return lowest;
}

// A descriptor limit put on another process for the object's life: it may open no
// descriptor numbered most or above. Only the soft limit changes, so that it can be
// raised again without privileges.
class DescriptorLimit {
 public:
  DescriptorLimit(pid_t pid, rlim_t most) : pid_(pid) {
    set_ = prlimit(pid, RLIMIT_NOFILE, nullptr, &old_) == 0;
    const rlimit tight{most, old_.rlim_max};
    set_ = set_ && prlimit(pid, RLIMIT_NOFILE, &tight, nullptr) == 0;
  }
  ~DescriptorLimit() {
    if (set_) prlimit(pid_, RLIMIT_NOFILE, &old_, nullptr);
  }
  bool set() const { return set_; }

 private:
  pid_t pid_;
  rlimit old_{};
  bool set_;
};

// Out of descriptors, the server takes each waiting caller and closes it: the
// listener does not stay readable, and serving does not spin on it.
TEST_F(KernelTest, OutOfDescriptorsCallersAreTurnedAwayWithoutSpinning) {
  Start();
  qvt::UniqueFd probe = Connected();
  const pid_t task = ServerProcess(probe.get());
  ASSERT_GT(task, 0);
  // A caller that ends is let go at once: its descriptor in the server is free again.
  shutdown(probe.get(), SHUT_WR);
  ASSERT_EQ(qvt::WaitReadable(probe.get(), qvt::DeadlineIn(5s)), qvt::IoResult::kDone);
  const auto started = std::chrono::steady_clock::now();
  const long long ticks = CpuTicks(task);
  {
    DescriptorLimit limit(task, static_cast<rlim_t>(LowestFreeDescriptor(task)));
    ASSERT_TRUE(limit.set());
    const std::string frame = Frame(k::kStatus, 0, "");
    for (int i = 0; i < 3; ++i) {
      qvt::UniqueFd caller = Connected();
      // It may find itself turned away before it has sent its call.
      qvt::SendAll(caller.get(), frame.data(), frame.size(), qvt::DeadlineIn(1s));
      ASSERT_EQ(qvt::WaitReadable(caller.get(), qvt::DeadlineIn(5s)), qvt::IoResult::kDone)
          << "caller " << i << " was left waiting";
      // Closed unanswered (reset, since its call was never read).
      char answer[12];
      const ssize_t got = recv(caller.get(), answer, sizeof answer, 0);
      EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "caller " << i << " answered";
    }
  }
  const auto tickLength = std::chrono::milliseconds(1000 / sysconf(_SC_CLK_TCK));
  const long long wallTicks = (std::chrono::steady_clock::now() - started) / tickLength;
  EXPECT_LE(CpuTicks(task) - ticks, 10 + wallTicks / 2);
  std::uint32_t status = 0;
  EXPECT_EQ(QVT_SysCall(k::kStatus, &status), QVT_SYS_OK) << host_.Log();
}

// With the socket open to all, a caller of another user is still not served.
TEST_F(KernelTest, CallerOfAnotherUserIsRefused) {
  Start();
  ASSERT_EQ(chmod(host_.dir().c_str(), 0755), 0);
  ASSERT_EQ(chmod(Socket().c_str(), 0666), 0);
  const std::string path = Socket();
  const int outcome = AsOtherUser([&path] {
    qvt::UniqueFd fd = ConnectedTo(path);
    if (!fd) return 2;
    const std::string frame = Frame(k::kStatus, 0, "");
    char answer[12];
    const bool answered = qvt::SendAll(fd.get(), frame.data(), frame.size(), qvt::DeadlineIn(2s)) ==
                              qvt::IoResult::kDone &&
                          qvt::ReceiveAll(fd.get(), answer, sizeof answer, qvt::DeadlineIn(3s)) ==
                              qvt::IoResult::kDone;
    return answered ? 0 : 1;
  });
  EXPECT_EQ(outcome, 1) << "0: answered, 2: could not connect";
  EXPECT_TRUE(qvt::test::Eventually([&] {
    return host_.Log().find("QVT_S_0073 The kernel component refused a caller of user 65534 on " +
                            path) != std::string::npos;
  }));
  std::uint32_t status = 0;
  EXPECT_EQ(QVT_SysCall(k::kStatus, &status), QVT_SYS_OK);
}

// A process of another user that bound the component's socket first: it would answer
// (status 2) every call it is given.
class ForeignServer {
 public:
  explicit ForeignServer(const std::string& path) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      qvt::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      const uid_t user = qvt::test::kOtherUser;
      // The credentials a caller sees are those of the listen() call.
      if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          chmod(path.c_str(), 0666) != 0 || setresgid(user, user, user) != 0 ||
          setresuid(user, user, user) != 0 || listen(listener.get(), 8) != 0) {
        _exit(1);
      }
      qvt::WriteAll(ready[1], "r", 1);
      for (;;) {
        qvt::UniqueFd caller(accept(listener.get(), nullptr, nullptr));
        std::uint8_t frame[16] = {'Q', 'V', 'T', 'R', 100, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0};
        std::uint8_t request[12];
        if (caller && qvt::ReceiveAll(caller.get(), request, sizeof request, qvt::DeadlineIn(2s)) ==
                          qvt::IoResult::kDone) {
          qvt::SendAll(caller.get(), frame, sizeof frame, qvt::DeadlineIn(2s));
        }
      }
    }
    close(ready[1]);
    char c;
    std::size_t got = 0;
    qvt::ReadAll(ready[0], &c, 1, &got);
    close(ready[0]);
    listening_ = got == 1;
  }
  ~ForeignServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool listening() const { return listening_; }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
};

// A caller does not talk to a component served by another user: the call is reported
// and answers as a component that is not there.
TEST(KernelSocket, ServerOfAnotherUserIsNotCalled) {
  qvt::test::ScopedProduct product;
  ScopedEnv ini("QVT_INI", product / "qvt.ini");
  ASSERT_EQ(qvt::KernelSocketPath(), product / "qvtsys.sock");
  ForeignServer impostor(qvt::KernelSocketPath());
  ASSERT_TRUE(impostor.listening());
  std::uint32_t status = 0;
  EXPECT_EQ(QVT_SysCall(k::kStatus, &status), QVT_SYS_MISSING);
  EXPECT_EQ(status, 0u);
  const std::string log = product.Log();
  EXPECT_NE(log.find("QVT_E_0072 The kernel component's socket '" + qvt::KernelSocketPath() +
                     "' is served by user 65534"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("kernel software is not installed or is not responding (1)"),
            std::string::npos)
      << log;
}

// An old socket that cannot be removed is reported as such, not as the address that
// binding then finds in use.
TEST(KernelSocket, OldSocketThatCannotGoIsReported) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // others may look, not write
  const std::string path = dir / "qvtsys.sock";
  {
    qvt::UniqueFd old(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(old.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }  // closed: nobody serves it
  int reasons[2];
  ASSERT_EQ(pipe2(reasons, O_CLOEXEC), 0);
  qvt::UniqueFd readEnd(reasons[0]), writeEnd(reasons[1]);
  qvt::kernel::Component component({});
  const int outcome = AsOtherUser([&] {
    qvt::kernel::Server server(&component);
    std::string error;
    if (server.Start(path, &error)) return 1;
    qvt::WriteAll(writeEnd.get(), error.data(), error.size());
    return 0;
  });
  writeEnd.reset();
  ASSERT_EQ(outcome, 0);
  char text[512];
  std::size_t got = 0;
  qvt::ReadAll(readEnd.get(), text, sizeof text, &got);
  const std::string error(text, got);
  EXPECT_EQ(error, "cannot remove the old socket " + path + ": " + std::strerror(EACCES));
}

}  // namespace
