#include "product/kernel_protocol.h"

#include <sys/socket.h>

#include <cerrno>
#include <iterator>

#include "common/cv.h"

namespace qvt::kernel {

const CodeInfo* FindCode(std::uint32_t code) {
  static constexpr CodeInfo kCodes[] = {
      {kRpc, Argument::kRpc, 0},
      {kDumpTable, Argument::kValue, 0},
      {kStatus, Argument::kNone, 4},
      {kReinitialise, Argument::kBlock, 0},
      {kTraceProgram, Argument::kName, 0},
      {kTracePid, Argument::kValue, 0},
      {kTraceLevel, Argument::kBlock, 0},
      {kNextTrace, Argument::kNone, kRecordSize},
      {kNextMessage, Argument::kNone, kRecordSize},
      {kDumpLevel, Argument::kBlock, 0},
      {kHookProgram, Argument::kName, 0},
      {kHookPid, Argument::kValue, 0},
      {kHostInfo, Argument::kNone, kHostInfoSize},
      {kReport, Argument::kNone, kReportSize},
      {kLocalAddress, Argument::kBlock, 0},
  };
  for (const CodeInfo& info : kCodes) {
    if (info.code == code) return &info;
  }
  return nullptr;
}

bool SendAll(int fd, const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReceiveAll(int fd, void* data, std::size_t length) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (length > 0) {
    ssize_t n = recv(fd, p, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace qvt::kernel
