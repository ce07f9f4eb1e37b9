// The request/response protocol between the product's components, on one host and
// between hosts. A request is the 124-byte RpcHeader and Count x RecSize bytes of
// payload; the answer has the same shape. Over TCP (the product port) every
// multi-byte field travels big-endian, one request per connection; datagram messages
// ("URPC") go one way, partly scrambled.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rpc/header.h"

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

// 1 to let an administrative request run, else 0 with the response's RC set.
int QVT_RPCAdminCheck(RpcHeader* request, RpcHeader* response, std::uint8_t* userID,
                      std::uint8_t* password);
// Whether the (enciphered) credentials pass: deciphered in place, then checked.
int QVT_RPCLogin(std::uint8_t* userID, std::uint8_t* password);

// Hands a request to the kernel component (1234); its failure becomes the response's RC.
void QVT_RPCSysCall(RpcHeader* request, void* requestPayload, RpcHeader* response,
                    void* responsePayload);

namespace qvt {

inline constexpr std::size_t kDatagramMax = 65507;

// The header as it travels: big-endian, byte by byte.
void EncodeHeader(const RpcHeader& header, std::uint8_t (&out)[kRpcHeaderSize]);
void DecodeHeader(const std::uint8_t* in, RpcHeader* header);

// A requester's header: zero, Eye, Kind 'Q', Type, Flags bit 0 as the type table
// says, and this host's VersInfo, OSInfo and HostFlags.
RpcHeader RequestHeader(std::uint8_t type, std::uint32_t count, std::uint32_t recSize);
// A responder's header for request: the same with Kind 'S'.
void ResponseHeader(const RpcHeader& request, RpcHeader* response, std::uint32_t count,
                    std::uint32_t recSize);

// Fills UserID and Password of a request: each at most 32 characters, enciphered with
// its key.
void SetCredentials(RpcHeader* header, const char* userID, const char* password);

// The keys: settings UserIDKey, PasswordKey (16 hex digits) and LocationKey (10), or
// the product's own values. Read once per process.
struct RpcKeys {
  std::uint8_t userID[8];
  std::uint8_t password[8];
  std::uint8_t location[5];
};
const RpcKeys& Keys();

// Whether type is one of the protocol's request types; its Flags bit 0 and whether it
// needs the admin check.
bool KnownType(std::uint8_t type, bool* flag, bool* admin);

// The most payload a request of type may carry, in bytes.
std::size_t RequestPayloadBound(std::uint8_t type);

// Handles a datagram message as it arrived on the product port (scrambled, network
// order) from sender (first octet in the most significant byte). A malformed one is
// ignored.
void HandleDatagram(std::uint8_t* message, std::size_t length, std::uint32_t sender);

}  // namespace qvt
