// The wire of the request protocol as a host of the product uses it: wire_format.h
// (the header, every payload record, the datagram messages and their byte order) and
// what this host puts into a header: its identity from the common vector and the
// credentials, enciphered with the keys of its settings. Nothing here sends or
// receives; transport.h does that.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rpc/header.h"
#include "rpc/wire_format.h"

namespace qvt::rpc {

// A requester's header: zero, Eye "TRPC", Kind 'Q', Type, Flags bit 0 as the type
// table says, and this host's VersInfo, OSInfo and HostFlags.
RpcHeader RequestHeader(std::uint8_t type, std::uint32_t count, std::uint32_t recSize);
// A responder's header for request: the same with Kind 'S'.
RpcHeader ResponseHeader(const RpcHeader& request, std::uint32_t count, std::uint32_t recSize);
// The response as it stands before any handler has run: RC -2, no payload, Flags bit
// 0 copied from the request.
RpcHeader PreparedResponse(const RpcHeader& request);

// ---------------------------------------------------------------------------------
// Credentials and keys.

// The keys: settings UserIDKey, PasswordKey (16 hex digits) and LocationKey (10), or
// the product's own values. Read once per process.
struct Keys {
  std::uint8_t userID[8];
  std::uint8_t password[8];
  std::uint8_t location[5];
};
const Keys& CipherKeys();
// Whether either credential key is still the product's own, which every installation
// shares: credentials enciphered with it are as good as plain text.
bool CredentialKeysAreTheProducts(const Keys& keys = CipherKeys());

// Fills UserID and Password of a request: each at most 32 characters, enciphered
// with its key.
void SetCredentials(RpcHeader* header, const char* userID, const char* password);

}  // namespace qvt::rpc
