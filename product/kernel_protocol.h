// How a process of the family talks to the kernel component (the stand-in lives in
// qvttask, kernel/). One call is one connection on a Unix stream socket (mode 0600,
// path from the setting KernelSocket, else MarlinPath + "qvtsys.sock"):
//
//   request  "QVTK"  u32 code     u32 length  then length bytes of argument
//   reply    "QVTR"  i32 result   u32 length  then length bytes of output
//
// All integers little-endian; bodies are at most kMaxBody bytes. The result is the
// call's result (100 done, 101 no answer); a call the component does not know, or
// whose argument has the wrong size, is answered 101 with no output, and the
// component goes on serving.
//
// Arguments and outputs by code:
//   1234 RPC          in: request header (124, host order) + its payload
//                         (Count x RecSize) + the response header as prepared
//                         (its Count x RecSize is the room for the answer)
//                     out: response header (124) + at most that room of payload
//                     The headers are the request protocol's RpcHeader (rpc/), its
//                     fields in host order; to this layer they are 124-byte images.
//   1237 dump table   in: u32 table id
//   1239 status       out: u32 state (0 inactive, 1 activating, 2 active, 3 stopping)
//   1240 reinitialise, 1243 trace level, 1246 dump level, 1258 local address:
//                     in: the 1508-byte common vector
//   1241, 1247 trace / hook program   in: the name, at most 15 bytes, no NUL
//   1242, 1248 trace / hook process   in: u32 process id
//   1244, 1245 next trace / message record   out: one 188-byte record (result 100),
//                     or nothing with result 101 when none is left
//   1251 host information   out: u16 version word, u16 OS word, u32 flags (bit 0
//                     International)
//   1252 report       out: 31 u32: LastResetTime, the 26 counters, 4 unused
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qvt::kernel {

inline constexpr char kRequestMagic[4] = {'Q', 'V', 'T', 'K'};
inline constexpr char kReplyMagic[4] = {'Q', 'V', 'T', 'R'};
inline constexpr std::size_t kFrameSize = 12;
inline constexpr std::size_t kMaxBody = 4u << 20;

enum Code : std::uint32_t {
  kRpc = 1234,
  kDumpTable = 1237,
  kStatus = 1239,
  kReinitialise = 1240,
  kTraceProgram = 1241,
  kTracePid = 1242,
  kTraceLevel = 1243,
  kNextTrace = 1244,
  kNextMessage = 1245,
  kDumpLevel = 1246,
  kHookProgram = 1247,
  kHookPid = 1248,
  kHostInfo = 1251,
  kReport = 1252,
  kLocalAddress = 1258,
};

inline constexpr std::size_t kRecordSize = 188;
inline constexpr std::size_t kRecordTextSize = 176;
inline constexpr std::size_t kHostInfoSize = 8;
inline constexpr std::size_t kReportWords = 31;
inline constexpr std::size_t kReportSize = kReportWords * 4;
inline constexpr std::size_t kNameChars = 15;
inline constexpr std::size_t kRpcHeaderImageSize = 124;

// What a call carries in and out.
enum class Argument { kNone, kValue, kName, kBlock, kRpc };
struct CodeInfo {
  Code code;
  Argument argument;
  std::size_t output;  // fixed output size; 0 for none or (1234) variable
};

// The code's row, or null for a code the component does not know.
const CodeInfo* FindCode(std::uint32_t code);

// The 12 bytes in front of a request and of a reply. A frame is read as a request's
// (or a reply's) only with its magic, and never with a length above kMaxBody.
struct Frame {
  std::uint32_t word;    // a request's code; a reply's result (an i32)
  std::uint32_t length;  // of the argument or output that follows
};
void EncodeRequestFrame(const Frame& frame, std::uint8_t* out);
void EncodeReplyFrame(const Frame& frame, std::uint8_t* out);
std::optional<Frame> DecodeRequestFrame(const std::uint8_t* in);
std::optional<Frame> DecodeReplyFrame(const std::uint8_t* in);

}  // namespace qvt::kernel
