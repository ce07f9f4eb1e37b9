// Reports that peers on the network cause (malformed datagrams, connections that stall
// or are refused, requests refused, failed logins, their user messages) are held to a
// pace per kind and peer (common/report_limiter.h), so that a flood grows neither the
// log nor the system log without limit: the first few of a window are written, then
// one line says how often the report repeated.
#pragma once

#include <chrono>
#include <cstdint>

namespace qvt::rpc {

enum class PeerReport : int {
  kMalformedDatagram,
  kUnsupportedMessage,  // a datagram of a type nobody handles
  kStalled,             // closed or stalled before its request was whole
  kConnectionRefused,   // too many connections at once, or dropped for a newer one
  kRequestRefused,      // bounds, level or type
  kFailedRequest,       // "Bad RPC RC"
  kLogin,               // login refusals and lock-outs (security)
  kAdminDisabled,
  kUserMessage,
  kAcceptFailed,
};

// Whether a report of kind caused by peer (IPv4, host order) is to be written now.
// Writes first the line for reports of that kind and peer held back in a window that
// has ended.
bool PeerReportWanted(PeerReport kind, std::uint32_t peer);

// Writes the lines for reports held back in windows that have ended; with everything,
// for all held back so far (at a stop).
void FlushPeerReports(bool everything = false);

// Reports written per kind, peer and window: 5 per 60 seconds unless set.
void SetPeerReportPace(int burst, std::chrono::milliseconds window);

}  // namespace qvt::rpc
