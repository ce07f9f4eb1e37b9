#include "product/message.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cv.h"
#include "common/display_probe.h"
#include "common/printable.h"
#include "diag/format.h"
#include "diag/trace.h"

extern char** environ;

namespace {

constexpr char kProgram[] = "qvtmsg";
constexpr std::size_t kCommandLineChars = 351;

std::atomic<bool> g_boxesOnly{false};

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

// The message programs that run, and the one thread that reaps them. Only the
// children it started are waited for: other children of the process are their
// owners' business.
class MessagePrograms {
 public:
  ~MessagePrograms() {
    {
      std::lock_guard lock(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (reaper_.joinable()) reaper_.join();
  }

  // Takes a place for a program; false while all are taken.
  bool Reserve() {
    std::lock_guard lock(lock_);
    if (reserved_ + static_cast<int>(live_.size()) >= kMaxMessagePrograms) return false;
    ++reserved_;
    return true;
  }

  // The program of a place taken has started as child (or, with -1, has not).
  void Started(pid_t child) {
    {
      std::lock_guard lock(lock_);
      --reserved_;
      if (child <= 0) return;
      live_.push_back(child);
      if (!reaper_.joinable()) reaper_ = std::thread([this] { Reap(); });
    }
    changed_.notify_all();
  }

  int live() {
    std::lock_guard lock(lock_);
    return static_cast<int>(live_.size()) + reserved_;
  }

 private:
  void Reap() {
    std::unique_lock lock(lock_);
    while (!stopping_) {
      if (live_.empty()) {
        changed_.wait(lock);
        continue;
      }
      std::erase_if(live_, [](pid_t child) {
        const pid_t r = waitpid(child, nullptr, WNOHANG);
        // Gone (reaped here) or no longer ours to wait for.
        return r == child || (r < 0 && errno != EINTR);
      });
      // A box stays open for as long as its reader likes; a look now and then is enough.
      changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<pid_t> live_;  // guarded by lock_
  int reserved_ = 0;         // guarded by lock_: places taken by starts under way
  bool stopping_ = false;    // guarded by lock_
  std::thread reaper_;       // started once, under lock_
};

MessagePrograms& Programs() {
  static MessagePrograms programs;
  return programs;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string_view::npos ? text.npos : end - at));
    if (end == std::string_view::npos) return lines;
    at = end + 1;
  }
}

pid_t Spawn(int type, const char* text) {
  char typeText[16];
  QVT_FormatStr(typeText, "%d", type);
  // "qvtmsg TYPE TEXT" within the command-line limit.
  std::size_t room = kCommandLineChars - (sizeof kProgram - 1) - 1 - std::strlen(typeText) - 1;
  // The product's own messages may have line breaks and tabs; every other control
  // character (an escape sequence for a terminal, say) is made harmless.
  std::string shown;
  for (const std::string_view line : Lines(std::string_view(text, strnlen(text, room)))) {
    if (!shown.empty()) shown += '\n';
    std::string printable = qvt::Printable(line);
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\t') printable[i] = '\t';
    }
    shown += printable;
  }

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
  return rc == 0 ? child : -1;
}

}  // namespace

void qvt::ShowMessagesAsBoxesOnly() { g_boxesOnly = true; }

bool QVT_ShowMessage(int type, const char* text) {
  qvt::ErrnoSaver saved;
  if (g_boxesOnly && !qvt::DisplayServerReachable()) return false;
  MessagePrograms& programs = Programs();
  if (!programs.Reserve()) return false;
  const pid_t child = Spawn(type, text);
  programs.Started(child);
  return child > 0;
}

int QVT_LiveMessagePrograms() { return Programs().live(); }
