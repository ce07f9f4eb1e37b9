#include "product/kernel_protocol.h"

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

}  // namespace qvt::kernel
