// The stream transport of the request protocol: one request per TCP connection to a
// host's product port, header then payload each way, every multi-byte field
// big-endian (wire.h). The client here sends a request and waits for its answer within
// deadlines; product_port.h serves the other end; datagram.h is the one-way path.
//
// Sends and receives go in pieces of at most MaxSendTCP and MaxRecvTCP bytes (the
// common vector's settings).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/io.h"
#include "rpc/wire.h"

namespace qvt::rpc {

// How long a request to another host may take: the connection must be made within
// connect, and the whole exchange, connection included, must end within total.
struct ClientDeadlines {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds total{30000};
};

// The deadlines of a request that names none (and of QVT_TCP_Recv, for the whole of
// what it receives): ClientDeadlines{} unless a test sets others.
ClientDeadlines DefaultClientDeadlines();
void SetDefaultClientDeadlines(const ClientDeadlines& deadlines);

// Sends request and its payload (both host order) to target's product port (target
// IPv4, network order) and returns the answer, its payload in host order. The
// payload is converted in place and restored; request.SrcAddr keeps the requester
// address the transport set. Failures are traced and end in the response's RC: -3
// transport (also a deadline that passed), -4 no connection, -2 memory, -9 another
// compatibility level.
Response Exchange(std::uint32_t target, RpcHeader& request, std::span<std::uint8_t> payload,
                  const ClientDeadlines& deadlines = DefaultClientDeadlines());

// ReceivePieces (wire_format.h) as the requester uses it: a failure traces "TCP receive failed on
// GetData", another level "Compat flags not equal". True when all arrived or the
// level differs.
bool ReceiveTraced(int fd, std::uint8_t* buffer, std::size_t length, bool isHeader,
                   Deadline deadline);

// The piece sizes: MaxSendTCP and MaxRecvTCP, or 4000 without a common vector.
std::size_t SendPiece();
std::size_t ReceivePiece();

}  // namespace qvt::rpc
