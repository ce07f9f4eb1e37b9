// The handlers of the stream request types and of the datagram messages. Each
// rebuilds the response header itself (unless the dispatcher did), reports through
// the response's RC and the trace, and returns a payload only with RC 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "rpc/request.h"
#include "rpc/wire.h"

namespace qvt::rpc {

Response SetConfig(const Request& request, Response response);       // 'S'
Response GetConfig(const Request& request, Response response);       // 'G'
Response GetLog(const Request& request, Response response);          // 'L'
Response DeleteLog(const Request& request, Response response);       // 'X'
Response Runtime(const Request& request, Response response);         // 'R'
Response DetailRuntime(const Request& request, Response response);   // 'T'
Response AlterRuntime(const Request& request, Response response);    // 'A'
Response Discovery(const Request& request, Response response);       // 'D'
Response KernelServed(const Request& request, Response response);    // 'E', 'C', 'c'
Response HostInfo(const Request& request, Response response);        // 'H'
Response ReportInfo(const Request& request, Response response);      // 'N'
Response UserMessage(const Request& request, Response response);     // 'M'
Response ControlRequest(const Request& request, Response response);  // 'B'

// Datagram messages: the whole message (header and payload), host order. The boot
// message fills in its sender as its first address when it names none.
void ClearCacheMessageReceived(std::span<const std::uint8_t> message);  // 'J'
void BootMessageReceived(std::span<std::uint8_t> message);              // 'O'

// A set-config request holds the policy file's lock (across threads and processes)
// from writing the file until the kernel component has its rules; it waits this long
// for it before it fails. Ten seconds unless a test says otherwise.
void SetPolicyLockWait(std::chrono::milliseconds wait);

}  // namespace qvt::rpc
