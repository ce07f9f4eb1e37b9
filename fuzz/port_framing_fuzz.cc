// Arbitrary bytes as a peer sends them to the product port, offline: the header
// examined as the server does while its pieces arrive (the first byte sets the piece
// size), then the payload it announces bounded, converted to host order and back
// (which must give it back unchanged), and the refusal or answer header encoded.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "common/cv.h"
#include "rpc/product_port.h"
#include "rpc/wire.h"

namespace rpc = qvt::rpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static COMMONVECTOR cv;
  cv.TraceLevel = 0;
  cv.DumpLevel = 0;
  cv.VersInfo = 0x0210;
  pCommonVector = &cv;
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 40;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);

  std::size_t got = 0;
  rpc::HeaderExamination e;
  while (got < bytes.size() && got < kRpcHeaderSize) {
    got = std::min({got + piece, bytes.size(), kRpcHeaderSize});
    e = rpc::ExamineHeader(bytes.first(got), 0x0A000001);
    if (e.outcome != rpc::HeaderExamination::kMore) break;
  }
  if (e.header.SrcAddr != 0x0A000001) std::abort();
  switch (e.outcome) {
    case rpc::HeaderExamination::kMore:
      if (got >= kRpcHeaderSize) std::abort();
      break;
    case rpc::HeaderExamination::kRefuse: {
      if (e.rc != RPC_INCOMPATIBLE && got < kRpcHeaderSize) std::abort();
      std::uint8_t wire[kRpcHeaderSize];
      rpc::EncodeHeader(rpc::ResponseHeader(e.header, 0, 0), wire);
      break;
    }
    case rpc::HeaderExamination::kAccept: {
      const rpc::TypeInfo* type = rpc::FindType(e.header.Type);
      if (got != kRpcHeaderSize || type == nullptr || type->datagram ||
          e.payload > type->requestBound || rpc::PayloadLength(e.header) != e.payload) {
        std::abort();
      }
      std::vector<std::uint8_t> payload(e.payload);
      const std::size_t have = std::min(e.payload, bytes.size() - got);
      if (have > 0) std::memcpy(payload.data(), bytes.data() + got, have);
      const std::vector<std::uint8_t> sent = payload;
      const RpcHeader& h = e.header;
      rpc::PayloadToHost(h.Type, h.Kind, h.Count, payload);
      rpc::PayloadToNet(h.Type, h.Kind, h.Count, payload);
      if (payload != sent) std::abort();
      break;
    }
  }
  pCommonVector = nullptr;
  return 0;
}
