// The request/response header of the product's RPC protocol, as it is held in
// memory: every field in host byte order (on the wire every multi-byte field is
// big-endian).
#pragma once

#include <cstddef>
#include <cstdint>

struct RpcHeader {
  char Eye[4];        // "TRPC" on streams, "URPC" on datagrams
  std::uint8_t Kind;  // 'Q' request, 'S' response
  std::uint8_t Type;  // request type letter
  std::int16_t RC;
  std::uint8_t Flags;  // bit 0 per type, bit 1 in the clear-cache datagram
  std::uint8_t Reserved9[3];
  std::uint16_t VersInfo;
  std::uint16_t OSInfo;
  std::uint8_t HostFlags[4];  // copied as bytes, never swapped
  std::uint32_t SrcAddr;
  std::uint8_t Reserved24[8];
  std::uint32_t Count;
  std::uint32_t RecSize;
  std::uint32_t Selector;
  std::uint8_t UserID[32];  // enciphered
  std::uint8_t UserIDEnd;
  std::uint8_t Reserved77[3];
  std::uint8_t Password[32];  // enciphered
  std::uint8_t PasswordEnd;
  std::uint8_t Reserved113[11];
};

inline constexpr std::size_t kRpcHeaderSize = 124;
static_assert(sizeof(RpcHeader) == kRpcHeaderSize);
static_assert(offsetof(RpcHeader, RC) == 6 && offsetof(RpcHeader, VersInfo) == 12 &&
              offsetof(RpcHeader, SrcAddr) == 20 && offsetof(RpcHeader, Count) == 32 &&
              offsetof(RpcHeader, Selector) == 40 && offsetof(RpcHeader, UserID) == 44 &&
              offsetof(RpcHeader, Password) == 80 && offsetof(RpcHeader, Reserved113) == 113);

// Result codes of a response.
enum : std::int16_t {
  RPC_OK = 0,
  RPC_KERNEL_REJECTED = -1,
  RPC_FAILED = -2,
  RPC_TRANSPORT = -3,
  RPC_CONNECT = -4,
  RPC_UNSUPPORTED = -5,
  RPC_ADMIN_DISABLED = -6,
  RPC_LOGIN_FAILED = -8,
  RPC_INCOMPATIBLE = -9,
};
