// Arbitrary payloads handed to the local handlers as a peer on the network sends them:
// 'M' user messages, 'B' control requests (into a stand-in interpreter that runs
// nothing and checks that the words it gets are printable), 'L' log requests, 'R' and
// 'T' runtime requests, and the datagram messages 'J' and 'O'. The first byte picks the
// type, the second the selector; the rest is the payload. There is no kernel component
// and no product directory: what would reach them fails as it does on such a host.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/cv.h"
#include "rpc/handlers.h"
#include "rpc/service.h"
#include "rpc/wire.h"

namespace rpc = qvt::rpc;

namespace {

void CheckPrintable(const char* word) {
  for (const char* p = word; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) std::abort();
  }
}

void StandIn(const char* command, const char* argument1, const char* argument2) {
  CheckPrintable(command);
  CheckPrintable(argument1);
  CheckPrintable(argument2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static COMMONVECTOR cv;
  std::strcpy(cv.MarlinPath, "/nonexistent/qvt-fuzz/");
  cv.TraceLevel = 0;
  cv.DumpLevel = 0;
  cv.VersInfo = 0x0210;
  pCommonVector = &cv;
  rpc::SetControlRunner(StandIn);
  if (size < 2) return 0;
  static constexpr std::uint8_t kTypes[] = {'M', 'B', 'L', 'R', 'T', 'J', 'O'};
  const std::uint8_t type = kTypes[data[0] % sizeof kTypes];
  const std::uint8_t selectors[] = {'U', 'S', data[1]};
  std::vector<std::uint8_t> payload(data + 2, data + size);
  if (type == 'J' || type == 'O') {
    std::vector<std::uint8_t> message(kRpcHeaderSize + payload.size());
    RpcHeader header = rpc::RequestHeader(type, 1, static_cast<std::uint32_t>(payload.size()));
    header.SrcAddr = 0x0A000001;
    std::memcpy(message.data(), &header, sizeof header);
    std::copy(payload.begin(), payload.end(), message.begin() + kRpcHeaderSize);
    rpc::HandleMessage(message, true);
  } else {
    RpcHeader header = rpc::RequestHeader(type, 1, static_cast<std::uint32_t>(payload.size()));
    header.Selector = selectors[data[1] % 3];
    header.SrcAddr = 0x0A000001;
    // Administrative types as a trusted caller, so that their handlers run.
    const rpc::Caller caller = rpc::FindType(type)->admin
                                   ? rpc::Caller::Trusted()
                                   : rpc::Caller::Requester(0x0A000001, header);
    const rpc::Response response = rpc::Dispatch(rpc::Request{caller, header, payload});
    if (response.header.RC != 0 && !response.payload.empty()) std::abort();
    if (rpc::PayloadLength(response.header).value_or(0) != response.payload.size()) std::abort();
  }
  rpc::SetControlRunner(nullptr);
  pCommonVector = nullptr;
  return 0;
}
