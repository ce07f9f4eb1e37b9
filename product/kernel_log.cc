#include "product/kernel_log.h"

#include <unistd.h>

#include <cstring>

#include "common/cv.h"
#include "diag/trace.h"
#include "product/kernel_protocol.h"
#include "product/report.h"
#include "product/syscall.h"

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

}  // namespace

void QVT_WriteKernelTrace() {
  qvt::ErrnoSaver saved;
  int fd = qvt::OpenLogFile("qvtk.log");
  if (fd < 0) return;
  const int bound = RecordsPerPass();
  QVT_KRECORD record;
  for (int taken = 0; taken < bound; ++taken) {
    if (QVT_SysCall(qvt::kernel::kNextTrace, &record) != QVT_SYS_OK) break;
    if (record.Type != QVT_LOG_TRACE && record.Type != QVT_LOG_DUMP) continue;
    char line[sizeof record.Text + 16];
    std::size_t length = WithTime(record, line);
    for (std::size_t done = 0; done < length;) {
      ssize_t n = write(fd, line + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  close(fd);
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
