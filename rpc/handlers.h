// What a host does with each request it receives. Every handler rebuilds the response
// header itself (unless said otherwise), reports through the response's RC and the
// trace, and hands out a malloc'd payload only with RC 0.
#pragma once

#include <cstdint>

#include "rpc/header.h"

using RpcHandler = void (*)(RpcHeader* request, void* requestPayload, RpcHeader* response,
                            void** responsePayloadOut);

// Stream requests.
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

// Datagram messages: the whole message (header and payload), host order.
void QVT_RPCClearCacheMessage(std::uint8_t* message);  // 'J'
void QVT_RPCBootMessage(std::uint8_t* message);        // 'O'

// A clear-cache request to target (0: this host) for address (host order; 0 every
// host), with its global and host-cache flags, on behalf of sender. Returns the RC.
int QVT_SendClearCache(std::uint32_t target, std::uint32_t sender, std::uint32_t address,
                       std::uint8_t global, std::uint8_t hostCache);

// Payload sizes the handlers use.
inline constexpr std::uint32_t kHostInfoRecordSize = 96;
inline constexpr std::uint32_t kReportRecordSize = 144;
inline constexpr std::uint32_t kRuntimeRecordSize = 120;
inline constexpr std::uint32_t kMaxRuntimeRecords = 2000;
inline constexpr std::uint32_t kMaxFileBytes = 40000;
inline constexpr std::uint32_t kClearCacheRecordSize = 24;
inline constexpr std::uint32_t kControlRecordSize = 192;
inline constexpr std::uint32_t kUserMessageRecordSize = 252;
