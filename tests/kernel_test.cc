// The kernel component served by a real qvttask started by the test.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/cv.h"
#include "common/io.h"
#include "common/shm.h"
#include "diag/eventlog.h"
#include "diag/trace.h"
#include "product/kernel_log.h"
#include "product/kernel_protocol.h"
#include "product/syscall.h"
#include "rpc/service.h"
#include "rpc/wire.h"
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
  static std::string Frame(std::uint32_t code, std::uint32_t length, const std::string& body) {
    std::string frame(12, '\0');
    std::memcpy(frame.data(), "QVTK", 4);
    qvt::StoreLittle32(reinterpret_cast<std::uint8_t*>(frame.data()) + 4, code);
    qvt::StoreLittle32(reinterpret_cast<std::uint8_t*>(frame.data()) + 8, length);
    return frame + body;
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

}  // namespace
