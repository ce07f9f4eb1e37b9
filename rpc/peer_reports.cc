/*
 * Routes every peer report through one process-wide ReportLimiter, keyed by report kind and peer
 * address. The summary lines the limiter hands back are written either when a report is admitted
 * or when held reports are flushed.
 */
#include "rpc/peer_reports.h"

#include <vector>

#include "common/report_limiter.h"
#include "diag/trace.h"

QVT_TRACE_MODULE("crpc");

namespace qvt::rpc {
namespace {

struct Kind {
  const char* name;
  bool security;  // its repeats are reported as security messages
};
// Indexed by the PeerReport value, so the rows must stay in the enum's order; only login refusals
// go to the security log.
constexpr Kind kKinds[] = {
    {"malformed datagram message", false},
    {"unsupported datagram message", false},
    {"peer closed or stalled", false},
    {"connection refused", false},
    {"request refused", false},
    {"request failed", false},
    {"administrator login refused", true},
    {"remote administration refused", false},
    {"user message", false},
    {"accept failed", false},
};

ReportLimiter& Limiter() {
  static ReportLimiter limiter;
  return limiter;
}

void WriteHeld(const std::vector<ReportLimiter::Held>& held) {
  for (const ReportLimiter::Held& h : held) {
    const Kind& kind = kKinds[h.site];
    const unsigned long count = h.count;
    // kManySources stands for repeats summed over several hosts, so no single host is named.
    if (h.source == ReportLimiter::kManySources) {
      if (kind.security) {
        QVT_REPORT(QVT_LOG_SECURITY, "QVT_S_0104 Reports of several hosts repeated %lu times: %s",
                   count, kind.name);
      } else {
        QVT_TRACE(0, "Reports of several hosts repeated %lu times: %s", count, kind.name);
      }
    } else if (kind.security) {
      QVT_REPORT(QVT_LOG_SECURITY, "QVT_S_0104 Report of host %i repeated %lu times: %s", h.source,
                 count, kind.name);
    } else {
      QVT_TRACE(0, "Report of host %i repeated %lu times: %s", h.source, count, kind.name);
    }
  }
}

}  // namespace

bool PeerReportWanted(PeerReport kind, std::uint32_t peer) {
  std::vector<ReportLimiter::Held> held;
  // Held lines are written even when this report itself is not wanted.
  const bool wanted = Limiter().Admit(static_cast<int>(kind), peer, &held);
  WriteHeld(held);
  return wanted;
}

void FlushPeerReports(bool everything) { WriteHeld(Limiter().Flush(IoClock::now(), everything)); }

void SetPeerReportPace(int burst, std::chrono::milliseconds window) {
  ReportLimiter::Options options;
  options.burst = burst;
  options.window = window;
  Limiter().SetOptions(options);
}

}  // namespace qvt::rpc
