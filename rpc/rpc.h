// The entry points of the product's request protocol, each a thin layer over the
// layers of rpc/: wire.h (records and byte order), transport.h and datagram.h
// (streams and datagrams), service.h (handlers and the admin check) and control.h
// (the control commands). A request made through these entry points is a requester's
// (request.h): its caller is the header's SrcAddr with the header's credentials.
//
// A request is the 124-byte RpcHeader and Count x RecSize bytes of payload; the
// answer has the same shape. Over TCP (the product port) every multi-byte field
// travels big-endian, one request per connection; datagram messages ("URPC") go one
// way, partly scrambled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "rpc/header.h"
#include "rpc/product_port.h"
#include "rpc/request.h"
#include "rpc/wire.h"

// Handles the request on this host (target 0, or an address of this host) or sends it
// to target's product port and waits for the answer. target is IPv4 in network order.
// *responsePayloadOut gets null or a malloc'd buffer of Count x RecSize bytes that the
// caller frees. Returns the response's RC.
int QVT_RPC(std::uint32_t target, RpcHeader* request, void* requestPayload, RpcHeader* response,
            void** responsePayloadOut);

// Receives length bytes, in pieces of at most MaxRecvTCP. With isHeader the
// compatibility level is checked as soon as it has arrived; another level makes the
// header's RC -9 (in network order) and returns 1 at once. Returns 0 on failure.
int QVT_TCP_Recv(int socket, void* buffer, std::size_t length, int isHeader);

// Sends a datagram message (header and payload contiguous, host order) to target's
// product port; target 0xFFFFFFFF broadcasts. A local target is handled here. Returns
// 0, or -3. The message is left in network order.
int QVT_UDP_RPC(std::uint32_t target, std::uint8_t* message);

// Payload byte order by request type and kind ('Q' or 'S'); the same map serves both
// directions. header gives Count for runtime responses. Fields beyond length are left
// alone.
void QVT_RPCToNet(std::uint8_t type, std::uint8_t kind, const RpcHeader* header,
                  std::uint8_t* payload, std::size_t length);
void QVT_RPCToHost(std::uint8_t type, std::uint8_t kind, const RpcHeader* header,
                   std::uint8_t* payload, std::size_t length);

// Header and payload of a datagram message, in place; length is the whole message.
void QVT_UDPToNet(std::uint8_t* message, std::size_t length);
void QVT_UDPToHost(std::uint8_t* message, std::size_t length);

// 1 to let an administrative request run, else 0 with the response's RC set. The
// caller is the request's SrcAddr with these (enciphered) credentials.
int QVT_RPCAdminCheck(RpcHeader* request, RpcHeader* response, std::uint8_t* userID,
                      std::uint8_t* password);
// Whether the (enciphered) credentials pass: deciphered in place, then checked.
int QVT_RPCLogin(std::uint8_t* userID, std::uint8_t* password);

// Hands a request to the kernel component (1234), which fills response and up to its
// Count x RecSize bytes at responsePayload; a failure becomes the response's RC.
void QVT_RPCSysCall(RpcHeader* request, void* requestPayload, RpcHeader* response,
                    void* responsePayload);

// The handlers, each over its counterpart in handlers.h: the response as the caller
// prepared it goes in, *responsePayloadOut gets null or a malloc'd payload.
using RpcHandler = void (*)(RpcHeader* request, void* requestPayload, RpcHeader* response,
                            void** responsePayloadOut);
void QVT_RPCSetConfig(RpcHeader*, void*, RpcHeader*, void**);       // 'S'
void QVT_RPCGetConfig(RpcHeader*, void*, RpcHeader*, void**);       // 'G'
void QVT_RPCGetLog(RpcHeader*, void*, RpcHeader*, void**);          // 'L'
void QVT_RPCDeleteLog(RpcHeader*, void*, RpcHeader*, void**);       // 'X'
void QVT_RPCRuntime(RpcHeader*, void*, RpcHeader*, void**);         // 'R'
void QVT_RPCDetailRuntime(RpcHeader*, void*, RpcHeader*, void**);   // 'T'
void QVT_RPCAlterRuntime(RpcHeader*, void*, RpcHeader*, void**);    // 'A'
void QVT_RPCDiscovery(RpcHeader*, void*, RpcHeader*, void**);       // 'D'
void QVT_RPCKernelRequest(RpcHeader*, void*, RpcHeader*, void**);   // 'E', 'C', 'c'
void QVT_RPCHostInfo(RpcHeader*, void*, RpcHeader*, void**);        // 'H'
void QVT_RPCReportInfo(RpcHeader*, void*, RpcHeader*, void**);      // 'N'
void QVT_RPCUserMessage(RpcHeader*, void*, RpcHeader*, void**);     // 'M'
void QVT_RPCControlRequest(RpcHeader*, void*, RpcHeader*, void**);  // 'B'

// Datagram messages: the whole 252-byte message (header and payload), host order.
void QVT_RPCClearCacheMessage(std::uint8_t* message);  // 'J'
void QVT_RPCBootMessage(std::uint8_t* message);        // 'O'

// A clear-cache request to target (0: this host) for address (host order; 0 every
// host), with its global and host-cache flags, on behalf of sender. Returns the RC.
int QVT_SendClearCache(std::uint32_t target, std::uint32_t sender, std::uint32_t address,
                       std::uint8_t global, std::uint8_t hostCache);

namespace qvt::rpc {

// What the product port of this host does with what arrives (product_port.h): a
// request is handled by the local path, with the control request bound to the
// control interpreter; a datagram message by its handler.
Response ServeRequest(const Request& request);
void ServeMessage(std::span<std::uint8_t> message);

// How this host serves its product port, from the settings: the port's options
// (ProductPortServer::FromSettings) with the two handlers above, and the policy of the
// administrator login guard (login_guard.h). When an administrator is set while the
// credential keys are the product's own, warns (QVT_W_0101) that the password is as
// good as readable to whoever sees the traffic.
ProductPortServer::Options ServingOptions();

}  // namespace qvt::rpc
