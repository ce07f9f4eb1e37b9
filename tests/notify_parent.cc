// notify_parent SOCKET COMMAND...: runs COMMAND as a service manager runs a service of
// Type=notify. It binds a datagram socket at the path SOCKET, starts COMMAND with
// NOTIFY_SOCKET naming it, and prints, one line each as they come: "MAINPID=<pid>",
// every notification line the service sends, and "EXIT=<status>" when it ends. Its
// exit status is the service's (128 + the signal's number when a signal ended it).
// The socket stays for whoever made its directory to remove. Used by
// tests/package_test.sh.
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/io.h"

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: notify_parent SOCKET COMMAND...\n");
    return 2;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof address.sun_path) {
    std::fprintf(stderr, "notify_parent: socket path too long\n");
    return 2;
  }
  std::strcpy(address.sun_path, argv[1]);
  const qvt::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd || bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("notify_parent: bind");
    return 2;
  }
  setenv("NOTIFY_SOCKET", argv[1], 1);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[2], nullptr, nullptr, argv + 2, environ);
  if (spawned != 0) {
    std::fprintf(stderr, "notify_parent: cannot start %s: %s\n", argv[2], std::strerror(spawned));
    return 2;
  }
  std::printf("MAINPID=%d\n", static_cast<int>(child));
  std::fflush(stdout);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    pollfd p{fd.get(), POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    char text[4096];
    const ssize_t n = recv(fd.get(), text, sizeof text, 0);
    if (n <= 0) continue;
    std::fwrite(text, 1, static_cast<std::size_t>(n), stdout);
    if (text[n - 1] != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("EXIT=%d\n", code);
  return code;
}
