/*
 * Sends a state string as a single datagram to the Unix socket that $NOTIFY_SOCKET names, turning
 * a leading '@' into an abstract address. It reports success when the variable is unset.
 */
#include "common/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/io.h"

namespace qvt {

bool NotifyServiceManager(const std::string& state, std::string* error) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  // An unset or empty variable means no service manager is listening. That counts as success, so
  // callers need no special case.
  if (name == nullptr || name[0] == '\0') return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(name);
  // At least one byte of sun_path always stays free, so a path name remains NUL-terminated by the
  // zeroed address.
  if ((name[0] != '/' && name[0] != '@') || length >= sizeof address.sun_path) {
    *error = std::string("NOTIFY_SOCKET is no socket address: ") + name;
    return false;
  }
  std::memcpy(address.sun_path, name, length);
  // An abstract name starts with a NUL byte and is exactly as long as given.
  if (name[0] == '@') address.sun_path[0] = '\0';
  // The length covers only the name's bytes, with no trailing NUL. For an abstract name every byte
  // counts.
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ssize_t sent = -1;
  if (fd) {
    do {
      sent = sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address), size);
    } while (sent < 0 && errno == EINTR);
  }
  // A failed socket call, a failed sendto and a short send all end here.
  if (sent != static_cast<ssize_t>(state.size())) {
    *error = std::string("cannot notify ") + name + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace qvt
