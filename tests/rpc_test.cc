// The request protocol: encoding, the local and remote paths, the handlers, the
// callers of requests, and qvttask serving the product port.
#include "rpc/rpc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/infofile.h"
#include "common/io.h"
#include "diag/trace.h"
#include "product/kernel_protocol.h"
#include "product/syscall.h"
#include "rpc/control.h"
#include "rpc/handlers.h"
#include "rpc/service.h"
#include "rpc/transport.h"
#include "tests/product_host.h"
#include "tests/rpc_peers.h"
#include "tests/test_util.h"

namespace {

using namespace std::chrono_literals;
using qvt::test::Eventually;
using qvt::test::ProductHost;
using qvt::test::ReadFile;
using qvt::test::WireOf;
using qvt::test::WriteFile;
namespace rpc = qvt::rpc;

// Fills every header field with a distinct value and checks the exact wire image. The golden bytes
// show the layout: Eye at 0-3, Kind at 4, Type at 5, RC as two big-endian bytes (-9 becomes FF
// F7), Flags as one byte at 8, VersInfo at 12, OSInfo at 14, HostFlags copied byte for byte at 16,
// SrcAddr at 20 (0x0A000001 becomes 10,0,0,1), Count at 32, RecSize at 36 and Selector at 40,
// whose 'U' ends up in byte 43.
TEST(RpcEncoding, HeaderTravelsBigEndian) {
  RpcHeader h{};
  std::memcpy(h.Eye, "TRPC", 4);
  h.Kind = 'Q';
  h.Type = 'H';
  h.RC = -9;
  h.Flags = 1;
  h.VersInfo = 0x0210;
  h.OSInfo = 0x1006;
  h.HostFlags[0] = 0x01;
  h.HostFlags[1] = 0x10;
  h.SrcAddr = 0x0A000001;
  h.Count = 0x01020304;
  h.RecSize = 96;
  h.Selector = 'U';
  h.UserID[0] = 0xAB;
  h.Password[31] = 0xCD;
  std::uint8_t wire[kRpcHeaderSize];
  rpc::EncodeHeader(h, wire);
  const std::uint8_t golden[44] = {'T', 'R',  'P',  'C',  'Q',  'H',  0xFF, 0xF7, 1, 0,  0,
                                   0,   0x02, 0x10, 0x10, 0x06, 0x01, 0x10, 0,    0, 10, 0,
                                   0,   1,    0,    0,    0,    0,    0,    0,    0, 0,  1,
                                   2,   3,    4,    0,    0,    0,    96,   0,    0, 0,  'U'};
  EXPECT_EQ(std::memcmp(wire, golden, sizeof golden), 0);
  // UserID starts right after the golden prefix at 44, and Password[31] lands at 111, so these
  // byte arrays are copied without conversion.
  EXPECT_EQ(wire[44], 0xAB);
  EXPECT_EQ(wire[111], 0xCD);
  RpcHeader back{};
  // memcmp over the whole struct also compares padding, which is why h and back both start
  // value-initialised with {}.
  rpc::DecodeHeader(wire, &back);
  EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
}

// Each case gives a request type and kind, the payload length handed to the converter, the header
// Count, and the offsets of the 4-byte and 2-byte fields expected to come out byte-reversed.
// Offsets that are not listed are not checked, except when both lists are empty.
TEST(RpcEncoding, PayloadFieldsByTypeAndKind) {
  struct Case {
    char type, kind;
    std::size_t length;
    std::uint32_t count;
    std::vector<std::size_t> swapped4, swapped2;  // offsets of converted fields
  };
  // 'R','S' with Count 2 walks two 120-byte records in its 240 bytes, so the second record's
  // fields repeat the first's at +120: 120 and 128 mirror 0 and 8, and 216 and 220 mirror 96 and
  // 100.
  const Case cases[] = {
      {'N', 'S', 144, 1, {0, 4, 100, 104, 124}, {}},
      {'H', 'S', 96, 1, {36}, {0, 2, 8, 10}},
      {'R', 'S', 240, 2, {0, 8, 20, 56, 120, 128, 140, 176}, {4, 12, 16, 96, 100, 124, 216, 220}},
      {'R', 'Q', 4, 1, {0}, {}},
      {'D', 'Q', 28, 1, {0, 8}, {4, 12, 16, 22, 24}},
      {'D', 'S', 60, 1, {0, 8}, {4, 12, 16, 20, 24, 26, 48, 50}},
      {'T', 'Q', 20, 1, {0, 8}, {4, 12, 16}},
      {'T', 'S', 188, 1, {0, 8, 20, 36, 44, 64, 72, 100}, {4, 12, 16, 40, 68, 104, 148, 150, 152}},
      {'A', 'Q', 20, 1, {0, 8}, {4, 12, 16}},
      {'C', 'Q', 24, 1, {0}, {}},
      {'M', 'Q', 252, 1, {248}, {}},
      {'L', 'Q', 4, 1, {0}, {}},
      {'G', 'S', 16, 1, {}, {}},
      {'B', 'Q', 192, 1, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> payload(c.length);
    // Filling byte i with i makes a swap visible. After the 4-byte field at 36 is converted,
    // payload[36] holds 39, the old value of the field's last byte; after the 2-byte field at 8 is
    // converted, payload[8] holds 9.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    const std::vector<std::uint8_t> original = payload;
    RpcHeader h{};
    h.Count = c.count;
    QVT_RPCToNet(c.type, c.kind, &h, payload.data(), payload.size());
    for (std::size_t at : c.swapped4) {
      EXPECT_EQ(payload[at], original[at + 3]) << c.type << c.kind << " at " << at;
    }
    for (std::size_t at : c.swapped2) {
      EXPECT_EQ(payload[at], original[at + 1]) << c.type << c.kind << " at " << at;
    }
    // 'G','S' and 'B','Q' have no converted fields, so their payloads must come back untouched.
    if (c.swapped4.empty() && c.swapped2.empty()) {
      EXPECT_EQ(payload, original);
    }
    // Converting back must restore every byte, listed or not, which also shows that both
    // directions touch the same fields.
    QVT_RPCToHost(c.type, c.kind, &h, payload.data(), payload.size());
    EXPECT_EQ(payload, original) << c.type << c.kind;
  }
  // A payload shorter than its fields is converted as far as it goes.
  std::uint8_t shortPayload[6] = {1, 2, 3, 4, 5, 6};
  RpcHeader h{};
  // 'H','S' has 2-byte fields at 0, 2, 8 and 10 and a 4-byte field at 36. A 6-byte payload reaches
  // only the first two of these, and byte 4, which lies in no field, keeps its value 5.
  QVT_RPCToNet('H', 'S', &h, shortPayload, sizeof shortPayload);
  EXPECT_EQ(shortPayload[4], 5);
}

// The records travel as their layouts say: named fields big-endian, the rest as it is.
TEST(RpcEncoding, RecordsTravelByTheirLayouts) {
  // HostInfoRecord: VersInfo 0x0210 travels as 02 10 at offset 0, HostFlags[0] as the single byte
  // at 4, and the Features value 3 shows in byte 39. Decoding must give back the struct byte for
  // byte.
  rpc::HostInfoRecord host{};
  host.VersInfo = 0x0210;
  host.HostFlags[0] = 1;
  host.KernelFlags = 1;
  host.Features = 3;
  const auto hostWire = rpc::Encode(host);
  EXPECT_EQ(hostWire[0], 0x02);
  EXPECT_EQ(hostWire[1], 0x10);
  EXPECT_EQ(hostWire[4], 1);
  EXPECT_EQ(hostWire[12], 1);  // the kernel's flags are not converted
  EXPECT_EQ(hostWire[39], 3);
  const rpc::HostInfoRecord hostBack = rpc::Decode<rpc::HostInfoRecord>(hostWire);
  EXPECT_EQ(std::memcmp(&hostBack, &host, sizeof host), 0);

  // ReportRecord mixes both treatments. LastResetTime at 0, CompactaSessions at 104 and
  // CurrentTime at 124 read back big-endian, while Unused108 at 108 stays in host order and reads
  // back only with the little-endian load.
  rpc::ReportRecord report{};
  report.LastResetTime = 0x01020304;
  report.CompactaSessions = 7;
  report.Unused108[0] = 0x11223344;
  report.CurrentTime = 0x0A0B0C0D;
  const auto reportWire = rpc::Encode(report);
  EXPECT_EQ(qvt::LoadBig32(reportWire.data()), 0x01020304u);
  EXPECT_EQ(qvt::LoadBig32(reportWire.data() + 104), 7u);
  EXPECT_EQ(qvt::LoadLittle32(reportWire.data() + 108), 0x11223344u);
  EXPECT_EQ(qvt::LoadBig32(reportWire.data() + 124), 0x0A0B0C0Du);

  // A datagram message: header and payload, its offsets counted from the header.
  std::uint8_t message[rpc::kDatagramMessageSize] = {};
  // A 'J' request header with Count 1 and RecSize kDatagramRecordSize heads the clear-cache
  // message, and the record sits right behind it in the same buffer.
  RpcHeader header = rpc::RequestHeader('J', 1, rpc::kDatagramRecordSize);
  rpc::ClearCacheMessage clear{};
  clear.Hosts[0] = 0x0A000001;
  clear.Hosts[5] = 0x0A000006;
  clear.Global = 1;
  std::memcpy(message, &header, sizeof header);
  std::memcpy(message + sizeof header, &clear, sizeof clear);
  // QVT_UDPToNet converts the header and the record in one pass. Hosts[0] ends up at 124, Hosts[5]
  // 20 bytes further on at 144, Global's 1 stays as a byte at 148, and the header's Count is
  // converted at 32.
  QVT_UDPToNet(message, sizeof message);
  EXPECT_EQ(qvt::LoadBig32(message + 124), 0x0A000001u);
  EXPECT_EQ(qvt::LoadBig32(message + 144), 0x0A000006u);
  EXPECT_EQ(message[148], 1);
  EXPECT_EQ(qvt::LoadBig32(message + 32), 1u);  // Count
  // Converting back restores both the record and the header exactly.
  QVT_UDPToHost(message, sizeof message);
  EXPECT_EQ(std::memcmp(message + sizeof header, &clear, sizeof clear), 0);
  EXPECT_EQ(std::memcmp(message, &header, sizeof header), 0);
}

// A peer at another compatibility level sends only the first 40 bytes of a header, which already
// hold VersInfo at 12. QVT_TCP_Recv stops there instead of waiting for the rest. It hands back a
// header of its own with RC -9 and with Count, RecSize and Selector cleared, so none of the peer's
// values reach the caller.
TEST(RpcEncoding, OtherCompatibilityLevelStopsTheHeader) {
  qvt::test::TempDir dir;
  mkdir((dir / "logs").c_str(), 0700);
  // The trace goes to logs/qvt.log under the common vector's directory, and that directory must
  // exist first.
  qvt::test::ScopedCommonVector cv(dir.path() + "/");
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const qvt::UniqueFd ours(pair[0]);
  qvt::UniqueFd theirs(pair[1]);
  RpcHeader other = rpc::RequestHeader('H', 7, 8);
  // The trace compares the high bytes of the two VersInfo values: 0x0310 gives 3, and this side's
  // 0x0210 gives 2.
  other.VersInfo = 0x0310;
  other.Selector = 5;
  const std::string wire = WireOf(other);
  ASSERT_EQ(write(theirs.get(), wire.data(), 40), 40);  // the rest never comes
  std::uint8_t got[kRpcHeaderSize] = {};
  EXPECT_EQ(QVT_TCP_Recv(ours.get(), got, sizeof got, 1), 1);
  RpcHeader h;
  rpc::DecodeHeader(got, &h);
  EXPECT_EQ(h.RC, -9);
  EXPECT_EQ(h.Count, 0u);
  EXPECT_EQ(h.RecSize, 0u);
  EXPECT_EQ(h.Selector, 0u);
  EXPECT_NE(ReadFile(dir / "logs/qvt.log").find("] Compat flags not equal 3 vs. 2\r\n"),
            std::string::npos);
  // Once the peer's end is closed and nothing is left to read, the next receive returns 0.
  theirs.reset();
  EXPECT_EQ(QVT_TCP_Recv(ours.get(), got, sizeof got, 0), 0);
}

// A common vector and product directory of the test's own, without qvttask.
class RpcLocalTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary directory as the common vector's root. The logs and config
  // directories are made up front because the log and policy.cfg live there. TraceLevel 3 lets the
  // traces the tests look for reach the log.
  RpcLocalTest() : cv_(dir_.path() + "/") {
    mkdir((dir_ / "logs").c_str(), 0700);
    mkdir((dir_ / "config").c_str(), 0700);
    cv_->TraceLevel = 3;
  }
  std::string Log() { return ReadFile(dir_ / "logs/qvt.log"); }
  qvt::test::TempDir dir_;
  qvt::test::ScopedCommonVector cv_;
};

// Type 'Z' (90 in the trace) has no handler. QVT_RPC returns -5, logs both the refusal and the bad
// RC, and still answers with Kind 'S'.
TEST_F(RpcLocalTest, UnknownTypeIsRefused) {
  RpcHeader request = rpc::RequestHeader('Z', 0, 0);
  RpcHeader response;
  // The answer pointer starts non-null so the test can show that QVT_RPC sets it to nullptr on
  // failure.
  void* payload = reinterpret_cast<void*>(1);
  EXPECT_EQ(QVT_RPC(htonl(0x7F000001), &request, nullptr, &response, &payload), -5);
  EXPECT_EQ(payload, nullptr);
  EXPECT_EQ(response.Kind, 'S');
  const std::string log = Log();
  EXPECT_NE(log.find("] Not supported RPC request type 90 from host 0.0.0.0\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("] Bad RPC RC in QVT_RPC: -5\r\n"), std::string::npos);
}

// MessageType picks the line a user message leaves in the log. Types 3, 4 and 5 give ERROR,
// WARNING and INFO lines, 6 a security line, 1 a debug line, and any other value, such as 9, an
// "Unknown" line. Every type first logs the common "Remote msg rcvd" line and answers with Flags
// 0.
TEST_F(RpcLocalTest, UserMessagesByType) {
  struct Case {
    std::uint32_t type;
    std::string line;
  };
  const Case cases[] = {
      {3, "ERROR: crpcutil,"},
      {4, "WARNING: crpcutil,"},
      {5, "INFO: crpcutil,"},
      {6, "] REMOTE SECURITY MSG <hello>"},
      {1, "] REMOTE DEBUG MSG <hello>"},
      {9, "] Unknown RPC MessageType 9 <hello>"},
  };
  for (const Case& c : cases) {
    // Removing the log each round keeps one case's line from satisfying the next case's search.
    unlink((dir_ / "logs/qvt.log").c_str());
    rpc::UserMessageRecord message{};
    std::memcpy(message.Text, "hello", 5);
    message.MessageType = c.type;
    RpcHeader request = rpc::RequestHeader('M', 1, sizeof message);
    RpcHeader response;
    void* answer = nullptr;
    EXPECT_EQ(QVT_RPC(0, &request, &message, &response, &answer), 0);
    EXPECT_EQ(response.Flags, 0);
    const std::string log = Log();
    EXPECT_NE(log.find("] Remote msg rcvd from 0.0.0.0 <hello>"), std::string::npos);
    EXPECT_NE(log.find(c.line), std::string::npos) << c.type << ": " << log;
  }
}

// No kernel component is installed here, so the host-info system call fails. QVT_RPC returns -1,
// gives no answer and no records, and logs QVT_E_9999 together with the -1.
TEST_F(RpcLocalTest, KernelComponentMissing) {
  RpcHeader request = rpc::RequestHeader('H', 0, 0);
  RpcHeader response;
  void* answer = nullptr;
  EXPECT_EQ(QVT_RPC(0, &request, nullptr, &response, &answer), -1);
  EXPECT_EQ(answer, nullptr);
  EXPECT_EQ(response.Count, 0u);
  EXPECT_NE(Log().find("#P"), 0u);
  EXPECT_NE(Log().find("QVT_E_9999 Compacta and Cloaker system error (-1) making HOSTINFO system "
                       "call"),
            std::string::npos);
}

TEST_F(RpcLocalTest, LogsAndConfig) {
  // The log requests below read the log back byte for byte, so tracing must not append to it.
  cv_->TraceLevel = 0;  // the log under test stays as written
  // Get Config of a missing file is RC 2; the log requests by selector.
  RpcHeader request = rpc::RequestHeader('G', 0, 0);
  RpcHeader response;
  void* answer = nullptr;
  // Without config/policy.cfg the get-config request returns RC 2. An empty file gives RC 0 and no
  // answer buffer.
  EXPECT_EQ(QVT_RPC(0, &request, nullptr, &response, &answer), 2);
  WriteFile(dir_ / "config/policy.cfg", "");
  EXPECT_EQ(QVT_RPC(0, &request, nullptr, &response, &answer), 0);
  EXPECT_EQ(answer, nullptr);
  WriteFile(dir_ / "config/policy.cfg", std::string(50000, 'p'));
  // A 50000-byte policy comes back as one record of 40000 bytes, so the answer is capped at that
  // size. The caller frees the buffer.
  EXPECT_EQ(QVT_RPC(0, &request, nullptr, &response, &answer), 0);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(response.Count, 1u);
  EXPECT_EQ(response.RecSize, 40000u);
  std::free(answer);

  // 4900 'a's followed by 100 'z's make a 5000-byte log, so a 100-byte tail is exactly the 'z's.
  WriteFile(dir_ / "logs/qvt.log", std::string(4900, 'a') + std::string(100, 'z'));
  struct Case {
    std::uint32_t selector;
    std::uint32_t limit;
    int rc;
    std::uint32_t bytes;
  };
  // Selector 'U' with limit 100 returns the last 100 bytes, and with limit 100000 the whole 5000.
  // The unknown selector 'Q' (81 in the trace) returns -2 with RecSize 0.
  const Case cases[] = {{'U', 100, 0, 100}, {'U', 100000, 0, 5000}, {'Q', 100, -2, 0}};
  for (const Case& c : cases) {
    // The log request's payload is the 4-byte byte limit, hence RecSize 4.
    RpcHeader get = rpc::RequestHeader('L', 1, 4);
    get.Selector = c.selector;
    std::uint32_t limit = c.limit;
    EXPECT_EQ(QVT_RPC(0, &get, &limit, &response, &answer), c.rc) << c.selector;
    EXPECT_EQ(response.RecSize, c.bytes);
    if (c.bytes == 100) {
      EXPECT_EQ(std::string(static_cast<char*>(answer), 100), std::string(100, 'z'));
    }
    std::free(answer);
  }
  EXPECT_NE(Log().find("] Bad log type 81\r\n"), std::string::npos);

  // 'X' with selector 'U' empties the log. A lower-case 'x' selector is refused with -2.
  RpcHeader del = rpc::RequestHeader('X', 0, 0);
  del.Selector = 'U';
  EXPECT_EQ(QVT_RPC(0, &del, nullptr, &response, &answer), 0);
  EXPECT_LT(ReadFile(dir_ / "logs/qvt.log").size(), 1000u);  // emptied, then traced into
  del.Selector = 'x';
  EXPECT_EQ(QVT_RPC(0, &del, nullptr, &response, &answer), -2);
}

// A kernel component in this process that notes what the shared block holds whenever
// it takes a request, and answers it as done.
class NotingKernel {
 public:
  // Records what Call saw at its last request and how many requests it took. outgoingAdmin starts
  // at -1 so that an untouched value stands out.
  struct Seen {
    std::string adminUser;
    std::int32_t outgoingAdmin = -1;
    int requests = 0;
  };
  // Installing Call as the direct kernel call routes the product's system calls to this object for
  // its lifetime. The destructor removes it again, so later tests see no kernel.
  NotingKernel() { qvt::SetKernelDirectCall(Call, &seen_); }
  ~NotingKernel() { qvt::SetKernelDirectCall(nullptr, nullptr); }
  const Seen& seen() const { return seen_; }

 private:
  static int Call(void* context, std::uint32_t code, std::span<const std::uint8_t> in,
                  std::vector<std::uint8_t>* out) {
    // Only RPC system calls carrying at least two header images are taken; anything else gets
    // QVT_SYS_NOANSWER.
    if (code != qvt::kernel::kRpc || in.size() < 2 * kRpcHeaderSize) return QVT_SYS_NOANSWER;
    auto* seen = static_cast<Seen*>(context);
    // Copying the shared block's admin fields while the request is in flight lets the test see
    // whether they were altered to let the request through.
    seen->adminUser = pCommonVector->AdminUserID;
    seen->outgoingAdmin = pCommonVector->EnableOutgoingAdmin;
    ++seen->requests;
    // The input ends with a header image. That header, with RC 0 and no records, becomes the
    // answer.
    RpcHeader response = rpc::FromImage(in.data() + in.size() - kRpcHeaderSize);
    response.RC = 0;
    response.Count = response.RecSize = 0;
    const rpc::HeaderImage image = rpc::ImageOf(response);
    out->assign(image.begin(), image.end());
    return QVT_SYS_OK;
  }
  Seen seen_;
};

// The product's own requests pass the admin check as its trusted caller: nothing in the
// shared block changes to let them through.
TEST_F(RpcLocalTest, PolicyReloadLeavesTheAdministratorAlone) {
  // An administrator is named and outgoing administration is off. Pushing the local policy must
  // reach the kernel exactly once, the kernel must see both fields as set, and QVT_PushLocalConfig
  // returns 1.
  std::strcpy(cv_->AdminUserID, "qvtadmin");
  cv_->EnableOutgoingAdmin = 0;
  WriteFile(dir_ / "config/policy.cfg", "10.1.2.3 8000 6 1 0 0 0\n");
  NotingKernel kernel;
  EXPECT_EQ(QVT_PushLocalConfig(), 1);
  ASSERT_EQ(kernel.seen().requests, 1);
  EXPECT_EQ(kernel.seen().adminUser, "qvtadmin");
  EXPECT_EQ(kernel.seen().outgoingAdmin, 0);
  EXPECT_STREQ(cv_->AdminUserID, "qvtadmin");
  // A request of a caller on this host without credentials is still refused.
  RpcHeader request = rpc::RequestHeader('S', 1, 4);
  RpcHeader response;
  void* answer = nullptr;
  char text[] = "; x\n";
  // An 'S' request from address 0 without credentials gets -8 and never reaches the kernel, since
  // the request count stays at 1.
  EXPECT_EQ(QVT_RPC(0, &request, text, &response, &answer), -8);
  EXPECT_EQ(kernel.seen().requests, 1);
}

// Walks AdminCheck through each kind of caller. Caller::Trusted() passes whatever the shared block
// says. A requester at address 0 passes only while no administrator is named. A remote requester
// gets -8 when no administrator is named or its user does not match, and -6 when incoming
// administration is off, even with credentials.
TEST_F(RpcLocalTest, CallersOfTheAdminCheck) {
  RpcHeader request = rpc::RequestHeader('N', 0, 0);
  // The credentialed copy keeps the type and sizes of request; only the user and password differ.
  RpcHeader credentials = request;
  rpc::SetCredentials(&credentials, "qvtadmin", "secret");
  struct Case {
    const char* name;
    const char* adminUser;
    std::int32_t incomingAdmin;
    rpc::Caller caller;
    std::int16_t rc;  // 0: let through
  };
  const Case cases[] = {
      {"trusted, administrator set", "qvtadmin", 1, rpc::Caller::Trusted(), 0},
      {"trusted, remote administration off", "", 0, rpc::Caller::Trusted(), 0},
      {"tool on this host, no administrator", "", 1, rpc::Caller::Requester(0, request), 0},
      {"tool on this host, administrator set", "qvtadmin", 1, rpc::Caller::Requester(0, request),
       -8},
      {"remote, no administrator", "", 1, rpc::Caller::Requester(0x0A000001, request), -8},
      {"remote, administration off", "qvtadmin", 0, rpc::Caller::Requester(0x0A000001, credentials),
       -6},
      {"remote, wrong user", "someone", 1, rpc::Caller::Requester(0x0A000001, credentials), -8},
  };
  for (const Case& c : cases) {
    std::strcpy(cv_->AdminUserID, c.adminUser);
    cv_->EnableIncomingAdmin = c.incomingAdmin;
    // AdminCheck writes its refusal RC into the prepared response, which is inspected only when
    // the check fails.
    RpcHeader response = rpc::PreparedResponse(request);
    const bool passed = rpc::AdminCheck(c.caller, request, &response);
    EXPECT_EQ(passed, c.rc == 0) << c.name;
    if (!passed) {
      EXPECT_EQ(response.RC, c.rc) << c.name;
    }
  }
  // Neither the administrator's name nor the password may appear in any trace AdminCheck wrote.
  EXPECT_EQ(Log().find("qvtadmin"), std::string::npos);
  EXPECT_EQ(Log().find("secret"), std::string::npos);
}

// Set-config requests wait for the policy file's lock, and give up when it stays taken.
TEST_F(RpcLocalTest, SetConfigGivesUpOnAPolicyLockThatStaysTaken) {
  // Holds an exclusive flock on the config directory itself, which is what the set-config path
  // waits on, and shortens that wait to 100 ms. The request then fails with -2, policy.cfg keeps
  // its old text, and the flock failure is logged with the directory's path.
  WriteFile(dir_ / "config/policy.cfg", "; before\n");
  qvt::UniqueFd held(open((dir_ / "config").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
  rpc::SetPolicyLockWait(100ms);
  std::string text = "10.1.2.3 8000 6 1 0 0 0\n";
  RpcHeader request = rpc::RequestHeader('S', 1, static_cast<std::uint32_t>(text.size()));
  RpcHeader response;
  void* answer = nullptr;
  EXPECT_EQ(QVT_RPC(0, &request, text.data(), &response, &answer), -2);
  // Sets the wait back to 10 s so the shortened wait does not carry into later tests in this
  // process.
  rpc::SetPolicyLockWait(10s);
  EXPECT_EQ(ReadFile(dir_ / "config/policy.cfg"), "; before\n");
  EXPECT_NE(
      Log().find("QVT_E_0004 A file error occurred with the 'flock' function (110) for file '" +
                 dir_.path() + "/config'."),
      std::string::npos)
      << Log();
}

// qvttask serving the product port on another host's address, so that requests to it
// travel over TCP.
class RpcRemoteTest : public ::testing::Test {
 protected:
  // StartAsOtherHost puts qvttask on another loopback address, so Target() makes QVT_RPC take the
  // TCP path instead of the local one.
  void SetUp() override { ASSERT_TRUE(host_.StartAsOtherHost()); }
  static std::uint32_t Target() { return qvt::test::Loopback(ProductHost::kOtherHost); }
  // Sends one request to the other host and returns its RC. When the caller asks for no answer,
  // any answer buffer is freed here.
  int Request(char type, std::uint32_t count = 0, std::uint32_t recSize = 0,
              void* payload = nullptr, RpcHeader* response = nullptr, void** answer = nullptr) {
    RpcHeader request = rpc::RequestHeader(static_cast<std::uint8_t>(type), count, recSize);
    RpcHeader localResponse;
    void* localAnswer = nullptr;
    int rc = QVT_RPC(Target(), &request, payload, response ? response : &localResponse,
                     answer ? answer : &localAnswer);
    if (answer == nullptr) std::free(localAnswer);
    return rc;
  }
  // Writes bytes straight to the product port and returns whatever comes back within the given
  // time, without going through the client's encoding.
  std::string Raw(const std::string& bytes, std::chrono::milliseconds within = 5s) {
    return qvt::test::TcpExchange(Target(), host_.productPort(), bytes, within);
  }
  bool StillServing() { return Request('H') == 0; }

  // RpcDeadline=1 gives each served connection the one-second deadline that
  // SilentPeerIsClosedWhileOthersAreServed waits out.
  ProductHost host_{"RpcDeadline=1\nMaxRecvTCP=31000\nMaxSendTCP=31000"};
};

// A host-info request with a 16-byte zero payload comes back as one HostInfoRecord of exactly its
// size. The record carries the server's VersInfo 0x0210, its kernel version and the "Linux" OS
// string, and the answer buffer belongs to the caller.
TEST_F(RpcRemoteTest, HostInformationTravelsBothWays) {
  host_.cv().TraceLevel = 3;
  RpcHeader response;
  void* answer = nullptr;
  ASSERT_EQ(Request('H', 1, 16, std::string(16, '\0').data(), &response, &answer), 0);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(response.Count, 1u);
  EXPECT_EQ(response.RecSize, sizeof(rpc::HostInfoRecord));
  const auto record =
      rpc::RecordFrom<rpc::HostInfoRecord>({static_cast<std::uint8_t*>(answer), response.RecSize});
  EXPECT_EQ(record.VersInfo, 0x0210);
  EXPECT_EQ(record.KernelVersion, 0x0210);
  EXPECT_STREQ(record.OSString, "Linux");
  std::free(answer);
  // The server saw the request come from the loopback address it was sent from.
  EXPECT_TRUE(Eventually([&] {
    // The log is polled because the server's log line may land after the answer has arrived.
    return host_.Log().find("] Local RPC HostInfo Request handler from host 127.0.0.1") !=
           std::string::npos;
  }));
}

// Administration rules as seen over TCP. With no administrator named, a remote 'N' is refused with
// -8 and the attempt is logged with the user masked as '***'. With incoming administration off,
// 'N' gets -6 while 'H' still works. With an administrator named, wrong credentials get -8, and
// neither the offered user nor the password is logged.
TEST_F(RpcRemoteTest, UnknownTypeAndAdminRefusals) {
  EXPECT_EQ(Request('Z'), -5);
  // No administrator set: administration only from this host itself.
  EXPECT_EQ(Request('N', 1, 16, std::string(16, '\0').data()), -8);
  EXPECT_TRUE(Eventually([&] {
    return host_.Log().find("Invalid login attempt from host '127.0.0.1' for user '***'") !=
           std::string::npos;
  }));
  host_.cv().EnableIncomingAdmin = 0;
  EXPECT_EQ(Request('N', 1, 16, std::string(16, '\0').data()), -6);
  EXPECT_EQ(Request('H'), 0);  // not an administrative request
  host_.cv().EnableIncomingAdmin = 1;
  std::strcpy(host_.cv().AdminUserID, "qvtadmin");
  RpcHeader request = rpc::RequestHeader('N', 0, 0);
  rpc::SetCredentials(&request, "someone", "secret");
  RpcHeader response;
  void* answer = nullptr;
  EXPECT_EQ(QVT_RPC(Target(), &request, nullptr, &response, &answer), -8);
  EXPECT_EQ(host_.Log().find("someone"), std::string::npos);
  EXPECT_EQ(host_.Log().find("secret"), std::string::npos);
}

// Each malformed request is sent raw. qvttask must either answer with just a header carrying the
// RC or close without a word, and then keep serving. Count 0xFFFFFFFF with one-byte records, and
// 0x100000 records of 0x100000 bytes, whose product 2^40 does not fit in 32 bits, both give -2.
// Another compatibility level and random bytes both give -9.
TEST_F(RpcRemoteTest, PeersThatMisbehave) {
  RpcHeader base = rpc::RequestHeader('S', 0, 0);
  struct Case {
    const char* name;
    std::string bytes;
    int expectRc;  // 1: closed without an answer
  };
  RpcHeader huge = base;
  huge.Count = 0xFFFFFFFF;
  huge.RecSize = 1;
  RpcHeader overflow = base;
  overflow.Count = 0x00100000;
  overflow.RecSize = 0x00100000;
  RpcHeader other = rpc::RequestHeader('H', 0, 0);
  other.VersInfo = 0x0310;
  // RecSize announces a whole UserMessageRecord but only 100 bytes follow, so the payload read
  // cannot finish and the server closes without an answer.
  RpcHeader shortPayload = rpc::RequestHeader('M', 1, sizeof(rpc::UserMessageRecord));
  std::string garbage(kRpcHeaderSize, '\0');
  // A fixed pattern, so the garbage header is the same on every run.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 37 + 11);
  const Case cases[] = {
      {"huge Count", WireOf(huge), -2},
      {"overflowing product", WireOf(overflow), -2},
      {"another level", WireOf(other), -9},
      {"truncated header", WireOf(base).substr(0, 50), 1},
      {"payload cut short", WireOf(shortPayload) + std::string(100, 'm'), 1},
      {"garbage", garbage, -9},
  };
  for (const Case& c : cases) {
    const std::string answer = Raw(c.bytes, 3s);
    if (c.expectRc == 1) {
      EXPECT_EQ(answer, "") << c.name;
    } else {
      ASSERT_EQ(answer.size(), kRpcHeaderSize) << c.name;
      EXPECT_EQ(qvt::test::HeaderOf(answer).RC, c.expectRc) << c.name;
    }
    // After each bad peer, an ordinary request must still succeed.
    EXPECT_TRUE(StillServing()) << c.name;
  }
}

// A connection that sends nothing must not hold up others. An 'H' request succeeds while it is
// open, and the server closes it once the one-second RpcDeadline passes, which shows up as
// readable and then end-of-file.
TEST_F(RpcRemoteTest, SilentPeerIsClosedWhileOthersAreServed) {
  qvt::UniqueFd silent(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = Target();
  addr.sin_port = htons(host_.productPort());
  ASSERT_EQ(connect(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(StillServing());
  // Closed after its one-second deadline.
  ASSERT_EQ(qvt::WaitReadable(silent.get(), qvt::DeadlineIn(5s)), qvt::IoResult::kDone);
  char c;
  EXPECT_EQ(recv(silent.get(), &c, 1, 0), 0);
}

// Answers of a product port of the test's own on 127.0.0.3.
TEST_F(RpcRemoteTest, AnswersThatFail) {
  RpcHeader other = rpc::RequestHeader('H', 1, 96);
  other.Kind = 'S';
  other.VersInfo = 0x0310;
  struct Case {
    const char* name;
    std::string answer;
    int rc;
    const char* trace;
  };
  const Case cases[] = {
      {"closed mid-header", WireOf(other).substr(0, 20), -3,
       "] TCP receive failed on GetData 0 0 124 104"},
      {"another level", WireOf(other), -9, "] Compat flags not equal 3 vs. 2"},
  };
  for (const Case& c : cases) {
    qvt::test::FakeProductPeer peer("127.0.0.3", host_.productPort(), c.answer);
    ASSERT_TRUE(peer.listening());
    RpcHeader request = rpc::RequestHeader('H', 0, 0);
    RpcHeader response;
    void* answer = nullptr;
    EXPECT_EQ(QVT_RPC(qvt::test::Loopback("127.0.0.3"), &request, nullptr, &response, &answer),
              c.rc)
        << c.name;
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(response.Count, 0u);
    EXPECT_NE(host_.Log().find(c.trace), std::string::npos) << c.name;
  }
  // Nobody on 127.0.0.4: the connection cannot be made.
  RpcHeader request = rpc::RequestHeader('H', 0, 0);
  RpcHeader response;
  void* answer = nullptr;
  EXPECT_EQ(QVT_RPC(qvt::test::Loopback("127.0.0.4"), &request, nullptr, &response, &answer), -4);
}

// The requester gives a peer a deadline for the whole exchange, not for each receive:
// a peer that answers a byte at a time, or not at all, or does not take the connection,
// ends the request with a failure by then.
TEST_F(RpcRemoteTest, DeadlinesOfTheRequester) {
  // ClientDeadlines{300ms, 600ms} bound the exchange. A silent peer, or one dripping a header a
  // byte every 50 ms (several seconds in total), ends in RPC_TRANSPORT, and a whole header ends in
  // RPC_OK. Each peer sees exactly one request, so no retry is made.
  RpcHeader fine = rpc::RequestHeader('H', 0, 0);
  fine.Kind = 'S';
  const rpc::ClientDeadlines deadlines{300ms, 600ms};
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    std::chrono::milliseconds pace;
    int rc;
  };
  const Case cases[] = {
      {"silent", std::nullopt, 0ms, RPC_TRANSPORT},
      {"a byte at a time", WireOf(fine), 50ms, RPC_TRANSPORT},
      {"whole", WireOf(fine), 0ms, RPC_OK},
  };
  for (const Case& c : cases) {
    qvt::test::FakeProductPeer peer("127.0.0.3", host_.productPort(), c.answer, c.pace);
    ASSERT_TRUE(peer.listening());
    RpcHeader request = rpc::RequestHeader('H', 0, 0);
    const rpc::Response response =
        rpc::Exchange(qvt::test::Loopback("127.0.0.3"), request, {}, deadlines);
    EXPECT_EQ(response.header.RC, c.rc) << c.name;
    EXPECT_EQ(peer.requests(), 1) << c.name;
  }
  EXPECT_NE(host_.Log().find("] TCP receive failed on GetData 110 -1 124 "), std::string::npos);

  // A listener whose backlog is full never completes the handshake.
  qvt::UniqueFd full(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Backlog 0 plus four pending nonblocking connects fill the listener's queue, so Exchange's own
  // connect does not complete and returns RPC_CONNECT. SO_REUSEADDR lets the socket bind the port
  // the fake peers just used.
  const int one = 1;
  setsockopt(full.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = qvt::test::Loopback("127.0.0.3");
  addr.sin_port = htons(host_.productPort());
  ASSERT_EQ(bind(full.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(full.get(), 0), 0);
  std::vector<qvt::UniqueFd> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    connect(waiting.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  RpcHeader request = rpc::RequestHeader('H', 0, 0);
  EXPECT_EQ(rpc::Exchange(addr.sin_addr.s_addr, request, {}, deadlines).header.RC, RPC_CONNECT);
}

// A 'J' datagram listing two host addresses at 124 makes qvttask send one clear-cache request per
// address to the kernel, so NumCacheClearReq rises by exactly 2.
TEST_F(RpcRemoteTest, ClearCacheMessageReachesTheReceiver) {
  const std::uint32_t before = host_.cv().NumCacheClearReq;
  std::uint8_t message[rpc::kDatagramMessageSize] = {};
  RpcHeader header = rpc::RequestHeader('J', 1, rpc::kDatagramRecordSize);
  header.Flags = 2;
  std::memcpy(message, &header, sizeof header);
  const std::uint32_t hosts[2] = {0x0A000001, 0x0A000002};
  std::memcpy(message + 124, hosts, sizeof hosts);
  EXPECT_EQ(QVT_UDP_RPC(Target(), message), 0);
  // Two addresses, two clear-cache requests to the kernel component.
  EXPECT_TRUE(Eventually([&] { return host_.cv().NumCacheClearReq == before + 2; }));
  // Garbage datagrams are ignored.
  qvt::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = Target();
  addr.sin_port = htons(host_.productPort());
  // Empty, short, header-sized and oversized datagrams must neither stop the server nor count as
  // clear-cache requests.
  for (std::size_t size : {0u, 10u, 124u, 300u}) {
    std::string junk(size, 'j');
    sendto(fd.get(), junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  EXPECT_TRUE(StillServing());
  EXPECT_EQ(host_.cv().NumCacheClearReq, before + 2);
}

}  // namespace

namespace {

// How many rules the kernel component took last, by its trace since it was last
// drained (its dump of a large table would not fit its trace).
int LastRulesTaken() {
  // Scans the drained kernel trace for "] Set " lines and parses the number right after them. The
  // last such line wins, and -1 means none was seen.
  int rules = -1;
  for (const std::string& line : qvt::test::DrainKernelTrace()) {
    const std::size_t at = line.find("] Set ");
    if (at != std::string::npos) rules = std::atoi(line.c_str() + at + 6);
  }
  return rules;
}

// A policy of count rules, each for a port of its own.
std::string Policy(int count) {
  // The leading comment names the count, so policies of different sizes never share text and
  // FileAndKernelAgree can tell them apart. Ports run from 9000, so Policy(1500) reaches 10499.
  std::string text = "; " + std::to_string(count) + " rules\n";
  for (int i = 0; i < count; ++i) text += "10.1.2.3 " + std::to_string(9000 + i) + " 6 1 0 0 0\n";
  return text;
}

// Whether the policy file at path and the rules the kernel component took last are the
// same policy, one of two.
::testing::AssertionResult FileAndKernelAgree(const std::string& path, int one, int other) {
  // A file that matches neither policy fails outright, whatever the kernel took.
  const std::string file = ReadFile(path);
  const int rules = LastRulesTaken();
  const int expected = file == Policy(one) ? one : file == Policy(other) ? other : -1;
  if (expected >= 0 && rules == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the file holds " << expected << " rules, the kernel component " << rules;
}

// Rounds of four set-configs (alternately one and 1500 rules) through setConfig and a
// qvtctrl REINIT of whatever the file holds, all at once; after each round the file
// and the kernel component must hold the same policy.
void RaceSetConfigs(const std::string& path, int rounds,
                    const std::function<int(const std::string&)>& setConfig) {
  // Every round after the first starts from whatever the previous round left; the first starts
  // from the one-rule policy.
  constexpr int kSmall = 1, kLarge = 1500;
  WriteFile(path, Policy(kSmall));
  for (int round = 0; round < rounds; ++round) {
    // Draining first limits LastRulesTaken to this round's pushes.
    qvt::test::DrainKernelTrace();
    // Five parties wait on the latch: the four writers and this thread. This thread releases them
    // only after the qvtctrl REINIT child has been started, so all five runs overlap.
    std::latch start(5);
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
      writers.emplace_back([&, i] {
        start.arrive_and_wait();
        // Even-numbered writers send the one-rule policy and odd-numbered ones the 1500-rule
        // policy. Any non-zero RC counts as a failure.
        if (setConfig(Policy(i % 2 == 0 ? kSmall : kLarge)) != 0) ++failures;
      });
    }
    // The other process pushes whatever the file holds when it reads it.
    qvt::test::Child reinit({QVTCTRL_PATH, "REINIT"});
    start.arrive_and_wait();
    for (std::thread& w : writers) w.join();
    EXPECT_EQ(reinit.Wait(10000), 0) << "round " << round;
    EXPECT_EQ(failures, 0) << "round " << round;
    ASSERT_TRUE(FileAndKernelAgree(path, kSmall, kLarge)) << "round " << round;
  }
}

// The set-config path of this host, with a live kernel component behind it.
class SetConfigTest : public ::testing::Test {
 protected:
  // Start runs qvttask as this host, so requests from address 0 take the local path with a live
  // kernel component behind them.
  void SetUp() override { ASSERT_TRUE(host_.Start()); }
  // A set-config request of a caller on this host.
  static int SetConfig(const std::string& text) {
    RpcHeader request = rpc::RequestHeader('S', 1, static_cast<std::uint32_t>(text.size()));
    std::string payload = text;
    std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size());
    // Caller::Requester(0, request) is a caller on this host without credentials, which passes
    // AdminCheck only while no administrator is named.
    return rpc::Call(0, rpc::Caller::Requester(0, request), request, bytes).header.RC;
  }
  ProductHost host_{"MINBUILD=16\nCLOAKERBUILD=16"};
};

TEST_F(SetConfigTest, RulesReachTheKernelComponentMostSpecificFirst) {
  const std::string policy =
      "; demo rules\n"
      "0 0 255 0 0 0 0\n"
      "<INCOMING> 8001 6 0 0 0 0\n"
      "10.1.2.3 8000 6 1 0 0 0\n"
      "this line is not a rule\n"
      "<incoming> 8000 6 1 0 0 0\n";
  ASSERT_EQ(SetConfig(policy), 0);
  EXPECT_EQ(ReadFile(host_ / "config/policy.cfg"), policy);
  ASSERT_EQ(QVT_SysCallValue(qvt::kernel::kDumpTable, 7), QVT_SYS_OK);
  std::vector<std::string> rules;
  for (const std::string& line : qvt::test::DrainKernelTrace()) {
    if (line.find("] Set ") != std::string::npos) rules.push_back(line);
    // Dump lines carry "N: rule" followed by " Marlin[...]". Only the text between "] " and "
    // Marlin[" is kept, so the comparison ignores the rest.
    if (line.find(": ") != std::string::npos && line.find("Marlin[") != std::string::npos) {
      rules.push_back(
          line.substr(line.find("] ") + 2, line.find(" Marlin[") - line.find("] ") - 2));
    }
  }
  EXPECT_EQ(rules,
            (std::vector<std::string>{"QVTSys:0[] Set 4 new rules\r\n",
                                      "1: 10.1.2.3:8000 (6) dir 0", "2: 0.0.0.0:8000 (6) dir 1",
                                      "3: 0.0.0.0:8001 (6) dir 1", "4: 0.0.0.0:0 (255) dir 0"}));
}

// A policy of only a comment replaces the file but sends no rules. No "] Set " line reaches the
// kernel trace, and the product logs that the rule table is empty.
TEST_F(SetConfigTest, NoRulesLeaveTheKernelComponentAlone) {
  ASSERT_EQ(SetConfig("10.1.2.3 8000 6 1 0 0 0\n"), 0);
  qvt::test::DrainKernelTrace();
  EXPECT_EQ(SetConfig("; nothing but a comment\n"), 0);
  EXPECT_EQ(ReadFile(host_ / "config/policy.cfg"), "; nothing but a comment\n");
  for (const std::string& line : qvt::test::DrainKernelTrace()) {
    EXPECT_EQ(line.find("] Set "), std::string::npos);
  }
  EXPECT_NE(host_.Log().find("No rule table records are in the policy rule table"),
            std::string::npos);
  // An empty policy still empties the file.
  EXPECT_EQ(SetConfig(""), 0);
  EXPECT_EQ(ReadFile(host_ / "config/policy.cfg"), "");
}

// Set-configs of several threads and of another process at once: each writes the file,
// parses it and hands the rules on as one step, so the file and the kernel component
// end up holding the same policy.
TEST_F(SetConfigTest, ConcurrentSetConfigsLeaveFileAndKernelAgreeing) {
  // Twelve rounds of the race through rpc::Call on this host.
  RaceSetConfigs(host_ / "config/policy.cfg", 12, SetConfig);
}

}  // namespace

namespace {

// Requests of an administrator on another host, who logs on with a system user's
// password. Root only: the user is made for the test.
class AdministratorTest : public ::testing::Test {
 protected:
  // Skips unless a system user could be made. Otherwise it names that user as the administrator of
  // a qvttask running as another host, so remote requests must carry that user's credentials.
  void SetUp() override {
    if (!user_.made()) GTEST_SKIP() << "needs root and useradd to make a user of its own";
    ASSERT_TRUE(host_.StartAsOtherHost());
    std::strcpy(host_.cv().AdminUserID, user_.name().c_str());
  }
  static std::uint32_t Target() { return qvt::test::Loopback(ProductHost::kOtherHost); }
  // A request with credentials to the other host; its RC.
  int Administer(char type, const std::string& user, const std::string& password,
                 std::string payload = std::string(16, '\0')) {
    // Sends the given type with the given credentials and payload (16 zero bytes by default) and
    // frees any answer; only the RC comes back.
    RpcHeader request = rpc::RequestHeader(static_cast<std::uint8_t>(type), 1,
                                           static_cast<std::uint32_t>(payload.size()));
    rpc::SetCredentials(&request, user.c_str(), password.c_str());
    RpcHeader response;
    void* answer = nullptr;
    const int rc = QVT_RPC(Target(), &request, payload.data(), &response, &answer);
    std::free(answer);
    return rc;
  }
  // Sends the request with the made user's own name and password.
  int Administer(char type, std::string payload = std::string(16, '\0')) {
    return Administer(type, user_.name(), user_.password(), std::move(payload));
  }

  qvt::test::SystemUser user_{"qvtpam"};
  ProductHost host_{"MINBUILD=16"};
};

TEST_F(AdministratorTest, PamDecidesForTheAdministrator) {
  struct Case {
    std::string user, password;
    int rc;
  };
  const Case cases[] = {{user_.name(), user_.password(), 0},
                        {user_.name(), "wrong", -8},
                        {"root", user_.password(), -8}};
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Administer('N', c.user, c.password), c.rc) << c.user << " " << c.rc;
    // A failed logon does not wait out the system's delay.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  }
  EXPECT_EQ(host_.Log().find(user_.password()), std::string::npos);
}

// While this host reloads its policy again and again, from several threads and another
// process, the administrator stays set: a remote administrator is served throughout.
TEST_F(AdministratorTest, AdministratorStaysWhileThePolicyIsReloaded) {
  // A one-rule policy gives every reload something to push while the administrator stays named.
  WriteFile(host_ / "config/policy.cfg", "10.1.2.3 8000 6 1 0 0 0\n");
  std::atomic<bool> reloading{true};
  std::atomic<int> emptied{0};
  // Polls the first byte of AdminUserID through CvLoad and counts every time it reads empty while
  // the reloads run.
  std::thread watcher([&] {
    while (reloading) {
      if (qvt::CvLoad(host_.cv().AdminUserID[0]) == '\0') ++emptied;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> reloaders;
  // Three threads push the local policy 20 times each, alongside the ten qvtctrl REINIT children
  // below.
  for (int i = 0; i < 3; ++i) {
    reloaders.emplace_back([] {
      for (int n = 0; n < 20; ++n) QVT_PushLocalConfig();
    });
  }
  std::vector<int> refused;
  // Each round starts a REINIT and sends one administrator request while it runs; any non-zero RC
  // is recorded.
  for (int n = 0; n < 10; ++n) {
    qvt::test::Child reinit({QVTCTRL_PATH, "REINIT"});
    const int rc = Administer('N');
    if (rc != 0) refused.push_back(rc);
    EXPECT_EQ(reinit.Wait(10000), 0);
  }
  for (std::thread& r : reloaders) r.join();
  // The watcher is stopped only after the reloaders finish, so it covers the whole reload period.
  reloading = false;
  watcher.join();
  EXPECT_EQ(emptied, 0);
  EXPECT_EQ(refused, std::vector<int>{});
  EXPECT_STREQ(host_.cv().AdminUserID, user_.name().c_str());
}

// The served control request runs its commands as this host's own: on a host with an
// administrator, REPORT works there, and STATUS EXIT does not end qvttask.
TEST_F(AdministratorTest, ControlRequestRunsItsCommandsAsThisHost) {
  // Packs a ControlRecord holding the command and its first argument into the payload bytes of a
  // 'B' request.
  auto control = [](const char* command, const char* argument) {
    rpc::ControlRecord record{};
    std::strcpy(record.Command, command);
    std::strcpy(record.Argument1, argument);
    return std::string(reinterpret_cast<const char*>(&record), sizeof record);
  };
  // Both control commands answer 0. The log then shows the report line and the active status, with
  // no REPORT failure, and a later 'H' still succeeds, so STATUS EXIT left qvttask running.
  EXPECT_EQ(Administer('B', control("REPORT", "")), 0);
  EXPECT_EQ(Administer('B', control("STATUS", "EXIT")), 0);
  EXPECT_TRUE(Eventually([&] {
    const std::string log = host_.Log();
    return log.find("QVT_I_0006 LastResetTime") != std::string::npos &&
           log.find("QVT_I_0010 Compacta is active.") != std::string::npos;
  }));
  EXPECT_EQ(host_.Log().find("QVT_E_0033 The 'REPORT' request failed"), std::string::npos);
  EXPECT_EQ(Administer('H'), 0);  // still serving
}

// Set-configs through qvttask's workers and another process at once leave the file
// and the kernel component agreeing.
TEST_F(AdministratorTest, ConcurrentSetConfigsThroughTheProductPort) {
  // Eight rounds of the race, each set-config sent as an administrator's 'S' over TCP to the other
  // host.
  RaceSetConfigs(host_ / "config/policy.cfg", 8,
                 [this](const std::string& policy) { return Administer('S', policy); });
}

}  // namespace
