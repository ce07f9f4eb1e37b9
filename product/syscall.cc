/*
 * Carries calls to the kernel component. QVT_SysCall and QVT_SysCallValue check the code against
 * the protocol table, build the argument bytes and hand them to Exchange. Exchange either calls an
 * installed direct handler, or opens one socket connection per call, sends a request frame and
 * argument, and reads a reply frame and output under one deadline. Outputs are decoded from
 * little-endian into the caller's structures only when the result is done and the size is exact.
 * The socket path is cached and recomputed when the settings file or MarlinPath changes.
 */
#include "product/syscall.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/cv.h"
#include "common/io.h"
#include "common/settings.h"
#include "diag/trace.h"
#include "product/kernel_protocol.h"

QVT_TRACE_MODULE("cutil");

namespace {

using qvt::kernel::Argument;

// Three attempts with 400 ms between them: a refused connect costs at most 800 ms of waiting
// before the error.
constexpr int kConnectAttempts = 3;
constexpr auto kConnectRetryWait = std::chrono::milliseconds(400);
// A component that stops answering must not hang its callers: one call, connection
// included, ends by then.
constexpr auto kCallWithin = std::chrono::seconds(10);

// Whether the process serving the connected socket is this user's or root's. Another
// user who bound the socket's name first would otherwise get every call, the whole
// shared block with some of them; such a socket is reported and refused (EPERM).
bool ServedByUs(int fd, const std::string& path) {
  ucred peer{};
  socklen_t length = sizeof peer;
  // A failure to read the peer's credentials refuses the socket as well.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  if (peer.uid == geteuid() || peer.uid == 0) return true;
  QVT_REPORT(QVT_LOG_ERROR,
             "QVT_E_0072 The kernel component's socket '%s' is served by user %d, neither this "
             "user nor root; no call goes to it.",
             path, peer.uid);
  errno = EPERM;
  return false;
}

qvt::UniqueFd Connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its NUL; on Linux it is 108 bytes, so at most 107 characters
  // fit, the limit KernelSocketPath reads with.
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return qvt::UniqueFd();
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  qvt::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  // A full backlog must not hold connect() past the call's time either.
  qvt::SetSocketTimeouts(fd.get(), kCallWithin);
  // On either failure the descriptor is closed and errno tells Open why; only EACCES is retried
  // there.
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      !ServedByUs(fd.get(), path)) {
    fd.reset();
  }
  return fd;
}

// Opens the door to the component, retrying while access is refused.
qvt::UniqueFd Open() {
  const std::string path = qvt::KernelSocketPath();
  qvt::UniqueFd fd;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    fd = Connect(path);
    // Success, or any error but EACCES, ends the loop at once; no sleep follows the last attempt.
    if (fd || errno != EACCES) break;
    QVT_TRACE(0, "Retrying connect %d", attempt);
    if (attempt + 1 < kConnectAttempts) std::this_thread::sleep_for(kConnectRetryWait);
  }
  if (!fd) {
    // errno is taken before the report and trace, which may change it.
    int error = errno;
    QVT_REPORT(QVT_LOG_ERROR, "The #P kernel software is not installed or is not responding (%d)",
               error);
    QVT_TRACE(0, "%s not responding", path);
  }
  return fd;
}

std::mutex g_directLock;
// Installed by SetKernelDirectCall; while it is set, Exchange opens no socket.
qvt::KernelDirectCall g_direct = nullptr;  // guarded by g_directLock
void* g_directContext = nullptr;           // guarded by g_directLock

// One call: sends code with in, receives the result and output. Output beyond
// maxOutput is refused as a malformed answer.
int Exchange(std::uint32_t code, const std::vector<std::uint8_t>& in,
             std::vector<std::uint8_t>* out, std::size_t maxOutput) {
  // Only a Linux OS family in the block is served; without a common vector the check is skipped.
  if (const COMMONVECTOR* cv = pCommonVector; cv != nullptr && CvOsFamily(*cv) != kOsFamilyLinux) {
    QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0002 An internal processing error has occurred.");
    QVT_TRACE(0, "Invalid OS for syscall %d", CvOsFamily(*cv));
    return QVT_SYS_NOANSWER;
  }
  {
    std::lock_guard lock(g_directLock);
    // The handler runs with g_directLock held, so direct calls are serialised and
    // SetKernelDirectCall waits for one under way. Its output obeys the same maxOutput bound as a
    // socket reply.
    if (g_direct != nullptr) {
      const int result = g_direct(g_directContext, code, in, out);
      return out->size() <= maxOutput ? result : QVT_SYS_NOANSWER;
    }
  }
  const qvt::Deadline deadline = qvt::DeadlineIn(kCallWithin);
  qvt::UniqueFd fd = Open();
  // QVT_SYS_MISSING marks a component that could not be reached, unlike QVT_SYS_NOANSWER for a
  // connection that gave no usable reply.
  if (!fd) return QVT_SYS_MISSING;
  std::uint8_t frame[qvt::kernel::kFrameSize];
  qvt::kernel::EncodeRequestFrame({code, static_cast<std::uint32_t>(in.size())}, frame);
  int result = QVT_SYS_NOANSWER;
  bool answered = false;
  using qvt::IoResult;
  if (qvt::SendAll(fd.get(), frame, sizeof frame, deadline) == IoResult::kDone &&
      qvt::SendAll(fd.get(), in.data(), in.size(), deadline) == IoResult::kDone &&
      qvt::ReceiveAll(fd.get(), frame, sizeof frame, deadline) == IoResult::kDone) {
    const std::optional<qvt::kernel::Frame> reply = qvt::kernel::DecodeReplyFrame(frame);
    // A reply longer than the caller can take is refused before any body is read: for kStatus
    // maxOutput is 4, so a length of 8 leaves result at QVT_SYS_NOANSWER.
    if (reply && reply->length <= maxOutput) {
      out->resize(reply->length);
      if (qvt::ReceiveAll(fd.get(), out->data(), reply->length, deadline) == IoResult::kDone) {
        // The word is read as a signed result: 0xFFFFFFFF becomes -1.
        result = static_cast<std::int32_t>(reply->word);
        answered = true;
      }
    }
  }
  // The component's own "no answer" (an empty ring, a refused call) is no failure of
  // the door; a lost or garbled answer is.
  if (!answered) QVT_TRACE(0, "No answer from the kernel component to call %u", code);
  return result;
}

std::vector<std::uint8_t> BlockImage(const void* cv) {
  const auto* bytes = static_cast<const std::uint8_t*>(cv);
  // The argument must point at a whole common vector; kCommonVectorSize bytes are copied.
  return std::vector<std::uint8_t>(bytes, bytes + kCommonVectorSize);
}

int RpcCall(QVT_RPCCALL* call) {
  using qvt::kernel::kRpcHeaderImageSize;
  // Both headers must be 124-byte images. The limits keep the request body (248 + payload) and the
  // largest accepted answer (124 + answerRoom) within kMaxBody, so no size sent or accepted passes
  // the 4 MiB frame cap.
  if (call->request.size() != kRpcHeaderImageSize || call->response.size() != kRpcHeaderImageSize ||
      call->requestPayload.size() > qvt::kernel::kMaxBody - 2 * kRpcHeaderImageSize ||
      call->answerRoom > qvt::kernel::kMaxBody - kRpcHeaderImageSize) {
    QVT_REPORT(QVT_LOG_ERROR, "Invalid RPC records for the kernel component (%u, %u, %u)",
               call->request.size(), call->requestPayload.size(), call->response.size());
    return QVT_SYS_NOANSWER;
  }
  std::vector<std::uint8_t> in;
  in.reserve(2 * kRpcHeaderImageSize + call->requestPayload.size());
  in.insert(in.end(), call->request.begin(), call->request.end());
  in.insert(in.end(), call->requestPayload.begin(), call->requestPayload.end());
  in.insert(in.end(), call->response.begin(), call->response.end());
  call->answer.clear();
  // The answer vector takes the reply's length, and the component's result is returned unchanged.
  return Exchange(qvt::kernel::kRpc, in, &call->answer, kRpcHeaderImageSize + call->answerRoom);
}

}  // namespace

namespace qvt {

void SetKernelDirectCall(KernelDirectCall call, void* context) {
  std::lock_guard lock(g_directLock);
  g_direct = call;
  g_directContext = context;
}

std::string KernelSocketPath() {
  struct Cached {
    // The settings path and MarlinPath that the cached socket path was computed from.
    std::string ini, marlinPath, path;
  };
  static std::mutex lock;
  static Cached cached;
  const COMMONVECTOR* cv = pCommonVector;
  const std::string marlinPath =
      cv != nullptr ? std::string(cv->MarlinPath, strnlen(cv->MarlinPath, sizeof cv->MarlinPath))
                    : std::string();
  const std::string ini = SettingsPath();
  std::lock_guard guard(lock);
  // Recomputed on first use or when the settings file or MarlinPath has changed. With no
  // KernelSocket and MarlinPath "/opt/qvt/", the path is "/opt/qvt/qvtsys.sock", since MarlinPath
  // is joined without a separator.
  if (cached.path.empty() || cached.ini != ini || cached.marlinPath != marlinPath) {
    const Profile settings = LoadSettings();
    // At most 107 characters, what sun_path holds with its NUL.
    std::string path = settings.GetString(kSettingsSection, "KernelSocket", "", 107);
    if (path.empty()) {
      path =
          marlinPath.empty() ? UserStateDirectory() + "/qvtsys.sock" : marlinPath + "qvtsys.sock";
    }
    cached = Cached{ini, marlinPath, path};
  }
  // A copy is returned, so callers keep no reference into the cache.
  return cached.path;
}

}  // namespace qvt

int QVT_SysCall(std::uint32_t code, void* argument) {
  qvt::ErrnoSaver saved;
  const qvt::kernel::CodeInfo* info = qvt::kernel::FindCode(code);
  // Value codes must go through QVT_SysCallValue. With the present table every other code also
  // needs a non-null argument, since all kNone codes have output.
  if (info == nullptr || info->argument == Argument::kValue ||
      (argument == nullptr && (info->argument != Argument::kNone || info->output != 0))) {
    QVT_REPORT(QVT_LOG_ERROR, "Invalid kernel call %u with argument %p", code, argument);
    return QVT_SYS_NOANSWER;
  }
  std::vector<std::uint8_t> in;
  switch (info->argument) {
    case Argument::kRpc:
      // RPC calls skip the fixed-output checks below; their output size varies.
      return RpcCall(static_cast<QVT_RPCCALL*>(argument));
    case Argument::kBlock:
      in = BlockImage(argument);
      break;
    case Argument::kName: {
      const char* name = static_cast<const char*>(argument);
      // At most 15 bytes and no NUL: a longer name is cut, a shorter one is sent as it is.
      in.assign(name, name + strnlen(name, qvt::kernel::kNameChars));
      break;
    }
    default:
      break;
  }
  std::vector<std::uint8_t> out;
  int result = Exchange(code, in, &out, info->output);
  // Calls without output end here with the component's result; a done call whose output differs
  // from the table's size counts as no answer.
  if (result != QVT_SYS_OK || info->output == 0) return result;
  if (out.size() != info->output) return QVT_SYS_NOANSWER;
  switch (code) {
    case qvt::kernel::kStatus:
      *static_cast<std::uint32_t*>(argument) = qvt::LoadLittle32(out.data());
      break;
    case qvt::kernel::kNextTrace:
    case qvt::kernel::kNextMessage: {
      auto* record = static_cast<QVT_KRECORD*>(argument);
      // Record layout: type, unused, time, then 176 text bytes, 188 in all.
      record->Type = qvt::LoadLittle32(out.data());
      record->Unused = qvt::LoadLittle32(out.data() + 4);
      record->Time = qvt::LoadLittle32(out.data() + 8);
      std::memcpy(record->Text, out.data() + 12, sizeof record->Text);
      // The last text byte is forced to NUL, so the text is a string even when all 176 bytes are
      // used.
      record->Text[sizeof record->Text - 1] = '\0';
      break;
    }
    case qvt::kernel::kHostInfo: {
      auto* hostInfo = static_cast<QVT_HOSTINFO*>(argument);
      hostInfo->Version = qvt::LoadLittle16(out.data());
      hostInfo->OSInfo = qvt::LoadLittle16(out.data() + 2);
      hostInfo->Flags = qvt::LoadLittle32(out.data() + 4);
      break;
    }
    case qvt::kernel::kReport: {
      auto* words = static_cast<std::uint32_t*>(argument);
      for (std::size_t i = 0; i < qvt::kernel::kReportWords; ++i) {
        words[i] = qvt::LoadLittle32(out.data() + 4 * i);
      }
      break;
    }
    default:
      break;
  }
  return result;
}

int QVT_SysCallValue(std::uint32_t code, std::uint32_t value) {
  qvt::ErrnoSaver saved;
  const qvt::kernel::CodeInfo* info = qvt::kernel::FindCode(code);
  if (info == nullptr || info->argument != Argument::kValue) {
    QVT_REPORT(QVT_LOG_ERROR, "Invalid kernel call %u with value %u", code, value);
    return QVT_SYS_NOANSWER;
  }
  // The value goes as 4 little-endian bytes; maxOutput 0 refuses any output.
  std::vector<std::uint8_t> in(4);
  qvt::StoreLittle32(in.data(), value);
  std::vector<std::uint8_t> out;
  return Exchange(code, in, &out, 0);
}

int QVT_GetHostInfo() {
  COMMONVECTOR* cv = pCommonVector;
  // Nothing is asked without a common vector or once the International flag is set; both cases
  // return done.
  if (cv == nullptr || (qvt::CvLoad(cv->Flags) & kFlagInternational)) return QVT_SYS_OK;
  std::uint32_t status = 0;
  int result = QVT_SysCall(qvt::kernel::kStatus, &status);
  // Host information is asked only of an active component (state 2); in any other state the status
  // call's result is returned and the flag stays clear.
  if (result != QVT_SYS_OK || status != 2) return result;
  QVT_HOSTINFO info{};
  result = QVT_SysCall(qvt::kernel::kHostInfo, &info);
  if (result != QVT_SYS_OK) {
    QVT_REPORT(QVT_LOG_ERROR, "#P system error (%d) making HOSTINFO system call", result);
  } else if (info.Flags & 1) {
    // An atomic OR on the shared block keeps other bits that change at the same time.
    std::atomic_ref<std::uint8_t>(cv->Flags).fetch_or(kFlagInternational,
                                                      std::memory_order_relaxed);
  }
  return result;
}

int QVT_Signal(int signal) {
  const COMMONVECTOR* cv = pCommonVector;
  // A zero DaemonWnd is taken as qvttask not yet initialised, and the signal is reported as
  // skipped; both paths return 0.
  if (cv == nullptr || qvt::CvLoad(cv->DaemonWnd) == 0) {
    QVT_REPORT(QVT_LOG_ERROR, "QVTTask is not initialized yet.  Skipping signal %d", signal);
    return 0;
  }
  // A window handle means nothing on this platform; there is no window to post to.
  return 0;
}
