/*
 * Sends a report to the event log and, for errors, may also show it to the user through the
 * message program. Trailing line ends are trimmed first. Without a common vector nothing is sent
 * or shown.
 */
#include "product/report.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/cv.h"
#include "diag/eventlog.h"
#include "diag/trace.h"
#include "product/message.h"
#include "product/registry.h"

QVT_TRACE_MODULE("ctrace");

namespace {

constexpr std::size_t kEventChars = 174;
constexpr std::size_t kShownChars = 175 + 16;

}  // namespace

void QVT_ReportEvent(int type, const char* text) {
  qvt::ErrnoSaver saved;
  const COMMONVECTOR* cv = pCommonVector;
  if (cv == nullptr) return;
  std::string_view body(text);
  // A text handed with the line end of its log line; the entry has none.
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  // The registry file is read for every error report, so a changed Options value applies to the
  // next error.
  if (type == QVT_LOG_ERROR) {
    const std::uint32_t options =
        QVT_ReadRegDword(QVT_REG_LOCAL_MACHINE, qvt::kDriverParametersKey, "Options", 0);
    if (options & 4) {
      char shown[kShownChars];
      // At most 190 characters plus the NUL are shown; the event entry itself is cut to 174.
      const std::size_t n = body.size() < sizeof shown - 1 ? body.size() : sizeof shown - 1;
      std::memcpy(shown, body.data(), n);
      shown[n] = '\0';
      QVT_ShowMessage(1, shown);
    }
  }
  // The event log step needs the block's NT facilities, a type from error to security and a
  // registered event source; a failed send is only traced.
  if (!CvHasNtFacilities(*cv)) return;
  if (type < QVT_LOG_ERROR || type > QVT_LOG_SECURITY) return;
  if (!qvt::EventSourceRegistered()) return;
  if (!qvt::SendEventEntry(type, body.substr(0, kEventChars))) {
    char message[64];
    QVT_FormatStr(message, "ReportEvent call failed %d", errno);
    qvt::TraceFrom(kTraceModule, __LINE__, message, QVT_LOG_TRACE, 0);
  }
}
