/*
 * Builds and reads the 12-byte frames of the kernel protocol and maps each call code to what it
 * carries. Encode writes the magic, then word and length little-endian. Decode accepts a frame
 * only with the expected magic and a length within kMaxBody, so a request frame is never taken for
 * a reply, and a garbled length cannot make a caller size a huge body. FindCode looks a code up in
 * a fixed table.
 */
#include "product/kernel_protocol.h"

#include <cstring>
#include <iterator>

#include "common/bytes.h"
#include "common/cv.h"

namespace qvt::kernel {
namespace {

void Encode(const char (&magic)[4], const Frame& frame, std::uint8_t* out) {
  std::memcpy(out, magic, 4);
  StoreLittle32(out + 4, frame.word);
  StoreLittle32(out + 8, frame.length);
}

std::optional<Frame> Decode(const char (&magic)[4], const std::uint8_t* in) {
  if (std::memcmp(in, magic, 4) != 0) return std::nullopt;
  const Frame frame{LoadLittle32(in + 4), LoadLittle32(in + 8)};
  // A length above kMaxBody (4 MiB) is rejected here, before any caller sizes a buffer from it.
  if (frame.length > kMaxBody) return std::nullopt;
  return frame;
}

}  // namespace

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
  // A linear scan over the fifteen rows; an unknown code yields null.
  for (const CodeInfo& info : kCodes) {
    if (info.code == code) return &info;
  }
  return nullptr;
}

void EncodeRequestFrame(const Frame& frame, std::uint8_t* out) {
  Encode(kRequestMagic, frame, out);
}
void EncodeReplyFrame(const Frame& frame, std::uint8_t* out) { Encode(kReplyMagic, frame, out); }
std::optional<Frame> DecodeRequestFrame(const std::uint8_t* in) {
  return Decode(kRequestMagic, in);
}
std::optional<Frame> DecodeReplyFrame(const std::uint8_t* in) { return Decode(kReplyMagic, in); }

}  // namespace qvt::kernel
