/*
 * Sends entries to the system log over one Unix datagram socket per process, held in g_socket.
 * RegisterEventSource must succeed before SendEventEntry delivers anything, and
 * DeregisterEventSource closes the socket again. Each send builds the log address from g_path
 * afresh and formats a syslog-style line itself. g_path and g_socket each have their own mutex,
 * and every send runs under g_socketLock, so deregistering never closes a descriptor that a send
 * is using.
 */
#include "diag/eventlog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "diag/trace.h"

namespace qvt {
namespace {

constexpr char kIdent[] = "Cloaker-Compacta";

std::mutex g_pathLock;
std::string g_path = "/dev/log";
std::mutex g_socketLock;
int g_socket = -1;  // guarded by g_socketLock

bool LogAddress(sockaddr_un* addr) {
  std::lock_guard lock(g_pathLock);
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // The path needs room for its NUL as well, so a path as long as sun_path is refused with
  // ENAMETOOLONG.
  if (g_path.size() >= sizeof addr->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr->sun_path, g_path.c_str(), g_path.size() + 1);
  return true;
}

int Priority(int type) {
  switch (type) {
    case QVT_LOG_ERROR:
      return LOG_USER | LOG_ERR;
    case QVT_LOG_WARNING:
      return LOG_USER | LOG_WARNING;
    case QVT_LOG_SECURITY:
      return LOG_AUTH | LOG_NOTICE;
    default:
      return LOG_USER | LOG_INFO;
  }
}

}  // namespace

void SetSystemLogPath(const char* path) {
  std::lock_guard lock(g_pathLock);
  g_path = path;
}

bool RegisterEventSource() {
  std::lock_guard lock(g_socketLock);
  // Once per process: a socket in use is never closed under another thread's send.
  if (g_socket >= 0) return true;
  sockaddr_un addr;
  if (!LogAddress(&addr)) return false;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The connection only proves that the log is there; entries are addressed one
  // by one so that a restarted log daemon is found again.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // close may change errno, so it is restored to leave the caller connect's reason.
    int saved = errno;
    close(fd);
    errno = saved;
    return false;
  }
  g_socket = fd;
  return true;
}

bool EventSourceRegistered() {
  std::lock_guard lock(g_socketLock);
  return g_socket >= 0;
}

int EventSourceDescriptor() {
  std::lock_guard lock(g_socketLock);
  return g_socket;
}

void DeregisterEventSource() {
  std::lock_guard lock(g_socketLock);
  if (g_socket >= 0) close(g_socket);
  g_socket = -1;
}

bool SendEventEntry(int type, std::string_view text) {
  sockaddr_un addr;
  if (!LogAddress(&addr)) return false;

  // Stays empty when localtime_r fails, and the entry then goes out without a time.
  char stamp[32] = "";
  time_t now = time(nullptr);
  tm local;
  if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof stamp, "%b %e %T", &local);
  char entry[512];
  int n = std::snprintf(entry, sizeof entry, "<%d>%s %s[%d]: %.*s", Priority(type), stamp, kIdent,
                        static_cast<int>(getpid()), static_cast<int>(text.size()), text.data());
  if (n < 0) return false;
  // snprintf returns the length it wanted, not what it wrote: a 700-character line gives n of 700,
  // which is cut here to the 511 bytes before the NUL.
  std::size_t length = static_cast<std::size_t>(n) < sizeof entry ? n : sizeof entry - 1;
  std::lock_guard lock(g_socketLock);
  if (g_socket < 0) {
    errno = ENOTCONN;
    return false;
  }
  for (;;) {
    ssize_t sent = sendto(g_socket, entry, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (sent >= 0) return true;
    // Only EINTR is retried; any other failure drops the entry, including EAGAIN from a full
    // queue.
    if (errno != EINTR) return false;
  }
}

}  // namespace qvt
