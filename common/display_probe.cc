/*
 * Tells whether a display server will accept a connection. It tries Wayland first, using
 * WAYLAND_DISPLAY, then the X display named by DISPLAY, over a local socket or TCP. Each probe
 * opens one socket, connects once and keeps nothing.
 */
#include "common/display_probe.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/io.h"
#include "common/profile.h"

namespace qvt {
namespace {

bool ConnectUnix(const std::string& path, bool abstract) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract name begins with a zero byte, which is already there because addr is zero-filled,
  // so the name is copied one byte in.
  const std::size_t offset = abstract ? 1 : 0;
  // The check leaves room for a path's terminating zero; a name that is too long fails rather than
  // being cut short.
  if (path.size() + offset >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path + offset, path.data(), path.size());
  // A path address counts its terminating zero; an abstract address counts its leading zero but
  // nothing at the end.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                              path.size() + (abstract ? 0 : 1));
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd && connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), length) == 0;
}

bool ConnectTcp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) != 0) return false;
  bool ok = false;
  // Tries each address getaddrinfo returns, of any family since hints leaves it unset, until one
  // connects.
  for (addrinfo* a = result; a != nullptr && !ok; a = a->ai_next) {
    UniqueFd fd(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    ok = fd && connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0;
  }
  freeaddrinfo(result);
  return ok;
}

}  // namespace

bool DisplayServerReachable() {
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland != nullptr && *wayland) {
    std::string path = wayland;
    // A relative name lives in XDG_RUNTIME_DIR. If this connect fails, the probe falls through to
    // X.
    if (path[0] != '/') {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      path = std::string(runtime != nullptr ? runtime : "") + "/" + path;
    }
    if (ConnectUnix(path, false)) return true;
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  const std::string text = display;
  // The last colon splits the host from the display; ":0" gives an empty host and so a local
  // socket.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = text.substr(0, colon);
  const int number = static_cast<int>(LeadingDecimal(text.substr(colon + 1)));
  if (host.empty() || host == "unix") {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    // Display 1 is /tmp/.X11-unix/X1, tried first as an abstract name and then as the file.
    return ConnectUnix(socket, true) || ConnectUnix(socket, false);
  }
  // An X display n listens on TCP port 6000 + n, so "remote:2" connects to port 6002.
  return ConnectTcp(host, 6000 + number);
}

}  // namespace qvt
