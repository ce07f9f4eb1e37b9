// Calls into the product's kernel component (product/kernel_protocol.h says how
// they travel). Results: QVT_SYS_OK done, QVT_SYS_NOANSWER no answer, -1 when the
// component is not there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

enum : int { QVT_SYS_OK = 100, QVT_SYS_NOANSWER = 101, QVT_SYS_MISSING = -1 };

// A trace (1244) or message (1245) record of the kernel component.
struct QVT_KRECORD {
  std::uint32_t Type;  // a trace type, QVT_LOG_*
  std::uint32_t Unused;
  std::uint32_t Time;  // seconds since 1970, 0 when unknown
  char Text[176];      // NUL-terminated
};
static_assert(sizeof(QVT_KRECORD) == 188);

// The answer to 1251.
struct QVT_HOSTINFO {
  std::uint16_t Version;  // VersInfo layout
  std::uint16_t OSInfo;
  std::uint32_t Flags;  // bit 0 International
};

// An RPC request handed to the component (1234), as the byte images that travel
// (product/kernel_protocol.h); what they hold is the request protocol's business.
struct QVT_RPCCALL {
  std::span<const std::uint8_t> request;         // header image, kRpcHeaderImageSize
  std::span<const std::uint8_t> requestPayload;  // as the request header gives it
  std::span<const std::uint8_t> response;        // header image as prepared
  std::size_t answerRoom;                        // most payload bytes the answer may bring
  std::vector<std::uint8_t> answer;              // out: the response header image, then its payload
};

// What the argument points to, by code: 1234 QVT_RPCCALL; 1239 u32 (out); 1240,
// 1243, 1246, 1258 the common vector; 1241, 1247 a program name; 1244, 1245
// QVT_KRECORD (out); 1251 QVT_HOSTINFO (out); 1252 u32[31] (out). Codes whose
// argument is a number (1237, 1242, 1248) go through QVT_SysCallValue.
int QVT_SysCall(std::uint32_t code, void* argument);
int QVT_SysCallValue(std::uint32_t code, std::uint32_t value);

// At start-up: learns from the component whether the encryption module runs in
// international mode (sets the common vector's International flag).
int QVT_GetHostInfo();

// There is no resident window to post to here: reports that and posts nothing.
int QVT_Signal(int signal);

namespace qvt {

// A kernel component that lives in this process (qvttask) answers its calls
// directly, without the socket. Null ends that.
using KernelDirectCall = int (*)(void* context, std::uint32_t code,
                                 std::span<const std::uint8_t> in, std::vector<std::uint8_t>* out);
void SetKernelDirectCall(KernelDirectCall call, void* context);

// The component's socket: the setting KernelSocket, else MarlinPath + "qvtsys.sock"
// (the user's state directory without a product directory).
std::string KernelSocketPath();

}  // namespace qvt
