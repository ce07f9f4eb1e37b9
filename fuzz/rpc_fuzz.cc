// Arbitrary bytes as a request off the wire: the header decoded, the payload
// converted both ways by its type and kind (and must come back as it was), the bytes
// received as a header through the compatibility check, and the same bytes as a
// datagram message through unscrambling, checking and decoding.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/cv.h"
#include "common/io.h"
#include "rpc/datagram.h"
#include "rpc/service.h"
#include "rpc/transport.h"
#include "rpc/wire.h"

namespace rpc = qvt::rpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static COMMONVECTOR log;
  std::strcpy(log.MarlinPath, "/nonexistent/qvt-fuzz/");
  log.TraceLevel = 0;
  log.DumpLevel = 0;
  pCommonVector = &log;

  if (size >= kRpcHeaderSize) {
    RpcHeader header;
    rpc::DecodeHeader(data, &header);
    std::uint8_t again[kRpcHeaderSize];
    rpc::EncodeHeader(header, again);
    if (std::memcmp(again, data, kRpcHeaderSize) != 0) std::abort();

    std::vector<std::uint8_t> payload(data + kRpcHeaderSize, data + size);
    rpc::PayloadToHost(header.Type, header.Kind, header.Count, payload);
    rpc::PayloadToNet(header.Type, header.Kind, header.Count, payload);
    if (!std::equal(payload.begin(), payload.end(), data + kRpcHeaderSize)) std::abort();
  }

  // As a peer's header arrives: whatever it holds, the receive ends and says how.
  int pair[2];
  if (size > 0 && size <= 4096 && socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) {
    const qvt::UniqueFd ours(pair[0]), theirs(pair[1]);
    qvt::SendAll(theirs.get(), data, size);
    shutdown(theirs.get(), SHUT_WR);
    std::uint8_t header[kRpcHeaderSize] = {};
    const rpc::ReceiveResult r =
        rpc::ReceivePieces(ours.get(), header, sizeof header, true, qvt::DeadlineIn({}), 7);
    if (r.outcome == rpc::Received::kAll && size < kRpcHeaderSize) std::abort();
  }

  // Only 'J' and 'O' reach handlers, which would send requests on; keep the rest.
  if (size > 5 && data[5] != 'J' && data[5] != 'O') {
    std::vector<std::uint8_t> message(data, data + size);
    if (rpc::OpenDatagram(message, 0x0A000001)) rpc::HandleMessage(message);
  }
  pCommonVector = nullptr;
  return 0;
}
