// qvtmsg TYPE TEXT: shows a message of the product to the user. With a display
// server in reach it is a message box; otherwise the text goes to standard error and
// to the system log. TYPE is a trace type: 1 or 3 error, 4 warning, 5 information,
// 6 security.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/profile.h"
#include "diag/eventlog.h"
#include "diag/trace.h"
#include "product/compat.h"

#ifdef QVT_HAVE_QT
#include <QApplication>
#include <QMessageBox>
#endif

namespace {

struct TypeInfo {
  const char* word;
  int logType;  // what the system log gets
};

TypeInfo InfoOf(int type) {
  switch (type) {
    case QVT_LOG_TRACE:  // an error the driver's Options ask to show
    case QVT_LOG_ERROR:
      return {"Error", QVT_LOG_ERROR};
    case QVT_LOG_WARNING:
      return {"Warning", QVT_LOG_WARNING};
    case QVT_LOG_SECURITY:
      return {"Security", QVT_LOG_SECURITY};
    case QVT_LOG_INFO:
      return {"Information", QVT_LOG_INFO};
    default:
      return {"Message", QVT_LOG_INFO};
  }
}

bool ConnectUnix(const std::string& path, bool abstract) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path + offset, path.data(), path.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                            (abstract ? 0 : 1));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0;
  close(fd);
  return ok;
}

bool ConnectTcp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) != 0) return false;
  bool ok = false;
  for (addrinfo* a = result; a != nullptr && !ok; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    ok = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    close(fd);
  }
  freeaddrinfo(result);
  return ok;
}

// Whether a display server answers. The toolkit gives up on a display it cannot
// reach by ending the process, so the test comes first.
bool DisplayReachable() {
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland != nullptr && *wayland) {
    std::string path = wayland;
    if (path[0] != '/') {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      path = std::string(runtime != nullptr ? runtime : "") + "/" + path;
    }
    if (ConnectUnix(path, false)) return true;
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  std::string text = display;
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = text.substr(0, colon);
  const int number = static_cast<int>(qvt::LeadingDecimal(text.substr(colon + 1)));
  if (host.empty() || host == "unix") {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    return ConnectUnix(socket, true) || ConnectUnix(socket, false);
  }
  return ConnectTcp(host, 6000 + number);
}

#ifdef QVT_HAVE_QT
int ShowBox(int type, const TypeInfo& info, const char* text, int argc, char** argv) {
  QApplication app(argc, argv);
  QMessageBox::Icon icon = type == QVT_LOG_WARNING         ? QMessageBox::Warning
                           : info.logType == QVT_LOG_ERROR ? QMessageBox::Critical
                                                           : QMessageBox::Information;
  QMessageBox box(icon, QString("Compacta - ") + info.word, QString::fromUtf8(text),
                  QMessageBox::Ok);
  box.exec();
  return 0;
}
#endif

constexpr char kUsage[] =
    "Usage: qvtmsg TYPE TEXT\n"
    "  TYPE 1 or 3 error, 4 warning, 5 information, 6 security\n";

}  // namespace

int main(int argc, char** argv) {
  // Only the type's place can ask for help (/?, /h, /help, --help): the text may be
  // anything.
  if (argc >= 2 && QVT_HelpRequested(2, argv, nullptr) != 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const int type = std::atoi(argv[1]);
  const char* text = argv[2];
  const TypeInfo info = InfoOf(type);
#ifdef QVT_HAVE_QT
  if (DisplayReachable()) return ShowBox(type, info, text, argc, argv);
#endif
  std::fprintf(stderr, "%s: %s\n", info.word, text);
  if (qvt::RegisterEventSource()) qvt::SendEventEntry(info.logType, text);
  return 0;
}
