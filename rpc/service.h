// What a host does with the requests it receives: the handler of each request type,
// the admin check that administrative types pass first, and the call that handles a
// request here or sends it to another host (transport.h). Every request carries its
// caller (request.h); nothing in the shared block changes to let a request through.
//
// A handler takes the response as it stands (prepared, or rebuilt for the types whose
// header is rebuilt before they run) and returns it filled; the response owns its
// payload, which it carries only with RC 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "rpc/request.h"
#include "rpc/wire.h"

namespace qvt::rpc {

using Handler = Response (*)(const Request& request, Response response);

// The handler of a stream request type, its trace line, and whether the response
// header is rebuilt before it runs (after the admin check); null for a type this
// host does not serve on streams.
struct HandlerRow {
  std::uint8_t type;
  const char* trace;
  Handler handler;
  bool rebuildFirst;
};
const HandlerRow* FindHandler(std::uint8_t type);

// Handles a request on this host: the local path. Always returns a consistent
// response: Count and RecSize 0 whenever it carries no payload.
Response Dispatch(const Request& request);

// Handles request here when target is 0 or one of this host's addresses (the
// local-host rule), else sends it to target (IPv4, network order) and waits for the
// answer. On the remote path the payload is converted in place and restored, and
// request.SrcAddr keeps the requester address the transport set.
Response Call(std::uint32_t target, const Caller& caller, RpcHeader& request,
              std::span<std::uint8_t> payload);

// The local-host rule: 0 for this host's addresses (traced), target otherwise. The
// broadcast address is never local.
std::uint32_t Localised(std::uint32_t target, bool datagram);

// Whether caller may make an administrative request; false with response->RC set.
// A trusted caller always may; a requester on another host only where remote
// administration is enabled, and with the administrator's credentials (a requester on
// this host needs them too once an administrator is set).
bool AdminCheck(const Caller& caller, const RpcHeader& request, RpcHeader* response);

// Whether the enciphered credentials are the administrator's: both are deciphered in
// place, then checked; the password is wiped afterwards. Neither is ever written
// anywhere.
bool Login(std::span<std::uint8_t, kCredentialSize> userID,
           std::span<std::uint8_t, kCredentialSize> password);

// Hands request and its payload to the kernel component (call 1234) with response as
// prepared; the component fills response and at most room.size() bytes of room.
// Returns the payload bytes it wrote. A failure is reported and makes RC -2 (no
// answer) or -1 (rejected), Count and RecSize 0.
std::size_t KernelRequest(const RpcHeader& request, std::span<const std::uint8_t> payload,
                          RpcHeader* response, std::span<std::uint8_t> room);

// Handles a datagram message (header and payload, host order) on this host: 'J' and
// 'O' run their handlers, anything else is traced and ignored (the traces of a
// message from a peer on the network held to a pace).
void HandleMessage(std::span<std::uint8_t> message, bool fromPeer = false);

// Sends a datagram message (header and payload, host order) to target: handled here
// when target is this host (the local-host rule), else sent (datagram.h). Returns 0,
// or -3 when it could not be sent. A sent message is left in network order.
int SendMessage(std::uint32_t target, std::span<std::uint8_t> message);

// A clear-cache request ('C') for address (host order; 0 every host), with its global
// and host-cache flags, on behalf of sender.
struct ClearCacheRequest {
  ClearCacheRequest(std::uint32_t sender, std::uint32_t address, std::uint8_t global,
                    std::uint8_t hostCache);
  RpcHeader header;
  std::uint8_t payload[sizeof(ClearCacheRecord)];
};

// A clear-cache request to target (0: this host), as sender's. Returns the RC.
int SendClearCache(std::uint32_t target, std::uint32_t sender, std::uint32_t address,
                   std::uint8_t global, std::uint8_t hostCache);

// The control request 'B' runs the control interpreter, which sits above this layer;
// whoever can reach both binds it here. Its commands run as this host's own (trusted)
// requests. Without one bound, 'B' is answered without running anything.
using ControlRunner = void (*)(const char* command, const char* argument1, const char* argument2);
void SetControlRunner(ControlRunner runner);
ControlRunner BoundControlRunner();

}  // namespace qvt::rpc
