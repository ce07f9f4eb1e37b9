#include "diag/trace.h"

#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

char QVT_cTraceFile[kTraceFileSize];
int QVT_nTraceLine;

QVT_TRACE_MODULE("ctrace");

namespace qvt {
namespace {

constexpr std::size_t kMessageChars = 175;  // of a message, at most
constexpr std::size_t kLineChars = 175;     // of a line with its CR LF, at most
constexpr std::size_t kCutChars = 172;      // kept of a longer line, before "*"
constexpr std::size_t kHeaderSize = 352;    // buffer the header line is built in
constexpr long kDumpMax = 2048;

std::mutex g_traceLock;
std::atomic<const ReportSink*> g_sink{nullptr};

// What a report inside the bracket of QVT_TraceEnter/Leave has for the sinks, handed
// over once the lock is let go.
struct Pending {
  bool show;
  int type;
  std::string text;
};
thread_local int t_traceDepth = 0;
thread_local std::vector<Pending> t_pending;

void ToSink(bool show, int type, const char* text) {
  if (t_traceDepth > 0) {
    t_pending.push_back(Pending{show, type, text});
    return;
  }
  const ReportSink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  void (*call)(int, const char*) = show ? sink->show : sink->event;
  if (call != nullptr) call(type, text);
}

long long SystemClock() { return static_cast<long long>(time(nullptr)); }
std::atomic<TraceClock> g_clock{SystemClock};

struct TypeInfo {
  const char* severity;    // put in front of the whole line
  const char* identifier;  // put in front of a message that has none
};

const TypeInfo* InfoOf(int type) {
  static constexpr TypeInfo kInfo[] = {
      {"ERROR: ", "QVT_E_9999 "},
      {"WARNING: ", "QVT_W_9999 "},
      {"INFO: ", "QVT_I_9999 "},
      {"SECURITY: ", "QVT_S_9999 "},
  };
  return type >= QVT_LOG_ERROR && type <= QVT_LOG_SECURITY ? &kInfo[type - QVT_LOG_ERROR] : nullptr;
}

// Compares a fixed 16-byte name field, which need not hold a NUL.
bool SameProgram(const char* field, const char* program) {
  return strncasecmp(field, program, 16) == 0;
}

// The TracePID and TraceProgram filters of trace and dump lines above level 0.
bool FilteredOut(const unsigned char* block, pid_t pid, const char* program) {
  const std::uint32_t tracePid = diag::Field<std::uint32_t>(block, diag::g_source.tracePid);
  if (tracePid != 0 && tracePid != static_cast<std::uint32_t>(pid)) return true;
  const char* traceProgram = reinterpret_cast<const char*>(block + diag::g_source.traceProgram);
  return traceProgram[0] != '\0' && !SameProgram(traceProgram, program);
}

// Creates dir and its missing parents, owner-only.
void MakeDirectories(const std::string& dir) {
  for (std::size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    mkdir(dir.substr(0, slash).c_str(), 0700);
  }
  mkdir(dir.c_str(), 0700);
}

int OpenAppend(const char* path) {
  // Never through a link, and never waiting on a pipe put where the log should be.
  return open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
}

// getpid() is a system call on every use; the process id changes only in a child.
std::atomic<pid_t> g_pid{0};

pid_t ProcessId() {
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static const int registered = pthread_atfork(nullptr, nullptr, [] { g_pid = 0; });
    (void)registered;
    pid = getpid();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// The time field of the last second a thread traced in: localtime_r is the dearest
// step of a line, and most lines of a thread share their second with the one before.
void TimeFieldOf(long long seconds, char (&out)[16]) {
  thread_local long long cachedSeconds = -1;
  thread_local char cached[16];
  if (seconds != cachedSeconds) {
    FormatTimeField(seconds, cached);
    cachedSeconds = seconds;
  }
  std::memcpy(out, cached, sizeof out);
}

// The log's one write per line; diagnostics stand below the runtime's I/O module.
void WriteAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
}

// Whether the fallback directory (made when missing) is this user's own and nobody
// else may write it; a
// directory prepared by another user would receive this user's log. Said once on
// standard error when it is not.
bool OwnDirectory(const std::string& dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    MakeDirectories(dir);
    if (lstat(dir.c_str(), &st) != 0) return false;
  }
  if (S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0) return true;
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) {
    const std::string line = ProgramBaseName() + std::string(": not logging to ") + dir +
                             ": it belongs to another user or others may write to it\n";
    WriteAll(2, line.data(), line.size());
  }
  return false;
}

// Copies length bytes at address into out, or returns false when the memory cannot
// be read. Reads through the kernel so that a bad address is an error, not a crash.
bool CopyReadable(const void* address, std::size_t length, unsigned char* out) {
  iovec local{out, length};
  iovec remote{const_cast<void*>(address), length};
  ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (n >= 0) return static_cast<std::size_t>(n) == length;
  if (errno != ENOSYS && errno != EPERM) return false;
  // Where that call is not allowed, a pipe tells the same: write() fails with
  // EFAULT on memory it cannot read.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  bool ok = write(fds[1], address, length) == static_cast<ssize_t>(length) &&
            read(fds[0], out, length) == static_cast<ssize_t>(length);
  close(fds[0]);
  close(fds[1]);
  return ok;
}

void DumpLine(std::uintptr_t address, const unsigned char* bytes, std::size_t count, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  char* p = out;
  std::uint32_t shown = static_cast<std::uint32_t>(address);
  for (int shift = 28; shift >= 0; shift -= 4) *p++ = kHex[(shown >> shift) & 0xF];
  std::memcpy(p, "  ->  ", 6);
  p += 6;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i < count) {
      *p++ = kHex[bytes[i] >> 4];
      *p++ = kHex[bytes[i] & 0xF];
    } else {
      *p++ = '.';
      *p++ = '.';
    }
    if (i % 4 == 3) {
      std::memcpy(p, "   ", 3);
      p += 3;
    }
  }
  std::memcpy(p, "   ", 3);
  p += 3;
  for (std::size_t i = 0; i < count; ++i) {
    unsigned char c = bytes[i];
    *p++ = (c >= 0x23 && c <= 0x7D) || c == ' ' ? static_cast<char>(c) : '.';
  }
  *p = '\0';
}

}  // namespace

std::string UserStateDirectory() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/qvt";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::string();
  return std::string(home) + "/.local/state/qvt";
}

const char* ProgramBaseName() {
  static const std::string name = [] {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string_view full =
        n > 0 ? std::string_view(path, static_cast<std::size_t>(n)) : program_invocation_name;
    std::size_t slash = full.rfind('/');
    if (slash != std::string_view::npos) full.remove_prefix(slash + 1);
    full = full.substr(0, 15);
    return full.empty() ? std::string("n/a") : std::string(full);
  }();
  return name.c_str();
}

int OpenLogFile(const char* name) {
  if (const unsigned char* block = diag::Block()) {
    const char* dir = reinterpret_cast<const char*>(block + diag::g_source.productDirectory);
    const std::size_t n = strnlen(dir, diag::g_source.productDirectorySize);
    if (n > 0) {
      char path[PATH_MAX];
      const std::size_t nameLength = strnlen(name, 58);
      if (n + 5 + nameLength >= sizeof path) return -1;
      std::memcpy(path, dir, n);
      std::memcpy(path + n, "logs/", 5);
      std::memcpy(path + n + 5, name, nameLength);
      path[n + 5 + nameLength] = '\0';
      return OpenAppend(path);
    }
  }
  const std::string dir = UserStateDirectory();
  if (dir.empty()) return -1;
  if (!OwnDirectory(dir)) return -1;
  return OpenAppend((dir + "/" + name).c_str());
}

std::string LogDirectory() {
  if (const unsigned char* block = diag::Block()) {
    const char* dir = reinterpret_cast<const char*>(block + diag::g_source.productDirectory);
    const std::size_t n = strnlen(dir, diag::g_source.productDirectorySize);
    if (n > 0) return std::string(dir, n) + "logs/";
  }
  const std::string dir = UserStateDirectory();
  return dir.empty() ? dir : dir + "/";
}

void FormatTimeField(long long seconds, char (&out)[16]) {
  if (seconds == 0) {
    std::memcpy(out, "None", 5);
    return;
  }
  time_t t = static_cast<time_t>(seconds);
  tm local;
  if (localtime_r(&t, &local) == nullptr) {
    std::memcpy(out, "Invalid time", 13);
    return;
  }
  QVT_FormatStr(out, "%c%c %c%c:%c%c:%c%c", '0' + local.tm_mday / 10, '0' + local.tm_mday % 10,
                '0' + local.tm_hour / 10, '0' + local.tm_hour % 10, '0' + local.tm_min / 10,
                '0' + local.tm_min % 10, '0' + local.tm_sec / 10, '0' + local.tm_sec % 10);
}

void TraceFrom(const char* module, int line, const char* message, int type, int level) {
  ErrnoSaver saved;
  // Room for a default identifier in front and a line feed behind.
  char text[11 + kMessageChars + 2];
  const TypeInfo* info = InfoOf(type);
  std::size_t length = strnlen(message, kMessageChars);
  const pid_t pid = ProcessId();
  const char* program = ProgramBaseName();

  if (const unsigned char* block = diag::Block()) {
    if ((type == QVT_LOG_TRACE || type == QVT_LOG_DUMP) && level != 0 &&
        FilteredOut(block, pid, program)) {
      return;
    }
    std::uint32_t* last = reinterpret_cast<std::uint32_t*>(const_cast<unsigned char*>(block) +
                                                           diag::g_source.lastProcess);
    std::atomic_ref<std::uint32_t> lastProcess(*last);
    if (lastProcess.load(std::memory_order_relaxed) != static_cast<std::uint32_t>(pid)) {
      lastProcess.store(static_cast<std::uint32_t>(pid), std::memory_order_relaxed);
    }
  }

  const int fd = OpenLogFile("qvt.log");
  if (fd < 0) return;
  char timeField[16];
  TimeFieldOf(g_clock.load()(), timeField);

  std::size_t prefix = 0;
  if (info != nullptr && std::strncmp(message, "QVT_", 4) != 0) {
    prefix = std::strlen(info->identifier);
    std::memcpy(text, info->identifier, prefix);
  }
  std::memcpy(text + prefix, message, length);
  length += prefix;
  text[length] = '\0';
  if (info != nullptr) ToSink(false, type, text);

  char out[16 + kHeaderSize + 2];
  std::size_t used = 0;
  if (type == QVT_LOG_DUMP) {
    std::memcpy(out, text, length);
    used = length;
  } else {
    if (info != nullptr) {
      used = std::strlen(info->severity);
      std::memcpy(out, info->severity, used);
    }
    if (pid == 0) {
      QVT_FormatStr(out + used, kHeaderSize, "%s,%d:%d[%s] %s", module, line, level, timeField,
                    text);
    } else {
      QVT_FormatStr(out + used, kHeaderSize, "%s,%d(%pd,%s):%d[%s] %s", module, line, pid, program,
                    level, timeField, text);
    }
    used += std::strlen(out + used);
  }
  std::memcpy(out + used, "\r\n", 2);
  used += 2;
  if (used >= kLineChars) {
    std::memcpy(out + kCutChars, "*\r\n", 3);
    used = kLineChars;
  }
  WriteAll(fd, out, used);
  close(fd);
}

void SetTraceClock(TraceClock clock) { g_clock = clock != nullptr ? clock : SystemClock; }

void SetTraceSite(const char* module, int line) {
  std::size_t n = strnlen(module, kTraceFileSize - 1);
  std::memcpy(QVT_cTraceFile, module, n);
  QVT_cTraceFile[n] = '\0';
  QVT_nTraceLine = line;
}

void ShowTraceMessage(int type) { ToSink(true, type, QVT_cTraceStr); }

void ShowMessage(int type, const char* text) { ToSink(true, type, text); }

void SetReportSink(const ReportSink* sink) { g_sink.store(sink, std::memory_order_release); }

void DumpSequence(const char* module, int line, const void* address, long length, int level) {
  ErrnoSaver saved;
  const unsigned char* block = diag::Block();
  if (block != nullptr && level != 0 && FilteredOut(block, ProcessId(), ProgramBaseName())) {
    return;
  }
  TraceFrom(module, line, "---------------------------------------------------", QVT_LOG_TRACE,
            level);
  char message[96];
  if (length < 1 || address == nullptr) {
    QVT_FormatStr(message, "Dump length or addr not valid (%p size %u)", address, length);
    TraceFrom(module, line, message, QVT_LOG_TRACE, 0);
    return;
  }
  long count = length;
  if (count > kDumpMax) {
    QVT_FormatStr(message, "Dump length too big for %p size %u", address, length);
    TraceFrom(module, line, message, QVT_LOG_TRACE, 0);
    count = kDumpMax;
  }
  unsigned char bytes[kDumpMax];
  if (!CopyReadable(address, static_cast<std::size_t>(count), bytes)) {
    QVT_FormatStr(message, "Bad pointer %p size %u", address, length);
    TraceFrom(module, line, message, QVT_LOG_ERROR, 0);
    return;
  }
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(address);
  char text[80];
  for (long offset = 0; offset < count; offset += 16) {
    std::size_t n = static_cast<std::size_t>(count - offset < 16 ? count - offset : 16);
    DumpLine(base + static_cast<std::uintptr_t>(offset), bytes + offset, n, text);
    TraceFrom(module, line, text, QVT_LOG_DUMP, level);
  }
}

}  // namespace qvt

void QVT_Trace(const char* message, int type, int level) {
  qvt::TraceFrom(QVT_cTraceFile, QVT_nTraceLine, message, type, level);
}

void QVT_TraceDump(const void* address, long length, int level) {
  qvt::DumpSequence(QVT_cTraceFile, QVT_nTraceLine, address, length, level);
}

void QVT_TraceEnter() {
  qvt::g_traceLock.lock();
  ++qvt::t_traceDepth;
}

void QVT_TraceLeave() {
  --qvt::t_traceDepth;
  qvt::g_traceLock.unlock();
  if (qvt::t_traceDepth != 0 || qvt::t_pending.empty()) return;
  std::vector<qvt::Pending> pending;
  pending.swap(qvt::t_pending);
  for (const qvt::Pending& p : pending) qvt::ToSink(p.show, p.type, p.text.c_str());
}

namespace qvt {
namespace diag {
DiagSource g_source;
std::atomic<bool> g_sourceSet{false};
}  // namespace diag

void SetDiagSource(const DiagSource& source) {
  diag::g_source = source;
  diag::g_sourceSet.store(true, std::memory_order_release);
}

}  // namespace qvt
