/*
 * Implements the C entry points declared in rpc.h, each turning raw pointers and lengths into
 * spans and handing the work to the wire, transport and service layers. Null data pointers become
 * empty spans, and a header whose Count x RecSize cannot be computed counts as having no payload.
 * Every path that can reach a handler first calls BindControl, so the control runner is set before
 * any dispatch. ServeRequest, ServeMessage and ServingOptions are what this host's product port
 * runs with.
 */
#include "rpc/rpc.h"

#include <algorithm>
#include <cstring>

#include "common/cv.h"
#include "common/io.h"
#include "common/settings.h"
#include "diag/trace.h"
#include "rpc/control.h"
#include "rpc/handlers.h"
#include "rpc/login_guard.h"
#include "rpc/service.h"
#include "rpc/transport.h"

QVT_TRACE_MODULE("crpc");

namespace qvt::rpc {
namespace {

// The control request 'B' runs the control interpreter, a layer above its handler;
// the entry points reach both and bind them before a request can arrive.
void BindControl() {
  // A function-local static is initialised once, even when several threads race here. Calling
  // BindControl from each entry point means the runner is bound whichever path comes first.
  static const bool bound = [] {
    SetControlRunner(RunControlRequest);
    return true;
  }();
  (void)bound;
}

// A null pointer gives an empty span whatever length says, so a missing payload is never read.
std::span<std::uint8_t> Bytes(void* data, std::size_t length) {
  return data != nullptr ? std::span<std::uint8_t>(static_cast<std::uint8_t*>(data), length)
                         : std::span<std::uint8_t>();
}

// A handler behind its C-style entry point: the caller's prepared response in, its
// payload handed out.
void RunHandler(Handler handler, RpcHeader* request, void* payload, RpcHeader* response,
                void** out) {
  BindControl();
  // An uncomputable Count x RecSize gives 0, so the handler then sees an empty payload.
  const std::size_t length = PayloadLength(*request).value_or(0);
  Response prepared;
  // The response the caller prepared is where the handler starts, and its returned header replaces
  // *response.
  prepared.header = *response;
  Response result = handler(
      Request{Caller::Requester(request->SrcAddr, *request), *request, Bytes(payload, length)},
      std::move(prepared));
  *response = result.header;
  // Ownership of the payload buffer passes to the caller only when out is given.
  if (out != nullptr) *out = result.payload.Release();
}

// The length of a datagram message as its header gives it, no more than a datagram
// holds.
std::size_t MessageLength(const std::uint8_t* message) {
  const std::optional<std::size_t> payload = PayloadLength(FromImage(message));
  // An uncomputable payload counts as kDatagramMax. For example, Count 2 x RecSize 10 gives
  // kRpcHeaderSize + 20, and no claim is ever allowed past kRpcHeaderSize + kDatagramMax.
  return kRpcHeaderSize + std::min(payload.value_or(kDatagramMax), kDatagramMax);
}

}  // namespace

Response ServeRequest(const Request& request) {
  BindControl();
  return Dispatch(request);
}

// fromPeer is true here, so unsupported messages from peers are reported only at the pace
// PeerReportWanted allows.
void ServeMessage(std::span<std::uint8_t> message) { HandleMessage(message, true); }

ProductPortServer::Options ServingOptions() {
  // The settings are loaded once and serve both the port's options and the login guard's policy.
  const Profile settings = LoadSettings();
  ProductPortServer::Options options = ProductPortServer::FromSettings(settings);
  options.requests = ServeRequest;
  options.messages = ServeMessage;
  AdminLoginGuard().SetPolicy(LoginPolicyFromSettings(settings));
  const COMMONVECTOR* cv = pCommonVector;
  // Warns only when an administrator id is set (first byte not zero) while the credential keys are
  // the product's own.
  if (cv != nullptr && cv->AdminUserID[0] != '\0' && CredentialKeysAreTheProducts()) {
    QVT_REPORT(QVT_LOG_WARNING,
               "QVT_W_0101 AdminUserID is set while UserIDKey or PasswordKey is the product's "
               "own: set keys of your own, and keep the product port on a trusted network.");
  }
  return options;
}

}  // namespace qvt::rpc

using namespace qvt::rpc;

int QVT_RPC(std::uint32_t target, RpcHeader* request, void* requestPayload, RpcHeader* response,
            void** responsePayloadOut) {
  BindControl();
  *responsePayloadOut = nullptr;
  const std::optional<std::size_t> length = PayloadLength(*request);
  // A header whose payload length is uncomputable, or a nonzero length with no payload, is
  // answered with the prepared response and never reaches Call.
  if (!length || (*length > 0 && requestPayload == nullptr)) {
    QVT_TRACE(0, "RPC request %d with %u x %u bytes of payload refused", request->Type,
              request->Count, request->RecSize);
    *response = PreparedResponse(*request);
    return response->RC;
  }
  // The caller is the header's SrcAddr with the header's credentials, never a trusted one.
  Response answer = Call(target, Caller::Requester(request->SrcAddr, *request), *request,
                         Bytes(requestPayload, *length));
  *response = answer.header;
  *responsePayloadOut = answer.payload.Release();
  return response->RC;
}

// The deadline runs from this call for the default client total, and the call returns 1 on success
// and 0 otherwise.
int QVT_TCP_Recv(int socket, void* buffer, std::size_t length, int isHeader) {
  // A peer that drips its bytes must not hold the caller for ever.
  return ReceiveTraced(socket, static_cast<std::uint8_t*>(buffer), length, isHeader != 0,
                       qvt::DeadlineIn(DefaultClientDeadlines().total))
             ? 1
             : 0;
}

int QVT_UDP_RPC(std::uint32_t target, std::uint8_t* message) {
  // MessageLength bounds the span, so no more than a header and kDatagramMax payload bytes are
  // ever sent.
  return SendMessage(target, {message, MessageLength(message)});
}

void QVT_RPCToNet(std::uint8_t type, std::uint8_t kind, const RpcHeader* header,
                  std::uint8_t* payload, std::size_t length) {
  // A null header counts as Count 0.
  PayloadToNet(type, kind, header != nullptr ? header->Count : 0, Bytes(payload, length));
}

void QVT_RPCToHost(std::uint8_t type, std::uint8_t kind, const RpcHeader* header,
                   std::uint8_t* payload, std::size_t length) {
  PayloadToHost(type, kind, header != nullptr ? header->Count : 0, Bytes(payload, length));
}

void QVT_UDPToNet(std::uint8_t* message, std::size_t length) {
  DatagramToNet(Bytes(message, length));
}

void QVT_UDPToHost(std::uint8_t* message, std::size_t length) {
  DatagramToHost(Bytes(message, length));
}

int QVT_RPCAdminCheck(RpcHeader* request, RpcHeader* response, std::uint8_t* userID,
                      std::uint8_t* password) {
  // The credentials come from the arguments, not from the header.
  return AdminCheck(Caller::Requester(request->SrcAddr, userID, password), *request, response) ? 1
                                                                                               : 0;
}

int QVT_RPCLogin(std::uint8_t* userID, std::uint8_t* password) {
  // Both buffers must hold kCredentialSize bytes; the spans have that fixed extent.
  return Login(std::span<std::uint8_t, kCredentialSize>(userID, kCredentialSize),
               std::span<std::uint8_t, kCredentialSize>(password, kCredentialSize))
             ? 1
             : 0;
}

void QVT_RPCSysCall(RpcHeader* request, void* requestPayload, RpcHeader* response,
                    void* responsePayload) {
  // The room for the answer is what *response's own Count x RecSize describes before the call; if
  // that cannot be computed, the room is empty.
  KernelRequest(*request, Bytes(requestPayload, PayloadLength(*request).value_or(0)), response,
                Bytes(responsePayload, PayloadLength(*response).value_or(0)));
}

void QVT_RPCSetConfig(RpcHeader* q, void* p, RpcHeader* s, void** o) {
  RunHandler(SetConfig, q, p, s, o);
}
void QVT_RPCGetConfig(RpcHeader* q, void* p, RpcHeader* s, void** o) {
  RunHandler(GetConfig, q, p, s, o);
}
void QVT_RPCGetLog(RpcHeader* q, void* p, RpcHeader* s, void** o) {
  RunHandler(GetLog, q, p, s, o);
}
void QVT_RPCDeleteLog(RpcHeader* q, void* p, RpcHeader* s, void** o) {
  RunHandler(DeleteLog, q, p, s, o);
}
void QVT_RPCRuntime(RpcHeader* q, void* p, RpcHeader* s, void** o) {
  RunHandler(Runtime, q, p, s, o);
}
void QVT_RPCDetailRuntime(RpcHeader* q, void* p, RpcHeader* s, void** o) {
  RunHandler(DetailRuntime, q, p, s, o);
}
void QVT_RPCAlterRuntime(RpcHeader* q, void* p, RpcHeader* s, void** o) {
  RunHandler(AlterRuntime, q, p, s, o);
}
void QVT_RPCDiscovery(RpcHeader* q, void* p, RpcHeader* s, void** o) {
  RunHandler(Discovery, q, p, s, o);
}
void QVT_RPCKernelRequest(RpcHeader* q, void* p, RpcHeader* s, void** o) {
  RunHandler(KernelServed, q, p, s, o);
}
void QVT_RPCHostInfo(RpcHeader* q, void* p, RpcHeader* s, void** o) {
  RunHandler(HostInfo, q, p, s, o);
}
void QVT_RPCReportInfo(RpcHeader* q, void* p, RpcHeader* s, void** o) {
  RunHandler(ReportInfo, q, p, s, o);
}
void QVT_RPCUserMessage(RpcHeader* q, void* p, RpcHeader* s, void** o) {
  RunHandler(UserMessage, q, p, s, o);
}
void QVT_RPCControlRequest(RpcHeader* q, void* p, RpcHeader* s, void** o) {
  RunHandler(ControlRequest, q, p, s, o);
}

void QVT_RPCClearCacheMessage(std::uint8_t* message) {
  // The buffer must hold a whole kDatagramMessageSize message.
  ClearCacheMessageReceived({message, kDatagramMessageSize});
}

void QVT_RPCBootMessage(std::uint8_t* message) {
  BootMessageReceived({message, kDatagramMessageSize});
}

int QVT_SendClearCache(std::uint32_t target, std::uint32_t sender, std::uint32_t address,
                       std::uint8_t global, std::uint8_t hostCache) {
  return SendClearCache(target, sender, address, global, hostCache);
}
