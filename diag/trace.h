// Trace and log. Every report of the product becomes one line appended to
// <product directory>/logs/qvt.log; reports of types 3 to 6 also go to the report
// sink that the product layer installs (the event log), and messages meant for the
// user go to its message sink (the product's message program).
//
// Reports are made through the trace sequence, written out by the macros below:
//
//   QVT_TRACE_MODULE("chash");                       // once per source file
//   QVT_TRACE(3, "Removing table %p %s", table, table->Name);
//   QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0059 Unable to chdir to directory %s", path);
//   QVT_MESSAGE(QVT_LOG_WARNING, "QVT_W_0008 ...", key);  // also shown to the user
//   QVT_DUMP(2, buffer, length);
//
// A trace at level N is made only when N is at most the shared TraceLevel (1 while
// there is none, diag/source.h); the test comes first, and an unwanted trace evaluates
// none of its arguments. Reports of types 3 to 6 are made at level 0, always.
//
// Tracing never fails towards its caller and never changes the caller's errno. A
// line is one write() on a file opened for that line in append mode, so lines of
// several threads and processes never mix.
//
// The macros build each message in a buffer of their own and need no lock. The trace
// lock (QVT_TraceEnter) guards only the shared message buffer and trace site for code
// that uses them; nothing is read, started or reported while it is held: what a report
// inside it has for the sinks is handed over after it is let go. It is not re-entrant.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "diag/format.h"
#include "diag/source.h"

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

// Bracket every use of the shared trace state (QVT_cTraceStr, QVT_cTraceFile,
// QVT_nTraceLine). Not re-entrant; what a report inside the bracket hands to the
// sinks is handed over at QVT_TraceLeave.
void QVT_TraceEnter();
void QVT_TraceLeave();

namespace qvt {

// Where reports go besides the log. Installed by the product layer; without it they
// go only to the log. The text of event has no line end.
struct ReportSink {
  void (*event)(int type, const char* text);  // a report of types 3 to 6
  void (*show)(int type, const char* text);   // a message for the user
};
// sink must live as long as the process; null removes it.
void SetReportSink(const ReportSink* sink);

// The bracket of QVT_TraceEnter and QVT_TraceLeave as an object.
class TraceLock {
 public:
  TraceLock() { QVT_TraceEnter(); }
  ~TraceLock() { QVT_TraceLeave(); }
  TraceLock(const TraceLock&) = delete;
  TraceLock& operator=(const TraceLock&) = delete;
};

// QVT_Trace with the module and line given instead of taken from the shared state.
// Needs no lock.
void TraceFrom(const char* module, int line, const char* message, int type, int level);

// Opens <product directory>/logs/ + name for appending (creating it, never the
// directory); without a product directory, the file of that name in the user's own
// state directory, which must belong to the user and be closed to others. Returns the
// descriptor, or -1.
int OpenLogFile(const char* name);

// The directory OpenLogFile puts its files in, with its trailing '/'; "" for none.
std::string LogDirectory();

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

inline bool TraceWanted(int level) { return level <= diag::TraceLevel(diag::Block()); }
inline bool DumpWanted(int level) { return level <= diag::DumpLevel(diag::Block()); }

// The shared trace site. REQUIRES: the trace lock held.
void SetTraceSite(const char* module, int line);
// Shows QVT_cTraceStr to the user. REQUIRES: the trace lock held.
void ShowTraceMessage(int type);
// Hands text to the message sink (at once, or at QVT_TraceLeave inside the bracket).
void ShowMessage(int type, const char* text);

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
// the user, with the report's type. The message is built in a buffer of the call's
// own, so a report takes no lock and leaves the shared trace state alone.
template <class... Args>
void TraceSequence(const char* module, int line, int type, int level, bool show,
                   Format<Args...> format, const Args&... args) {
  ErrnoSaver saved;
  char text[kTraceStrSize];
  QVT_FormatStr(text, format, args...);
  TraceFrom(module, line, text, type, level);
  if (show) ShowMessage(type, text);
}

// The trace sequence of a report (level 0) whose text the caller needs as well, to
// print it at a console: the message is built in out.
template <class... Args>
void ReportInto(char (&out)[kTraceStrSize], const char* module, int line, int type, bool show,
                Format<Args...> format, const Args&... args) {
  ErrnoSaver saved;
  QVT_FormatStr(out, format, args...);
  TraceFrom(module, line, out, type, 0);
  if (show) ShowMessage(type, out);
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
