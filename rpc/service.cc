/*
 * The local path of requests: a table of handlers keyed by type, Dispatch to run them, AdminCheck
 * to decide who may run administrative ones, and routing between this host and others. Dispatch
 * looks up the row, runs AdminCheck for admin types, calls the handler, then Settles the response
 * so Count and RecSize describe only the payload of a successful answer. Call and SendMessage map
 * local targets to 0 through Localised and dispatch them here; every other target goes over the
 * transport. KernelRequest passes a request to the kernel component by system call and accepts
 * only an answer that describes itself. The control runner sits in an atomic that SetControlRunner
 * sets and BoundControlRunner reads.
 */
#include "rpc/service.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "common/address.h"
#include "common/cv.h"
#include "diag/trace.h"
#include "product/kernel_protocol.h"
#include "product/syscall.h"
#include "rpc/datagram.h"
#include "rpc/handlers.h"
#include "rpc/login_guard.h"
#include "rpc/peer_reports.h"
#include "rpc/transport.h"

QVT_TRACE_MODULE("crpc");

namespace qvt::rpc {
namespace {

// Each row holds a type, its trace format, its handler and whether the response is rebuilt before
// the handler runs. FindHandler takes the first row that matches; 'C', 'E' and 'c' share
// KernelServed.
constexpr HandlerRow kHandlers[] = {
    {'A', "Local RPC alter runtime handler from host %i", AlterRuntime, false},
    {'B', "Local RPC Control Request handler from host %i", ControlRequest, true},
    {'C', "Local RPC clear cache handler from host %i", KernelServed, true},
    {'D', "Local RPC Discovery Request handler from host %i", Discovery, false},
    {'E', "Local RPC reset runtime handler from host %i", KernelServed, true},
    {'G', "Local RPC Get Config handler from host %i", GetConfig, false},
    {'H', "Local RPC HostInfo Request handler from host %i", HostInfo, false},
    {'L', "Local RPC Get Log handler from host %i", GetLog, false},
    {'M', "Local user/event message handler from host %i", UserMessage, false},
    {'N', "Local RPC ReportInfo Request handler from host %i", ReportInfo, false},
    {'R', "Local RPC Runtime handler from host %i", Runtime, false},
    {'S', "Local RPC Set Config handler from host %i", SetConfig, false},
    {'T', "Local RPC detail runtime handler from host %i", DetailRuntime, false},
    {'X', "Local RPC Delete Log handler from host %i", DeleteLog, false},
    {'c', "Sniffer control message handler from host %i", KernelServed, true},
};

// Atomic so that it can be set and read from different threads without a lock; it stays null until
// SetControlRunner is called.
std::atomic<ControlRunner> g_controlRunner{nullptr};

// Count and RecSize describe the payload, which only a successful response carries.
void Settle(Response* response) {
  // For example, a handler that returns RC -5 with a payload loses the payload, and Count and
  // RecSize become 0.
  if (response->header.RC != 0) response->payload.Reset();
  if (response->payload.empty()) response->header.Count = response->header.RecSize = 0;
}

}  // namespace

const HandlerRow* FindHandler(std::uint8_t type) {
  for (const HandlerRow& row : kHandlers) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

Response Dispatch(const Request& request) {
  const RpcHeader& header = request.header;
  // Reports that a requester on another host causes are held to a pace.
  const std::uint32_t peer = request.caller.trusted() ? 0 : request.caller.address();
  // Dumps use this copy instead of the header itself.
  const RpcHeader shown = Redacted(header);
  Response response;
  response.header = PreparedResponse(header);
  const HandlerRow* row = FindHandler(header.Type);
  if (row == nullptr) {
    if (peer == 0 || PeerReportWanted(PeerReport::kRequestRefused, peer)) {
      QVT_TRACE(0, "Not supported RPC request type %d from host %i", header.Type, header.SrcAddr);
      QVT_DUMP(1, &shown, kRpcHeaderSize);
    }
    response.header.RC = RPC_UNSUPPORTED;
  } else {
    QVT_TRACE(3, RuntimeFormat{row->trace}, header.SrcAddr);
    QVT_DUMP(3, &shown, kRpcHeaderSize);
    if (!request.payload.empty()) {
      QVT_DUMP(4, request.payload.data(), static_cast<long>(request.payload.size()));
    }
    const TypeInfo* type = FindType(header.Type);
    // When the check refuses, it has already set the response's RC and the handler never runs.
    if (!type->admin || AdminCheck(request.caller, header, &response.header)) {
      // Rows marked rebuildFirst ('B', 'C', 'E', 'c') start from a fresh response header, and only
      // after the check has passed.
      if (row->rebuildFirst) response.header = ResponseHeader(header, 0, 0);
      response = row->handler(request, std::move(response));
      Settle(&response);
      if (!response.payload.empty()) {
        QVT_DUMP(4, response.payload.data(), static_cast<long>(response.payload.size()));
      }
    }
  }
  // Settling again covers the refused and unsupported paths; a second Settle changes nothing.
  Settle(&response);
  if (response.header.RC != 0 &&
      (peer == 0 || PeerReportWanted(PeerReport::kFailedRequest, peer))) {
    QVT_TRACE(0, "Bad RPC RC in QVT_RPC: %d", response.header.RC);
  }
  return response;
}

std::uint32_t Localised(std::uint32_t target, bool datagram) {
  // target is in network order. 0 and the broadcast address pass through unchanged, and an address
  // of this host becomes 0 so the request is handled here.
  if (target == 0 || target == 0xFFFFFFFF || !QVT_IsLocalAddress(target)) return target;
  if (datagram) {
    QVT_TRACE(2, "Assuming remote host is local for UDP message %i", ntohl(target));
  } else {
    QVT_TRACE(2, "Assuming remote host is local %i", ntohl(target));
  }
  return 0;
}

Response Call(std::uint32_t target, const Caller& caller, RpcHeader& request,
              std::span<std::uint8_t> payload) {
  target = Localised(target, false);
  if (target == 0) return Dispatch(Request{caller, request, payload});
  // The caller does not travel: the remote host sees the address of the connection the request
  // came on.
  return Exchange(target, request, payload);
}

namespace {

// The login of a requester on another host, through the guard of its address.
// *checked is false when the guard refused it unchecked (reported already).
bool GuardedLogin(const Caller& caller, std::uint32_t address, bool* checked) {
  LoginGuard& guard = AdminLoginGuard();
  std::chrono::milliseconds left{};
  // Only the verdict kTry leads to a credential check. The time left is rounded up to seconds: for
  // example, 1500 ms gives (1500+999)/1000 = 2.
  const LoginGuard::Verdict verdict = guard.Begin(address, &left);
  *checked = verdict == LoginGuard::Verdict::kTry;
  if (!*checked) {
    if (PeerReportWanted(PeerReport::kLogin, address)) {
      const char* why = verdict == LoginGuard::Verdict::kLockedOut ? "locked out"
                        : verdict == LoginGuard::Verdict::kBusy
                            ? "a login of that host is under way"
                            : "too soon after a failed login";
      QVT_REPORT(QVT_LOG_SECURITY,
                 "QVT_S_0102 Administrator login from host %i refused unchecked: %s (%d seconds "
                 "left).",
                 address, why, static_cast<int>((left.count() + 999) / 1000));
    }
    return false;
  }
  const Deadline start = IoClock::now();
  // Copies are taken, so the caller's enciphered credentials stay untouched by Login.
  Caller::Credential userID = caller.userID();
  Caller::Credential password = caller.password();
  const bool passed = Login(userID, password);
  const LoginPolicy policy = guard.policy();
  if (!passed) PadFailedLogin(start, policy.failureTime);
  // A true result from End is what triggers the lockout report; the lockout is shown in whole
  // seconds, truncated, so 90500 ms shows as 90.
  if (guard.End(address, passed)) {
    QVT_REPORT(QVT_LOG_SECURITY,
               "QVT_S_0101 Administrator logins from host %i are locked out for %d seconds after "
               "%d failed attempts.",
               address, static_cast<int>(policy.lockout.count() / 1000), policy.failureLimit);
  }
  return passed;
}

}  // namespace

bool AdminCheck(const Caller& caller, const RpcHeader& request, RpcHeader* response) {
  if (caller.trusted()) return true;
  const std::uint32_t address = caller.address();
  const COMMONVECTOR* cv = pCommonVector;
  // Callers on this host (address 0) are not affected by EnableIncomingAdmin.
  if (cv != nullptr && CvLoad(cv->EnableIncomingAdmin) == 0 && address != 0) {
    if (PeerReportWanted(PeerReport::kAdminDisabled, address)) {
      QVT_TRACE(0, "Remote admin not supported! RPC request type %d from %i", request.Type,
                address);
    }
    response->RC = RPC_ADMIN_DISABLED;
    return false;
  }
  // Without an administrator set, only callers on this host administer it.
  const bool open = cv == nullptr || cv->AdminUserID[0] == '\0';
  // Without an administrator, only address 0 passes. With one, local callers log in directly and
  // remote ones go through the guard.
  if (open) {
    if (address == 0) return true;
  } else if (address == 0) {
    Caller::Credential userID = caller.userID();
    Caller::Credential password = caller.password();
    if (Login(userID, password)) return true;
  } else {
    bool checked = true;
    if (GuardedLogin(caller, address, &checked)) return true;
    if (!checked) {
      response->RC = RPC_LOGIN_FAILED;
      // A login the guard refused unchecked was already reported, so nothing more is logged.
      return false;
    }
  }
  response->RC = RPC_LOGIN_FAILED;
  // Failed remote logins are reported only at the pace PeerReportWanted allows.
  if (address != 0 && !PeerReportWanted(PeerReport::kLogin, address)) return false;
  // The user id stays out of the log, as the password does.
  if (QVT_IsLocalAddress(htonl(address))) {
    QVT_TRACE(0, "Invalid login attempt from host '%i' for user '%s'", address, "***");
  } else {
    QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0024 Invalid login attempt from host '%i' for user '%s'",
               address, "***");
  }
  return false;
}

std::size_t KernelRequest(const RpcHeader& request, std::span<const std::uint8_t> payload,
                          RpcHeader* response, std::span<std::uint8_t> room) {
  static_assert(kernel::kRpcHeaderImageSize == kRpcHeaderSize);
  int result = QVT_SYS_NOANSWER;
  // The payload must match the request's Count x RecSize exactly; otherwise no system call is made
  // and the RC becomes RPC_FAILED.
  if (PayloadLength(request) == payload.size()) {
    const HeaderImage requestImage = ImageOf(request);
    const HeaderImage responseImage = ImageOf(*response);
    QVT_RPCCALL call{requestImage, payload, responseImage, room.size(), {}};
    result = QVT_SysCall(kernel::kRpc, &call);
    if (result == QVT_SYS_OK && call.answer.size() >= kRpcHeaderSize) {
      const RpcHeader answer = FromImage(call.answer.data());
      const std::size_t bytes = call.answer.size() - kRpcHeaderSize;
      // For example, an answer of 124 + 40 bytes whose header says 4 x 10 is taken only if room
      // holds at least 40 bytes.
      if (PayloadLength(answer) == bytes && bytes <= room.size()) {
        *response = answer;
        if (bytes > 0) std::memcpy(room.data(), call.answer.data() + kRpcHeaderSize, bytes);
        return bytes;
      }
    }
    // An answer that does not describe itself is no answer.
    if (result == QVT_SYS_OK) result = QVT_SYS_NOANSWER;
  }
  QVT_REPORT(QVT_LOG_ERROR, "#P system error (%d) making RPC system call (%c:%c)", result,
             request.Kind, request.Type);
  // No answer gives RPC_FAILED; any other failed result gives RPC_KERNEL_REJECTED.
  response->RC = result == QVT_SYS_NOANSWER ? RPC_FAILED : RPC_KERNEL_REJECTED;
  response->Count = response->RecSize = 0;
  return 0;
}

void HandleMessage(std::span<std::uint8_t> message, bool fromPeer) {
  // A message shorter than a header is ignored without a trace.
  if (message.size() < kRpcHeaderSize) return;
  const RpcHeader header = FromImage(message.data());
  // A copy to dump, without the header's credential fields.
  std::uint8_t shown[kDatagramMessageSize];
  // The copy is bounded by the size of shown, kDatagramMessageSize.
  const std::size_t dumped = std::min(message.size(), kDatagramMessageSize);
  std::memcpy(shown, message.data(), dumped);
  RedactImage({shown, dumped});
  switch (header.Type) {
    case 'J':
      QVT_TRACE(3, "Local RPC clear cache message handler from host %i", header.SrcAddr);
      QVT_DUMP(3, shown, static_cast<long>(dumped));
      return ClearCacheMessageReceived(message);
    case 'O':
      QVT_TRACE(3, "Local RPC boot message handler from host %i", header.SrcAddr);
      QVT_DUMP(3, shown, static_cast<long>(dumped));
      return BootMessageReceived(message);
    default:
      // Messages from peers are paced by their header's SrcAddr, and local ones are always
      // reported.
      if (fromPeer && !PeerReportWanted(PeerReport::kUnsupportedMessage, header.SrcAddr)) return;
      QVT_TRACE(0, "Not supported RPC request type %d from host %i", header.Type, header.SrcAddr);
      QVT_DUMP(1, shown, static_cast<long>(dumped));
  }
}

int SendMessage(std::uint32_t target, std::span<std::uint8_t> message) {
  target = Localised(target, true);
  if (target != 0) return SendDatagram(target, message);
  HandleMessage(message);
  return 0;
}

ClearCacheRequest::ClearCacheRequest(std::uint32_t sender, std::uint32_t address,
                                     std::uint8_t global, std::uint8_t hostCache)
    : header(RequestHeader('C', 1, sizeof(ClearCacheRecord))) {
  header.Flags = 0;
  header.SrcAddr = sender;
  ClearCacheRecord record{};
  record.Address = address;
  record.Global = global;
  record.HostCache = hostCache;
  std::memcpy(payload, &record, sizeof record);
}

int SendClearCache(std::uint32_t target, std::uint32_t sender, std::uint32_t address,
                   std::uint8_t global, std::uint8_t hostCache) {
  ClearCacheRequest request(sender, address, global, hostCache);
  // The caller is an untrusted requester at sender with the header's credentials, so a local
  // dispatch treats it as it treats any requester.
  return Call(target, Caller::Requester(sender, request.header), request.header, request.payload)
      .header.RC;
}

void SetControlRunner(ControlRunner runner) { g_controlRunner = runner; }

ControlRunner BoundControlRunner() { return g_controlRunner; }

}  // namespace qvt::rpc
