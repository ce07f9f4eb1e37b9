// The datagram path of the request protocol: one-way messages ("URPC") to a host's
// product port, or broadcast to the segment. A message is the header and its payload
// in one datagram, with message bytes from kDatagramClearBytes on scrambled with the
// location key.
#pragma once

#include <cstdint>
#include <span>

namespace qvt::rpc {

// Sends message (header and payload, host order) to target's product port (IPv4,
// network order; 0xFFFFFFFF broadcasts). Returns 0, or -3 (reported) when the
// socket cannot be made or set up or the datagram cannot be sent. The message is
// left in network order.
int SendDatagram(std::uint32_t target, std::span<std::uint8_t> message);

// A datagram as it arrived from sender (host order): unscrambled, checked and put in
// host order in place, its SrcAddr the sender whatever it says. False (traced) for a
// malformed one, which is to be ignored.
bool OpenDatagram(std::span<std::uint8_t> message, std::uint32_t sender);

}  // namespace qvt::rpc
