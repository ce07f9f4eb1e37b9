// Trace and log. Every report of the product becomes one line appended to
// MarlinPath + "logs/qvt.log"; errors, warnings, information and security messages
// also go to the event log (the system log, diag/eventlog.h).
//
// Reports are made through the trace sequence, written out by the macros below:
//
//   QVT_TRACE_MODULE("chash");                       // once per source file
//   QVT_TRACE(3, "Removing table %p %s", table, table->Name);
//   QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0059 Unable to chdir to directory %s", path);
//   QVT_MESSAGE(QVT_LOG_WARNING, "QVT_W_0008 ...", key);  // also shown to the user
//   QVT_DUMP(2, buffer, length);
//
// A trace at level N is made only when N is at most the common vector's TraceLevel
// (1 while there is none); the test comes first, and an unwanted trace evaluates
// none of its arguments. Reports of types 3 to 6 are made at level 0, always.
//
// Tracing never fails towards its caller and never changes the caller's errno. A
// line is one write() on a file opened for that line in append mode, so lines of
// several threads and processes never mix.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "common/cv.h"
#include "diag/format.h"

enum : int {
  QVT_LOG_TRACE = 1,
  QVT_LOG_DUMP = 2,
  QVT_LOG_ERROR = 3,
  QVT_LOG_WARNING = 4,
  QVT_LOG_INFO = 5,
  QVT_LOG_SECURITY = 6,
};

// Shared trace state: the reporting module and source line. Used only between
// QVT_TraceEnter and QVT_TraceLeave.
inline constexpr std::size_t kTraceFileSize = 260;
extern char QVT_cTraceFile[kTraceFileSize];
extern int QVT_nTraceLine;

// Writes one line for message (usually QVT_cTraceStr) of the given type and level,
// with the module and line from the shared trace state.
void QVT_Trace(const char* message, int type, int level);

// Writes a hex dump of length bytes at address: a separator line, then lines of 16
// bytes. At most 2048 bytes are dumped; unreadable memory is reported, not read.
void QVT_TraceDump(const void* address, long length, int level);

// Sends a message of types 3 to 6 to the event log, and shows an error to the user
// when the driver's "Options" value asks for it. A final line feed is not part of
// the entry.
void QVT_ReportEvent(int type, const char* text);

// Bracket every use of the shared trace state. Re-entrant on one thread.
void QVT_TraceEnter();
void QVT_TraceLeave();

namespace qvt {

inline constexpr char kDriverParametersKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\Cloaker-Compacta-Driver\\Parameters";

// QVT_Trace with the module and line given instead of taken from the shared state.
// For reports made where the shared state belongs to somebody else.
void TraceFrom(const char* module, int line, const char* message, int type, int level);

// Opens MarlinPath + "logs/" + name for appending (creating it, never the directory);
// without a product directory, the file of that name in the user's own state
// directory. Returns the descriptor, or -1.
int OpenLogFile(const char* name);

// A directory of the user's own for files that have no product directory to go to:
// $XDG_STATE_HOME/qvt, else ~/.local/state/qvt; "" when neither is known. Never a
// shared directory.
std::string UserStateDirectory();

// The 11-character time field of a line: "dd hh:mm:ss" in local time, "None" for 0.
void FormatTimeField(long long seconds, char (&out)[16]);

// The clock of the time field, seconds since 1970; time() unless a test sets one.
using TraceClock = long long (*)();
void SetTraceClock(TraceClock clock);

// The running program's file name without its directory, at most 15 characters.
const char* ProgramBaseName();

inline bool TraceWanted(int level) {
  const COMMONVECTOR* cv = pCommonVector;
  return level <= (cv != nullptr ? cv->TraceLevel : 1);
}

inline bool DumpWanted(int level) {
  const COMMONVECTOR* cv = pCommonVector;
  return level <= (cv != nullptr ? cv->DumpLevel : 1);
}

void SetTraceSite(const char* module, int line);
void ShowTraceMessage(int type);

class ErrnoSaver {
 public:
  ErrnoSaver() : saved_(errno) {}
  ~ErrnoSaver() { errno = saved_; }
  ErrnoSaver(const ErrnoSaver&) = delete;
  ErrnoSaver& operator=(const ErrnoSaver&) = delete;

 private:
  int saved_;
};

// The trace sequence after the level test. With show set, the message also goes to
// the user through the message program, with the report's type.
template <class... Args>
void TraceSequence(const char* module, int line, int type, int level, bool show,
                   Format<Args...> format, const Args&... args) {
  ErrnoSaver saved;
  QVT_TraceEnter();
  SetTraceSite(module, line);
  QVT_FormatMsg(format, args...);
  QVT_Trace(QVT_cTraceStr, type, level);
  if (show) ShowTraceMessage(type);
  QVT_TraceLeave();
}

// The trace sequence of a report (level 0) whose text the caller needs as well, to
// print it at a console: the message is also copied into out.
template <class... Args>
void ReportInto(char (&out)[kTraceStrSize], const char* module, int line, int type, bool show,
                Format<Args...> format, const Args&... args) {
  ErrnoSaver saved;
  QVT_TraceEnter();
  SetTraceSite(module, line);
  QVT_FormatMsg(format, args...);
  QVT_Trace(QVT_cTraceStr, type, 0);
  if (show) ShowTraceMessage(type);
  std::memcpy(out, QVT_cTraceStr, kTraceStrSize);
  QVT_TraceLeave();
}

void DumpSequence(const char* module, int line, const void* address, long length, int level);

}  // namespace qvt

#define QVT_TRACE_MODULE(name)                           \
  namespace {                                            \
  [[maybe_unused]] constexpr char kTraceModule[] = name; \
  }

#define QVT_TRACE(level, ...)                                                                   \
  do {                                                                                          \
    if (::qvt::TraceWanted(level))                                                              \
      ::qvt::TraceSequence(kTraceModule, __LINE__, QVT_LOG_TRACE, (level), false, __VA_ARGS__); \
  } while (0)

// A message of types 3 to 6, written at level 0.
#define QVT_REPORT(type, ...) \
  ::qvt::TraceSequence(kTraceModule, __LINE__, (type), 0, false, __VA_ARGS__)

// A message of types 3 to 6, written at level 0 and shown to the user.
#define QVT_MESSAGE(type, ...) \
  ::qvt::TraceSequence(kTraceModule, __LINE__, (type), 0, true, __VA_ARGS__)

// A report of types 3 to 6 (shown to the user when show is true) whose message is also
// copied into out, a char[kTraceStrSize].
#define QVT_REPORT_INTO(out, type, show, ...) \
  ::qvt::ReportInto(out, kTraceModule, __LINE__, (type), (show), __VA_ARGS__)

#define QVT_DUMP(level, address, length)                                         \
  do {                                                                           \
    if (::qvt::DumpWanted(level))                                                \
      ::qvt::DumpSequence(kTraceModule, __LINE__, (address), (length), (level)); \
  } while (0)
