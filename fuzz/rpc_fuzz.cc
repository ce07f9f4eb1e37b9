// Arbitrary bytes as a request off the wire: the header decoded, the payload
// converted both ways by its type and kind (and must come back as it was), and the
// same bytes as a datagram message through unscrambling and decoding.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/cv.h"
#include "rpc/rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static COMMONVECTOR log;
  std::strcpy(log.MarlinPath, "/nonexistent/qvt-fuzz/");
  log.TraceLevel = 0;
  log.DumpLevel = 0;
  pCommonVector = &log;

  if (size >= kRpcHeaderSize) {
    RpcHeader header;
    qvt::DecodeHeader(data, &header);
    std::uint8_t again[kRpcHeaderSize];
    qvt::EncodeHeader(header, again);
    if (std::memcmp(again, data, kRpcHeaderSize) != 0) std::abort();

    std::vector<std::uint8_t> payload(data + kRpcHeaderSize, data + size);
    QVT_RPCToHost(header.Type, header.Kind, &header, payload.data(), payload.size());
    QVT_RPCToNet(header.Type, header.Kind, &header, payload.data(), payload.size());
    if (!std::equal(payload.begin(), payload.end(), data + kRpcHeaderSize)) std::abort();
  }

  // Only 'J' and 'O' reach handlers, which would send requests on; keep the rest.
  if (size > 5 && data[5] != 'J' && data[5] != 'O') {
    std::vector<std::uint8_t> message(data, data + size);
    qvt::HandleDatagram(message.data(), message.size(), 0x0A000001);
  }
  pCommonVector = nullptr;
  return 0;
}
