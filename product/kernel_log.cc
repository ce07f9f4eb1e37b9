#include "product/kernel_log.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/cv.h"
#include "common/io.h"
#include "common/product_file.h"
#include "diag/trace.h"
#include "product/kernel_protocol.h"
#include "product/report.h"
#include "product/syscall.h"

QVT_TRACE_MODULE("ctrace");

namespace {

constexpr int kDefaultTraceRecords = 250;

int RecordsPerPass() {
  const COMMONVECTOR* cv = pCommonVector;
  return cv != nullptr ? cv->TraceRecords : kDefaultTraceRecords;
}

// A trace record's text with the time field put right after its first '['.
// out has room for the text and a time field.
std::size_t WithTime(const QVT_KRECORD& record, char* out) {
  const char* text = record.Text;
  std::size_t length = strnlen(text, sizeof record.Text);
  const char* bracket = static_cast<const char*>(std::memchr(text, '[', length));
  if (record.Type != QVT_LOG_TRACE || bracket == nullptr) {
    std::memcpy(out, text, length);
    return length;
  }
  char time[16];
  qvt::FormatTimeField(record.Time, time);
  std::size_t head = static_cast<std::size_t>(bracket - text) + 1;
  std::size_t timeLength = std::strlen(time);
  std::memcpy(out, text, head);
  std::memcpy(out + head, time, timeLength);
  std::memcpy(out + head + timeLength, text + head, length - head);
  return length + timeLength;
}

// logs/qvtk.log for appending: in the product directory only as one of the product's
// own files (common/product_file.h), a refusal reported; without a product directory,
// in the user's own state directory, where the trace writes.
qvt::UniqueFd OpenKernelLog() {
  const COMMONVECTOR* cv = pCommonVector;
  if (cv == nullptr || cv->MarlinPath[0] == '\0')
    return qvt::UniqueFd(qvt::OpenLogFile("qvtk.log"));
  const std::string path =
      std::string(cv->MarlinPath, strnlen(cv->MarlinPath, sizeof cv->MarlinPath)) + "logs/qvtk.log";
  qvt::UniqueFd fd = qvt::OpenProductFile(path, O_WRONLY | O_CREAT | O_APPEND, 0640);
  // Without logs/ the records stay with the component, as the trace drops its lines.
  if (!fd && errno != ENOENT) {
    QVT_REPORT(QVT_LOG_ERROR,
               "QVT_E_0004 A file error occurred with the '%s' function (%d) for file '%s'.",
               "open", errno, path);
  }
  return fd;
}

}  // namespace

void QVT_WriteKernelTrace() {
  qvt::ErrnoSaver saved;
  const qvt::UniqueFd fd = OpenKernelLog();
  if (!fd) return;
  const int bound = RecordsPerPass();
  QVT_KRECORD record;
  for (int taken = 0; taken < bound; ++taken) {
    if (QVT_SysCall(qvt::kernel::kNextTrace, &record) != QVT_SYS_OK) break;
    if (record.Type != QVT_LOG_TRACE && record.Type != QVT_LOG_DUMP) continue;
    char line[sizeof record.Text + 16];
    qvt::WriteAll(fd.get(), line, WithTime(record, line));
  }
}

int QVT_FlushKernelMessages() {
  qvt::ErrnoSaver saved;
  const int bound = RecordsPerPass();
  int result = QVT_SYS_NOANSWER;
  QVT_KRECORD record;
  for (int taken = 0; taken < bound; ++taken) {
    result = QVT_SysCall(qvt::kernel::kNextMessage, &record);
    if (result != QVT_SYS_OK) break;
    QVT_ReportEvent(static_cast<int>(record.Type), record.Text);
  }
  return result;
}
