#include "product/message.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "common/cv.h"
#include "diag/format.h"
#include "diag/trace.h"

extern char** environ;

namespace {

constexpr char kProgram[] = "qvtmsg";
constexpr std::size_t kCommandLineChars = 351;

// The message program beside the running one, or the bare name for a PATH search.
std::string ProgramPath() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string path(self, static_cast<std::size_t>(n));
    path.erase(path.rfind('/') + 1);
    path += kProgram;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return kProgram;
}

}  // namespace

bool QVT_ShowMessage(int type, const char* text) {
  qvt::ErrnoSaver saved;
  char typeText[16];
  QVT_FormatStr(typeText, "%d", type);
  // "qvtmsg TYPE TEXT" within the command-line limit.
  std::size_t room = kCommandLineChars - (sizeof kProgram - 1) - 1 - std::strlen(typeText) - 1;
  std::string shown(text, strnlen(text, room));

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The program inherits no descriptors but the standard three.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (const COMMONVECTOR* cv = pCommonVector) {
    std::string dir(cv->MarlinPath, strnlen(cv->MarlinPath, sizeof cv->MarlinPath));
    // A product directory that is not there must not keep the message from the
    // user (it may be the very thing the message is about).
    if (!dir.empty() && access(dir.c_str(), X_OK) == 0) {
      posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    }
  }
  // A server may block or ignore signals; the message program starts clean.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = ProgramPath();
  char* argv[] = {const_cast<char*>(kProgram), typeText, shown.data(), nullptr};
  pid_t child = -1;
  int rc = posix_spawnp(&child, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return false;
  // Nobody waits for the message box; a small reaper keeps it from lingering as a
  // zombie once it is closed.
  std::thread([child] {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}
