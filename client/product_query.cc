/*
 * Asks the product on a host for its host information over one TCP connection and turns the reply
 * into a ProductAnswer and a line for the user. AskProduct optionally binds the source address,
 * connects, sends a request header followed by 16 zero bytes, and reads one response header. Only
 * when the result code is RPC_OK does it hand the rest of the stream to TakeRecord, which reads
 * the payload and fills in the product flags and system name. One deadline, computed once from
 * wait, bounds the whole exchange, not each step. Every failure ends as text in answer.problem,
 * never as an error return.
 */
#include "client/product_query.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "client/units.h"
#include "common/io.h"
#include "rpc/wire_format.h"

namespace demo {
namespace {

namespace rpc = qvt::rpc;

// The 16 zero bytes that the product's own information requests carry.
constexpr std::uint32_t kInfoRequestSize = 16;
// The version word of this client's requests: only the compatibility level, which the
// product checks; version and build 0, since the client is not the product.
constexpr std::uint16_t kClientVersInfo = rpc::kCompatLevel << 8;

// ETIMEDOUT and EAGAIN both read as a timeout and name the whole wait, not the step that ran out.
std::string Reason(int err, std::chrono::milliseconds wait) {
  switch (err) {
    case ECONNREFUSED:
      return "connection refused";
    case ETIMEDOUT:
    case EAGAIN:
      return "no answer within " + SecondsText(wait);
    default:
      return std::strerror(err);
  }
}

// Only reached with a result code other than RPC_OK; any code not listed gets the generic text.
const char* ResultMeaning(std::int16_t rc) {
  switch (rc) {
    case RPC_KERNEL_REJECTED:
      return "its kernel component refused the request";
    case RPC_FAILED:
      return "its kernel component did not answer";
    case RPC_UNSUPPORTED:
      return "it does not know the request";
    case RPC_INCOMPATIBLE:
      return "it is of another compatibility level";
    default:
      return "it failed";
  }
}

// The host information record of a response with RC 0 and its payload, or nothing.
void TakeRecord(const RpcHeader& header, int fd, qvt::Deadline deadline, ProductAnswer* answer) {
  // The size comes from the peer's header, so it is checked before it sizes an allocation: there
  // must be at least one whole HostInfoRecord, and no more than the 'H' type's response bound. The
  // message quotes the header's Count and RecSize.
  const std::optional<std::size_t> length = rpc::PayloadLength(header);
  const rpc::TypeInfo* type = rpc::FindType('H');
  if (!length || *length < sizeof(rpc::HostInfoRecord) || *length > type->responseBound) {
    answer->problem = "its answer carries " + std::to_string(header.Count) + " x " +
                      std::to_string(header.RecSize) + " bytes, no host information";
    return;
  }
  std::optional<rpc::Payload> payload = rpc::Payload::Allocate(*length);
  if (!payload) {
    answer->problem = "no memory for its answer";
    return;
  }
  // Same deadline as the connect and the request, so a slow record still counts against the single
  // wait.
  if (qvt::ReceiveAll(fd, payload->data(), payload->size(), deadline) != qvt::IoResult::kDone) {
    answer->problem = "its answer broke off";
    return;
  }
  // PayloadToHost rewrites the payload bytes in place, so it has to run before RecordFrom takes
  // its copy of the record.
  rpc::PayloadToHost('H', header.Kind, header.Count, payload->bytes());
  const auto record = rpc::RecordFrom<rpc::HostInfoRecord>(payload->bytes());
  // described is set only once the whole payload has arrived, so DescribeProduct and JsonProduct
  // can trust the flags below.
  answer->described = true;
  answer->vers_info = record.VersInfo;
  answer->os_info = record.OSInfo;
  answer->compacta = (record.Features & kFeatureCompacta) != 0;
  answer->cloaker = (record.Features & kFeatureCloaker) != 0;
  answer->international = (record.HostFlags[0] & kFlagInternational) != 0;
  // The other host's own words: shown, so never with control characters.
  for (char c : std::string(record.OSString, strnlen(record.OSString, sizeof record.OSString))) {
    // strnlen keeps to the field even without a terminating zero. Where char is signed, bytes
    // above 0x7F are negative and also become '?', as a tab (0x09) does.
    answer->os += c >= 0x20 && c < 0x7F ? c : '?';
  }
}

}  // namespace

ProductAnswer AskProduct(const in_addr& address, int port, const std::optional<in_addr>& source,
                         std::chrono::milliseconds wait) {
  ProductAnswer answer;
  answer.port = port;
  const qvt::Deadline deadline = qvt::DeadlineIn(wait);
  // Non-blocking, so the waits happen only in the helpers below that take the deadline.
  qvt::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    answer.problem = std::string("cannot create a socket: ") + std::strerror(errno);
    return answer;
  }
  // sin_port stays 0 from the value-initialisation, so only the source address is fixed and the
  // system picks the port.
  if (source) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = *source;
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      answer.problem = std::string("cannot send from that address: ") + std::strerror(errno);
      return answer;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = address;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (!qvt::ConnectBefore(fd.get(), to, deadline)) {
    // Reads errno as ConnectBefore left it.
    answer.problem = Reason(errno, wait);
    return answer;
  }

  // The request is a bare 'H' header followed by kInfoRequestSize bytes. wire starts all zero and
  // EncodeHeader fills only its first kRpcHeaderSize bytes, so the 16 trailing bytes stay zero.
  RpcHeader request = rpc::BareRequestHeader('H', 1, kInfoRequestSize);
  request.VersInfo = kClientVersInfo;
  std::uint8_t wire[kRpcHeaderSize + kInfoRequestSize] = {};
  rpc::EncodeHeader(request, *reinterpret_cast<std::uint8_t(*)[kRpcHeaderSize]>(wire));
  if (qvt::SendAll(fd.get(), wire, sizeof wire, deadline) != qvt::IoResult::kDone) {
    // A failed send with errno 0 is reported as a timeout.
    answer.problem = Reason(errno == 0 ? ETIMEDOUT : errno, wait);
    return answer;
  }
  std::uint8_t received[kRpcHeaderSize] = {};
  const rpc::ReceiveResult r =
      rpc::ReceivePieces(fd.get(), received, sizeof received, true, deadline, 0);
  if (r.outcome == rpc::Received::kFailed) {
    answer.problem = r.io == qvt::IoResult::kClosed ? "it closed the connection without an answer"
                     : r.io == qvt::IoResult::kTimedOut ? Reason(ETIMEDOUT, wait)
                                                        : Reason(errno, wait);
    return answer;
  }
  RpcHeader header;
  rpc::DecodeHeader(received, &header);
  // answered is set for any header, including an error result, so the version word is kept and
  // shown even then.
  answer.answered = true;
  answer.rc = header.RC;
  answer.vers_info = header.VersInfo;
  answer.os_info = header.OSInfo;
  if (header.RC != RPC_OK) {
    answer.problem = ResultMeaning(header.RC);
    return answer;
  }
  TakeRecord(header, fd.get(), deadline, &answer);
  return answer;
}

// The top three bits give the version and the low byte the build. For example, 0x0210 gives
// version 0 and build 16.
std::string VersionText(std::uint16_t vers_info) {
  return "version " + std::to_string(vers_info >> 13) + ", compatibility level " +
         std::to_string(rpc::CompatLevel(vers_info)) + ", build " +
         std::to_string(vers_info & 0xFF);
}

// There are three outcomes: no answer, an answer without the record, or the installed products.
// Each ends with what it means for the comparison.
std::string DescribeProduct(const ProductAnswer& answer, const std::string& host) {
  std::string line = "Product on " + host + " (port " + std::to_string(answer.port) + "): ";
  if (!answer.answered) {
    return line + "no answer (" + answer.problem +
           "); the comparison runs without the product, so expect no difference.";
  }
  if (!answer.described) {
    return line + "answered (" + VersionText(answer.vers_info) + ") but told nothing (" +
           answer.problem + "); whether Compacta compresses is unknown.";
  }
  // Names both products, one of them, or "no product" when the record lists neither.
  const char* products = answer.compacta && answer.cloaker ? "Compacta and Cloaker"
                         : answer.compacta                 ? "Compacta"
                         : answer.cloaker                  ? "Cloaker"
                                                           : "no product";
  line += std::string(products) + ", " + VersionText(answer.vers_info) +
          (answer.os.empty() ? "" : ", " + answer.os) + "; ";
  if (answer.compacta) return line + "Compacta is installed.";
  return line + "Compacta is NOT installed, so nothing compresses: expect no difference.";
}

}  // namespace demo
