// cpa_s: the demo server engine at a console. Beyond the engine's own prompts and
// messages it prints a line when the ports are served, one when a port fails (and what
// happens next), and one per completed exchange; a console that nobody reads loses
// lines (and says how many) but never holds up a port.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "common/cv.h"
#include "common/io.h"
#include "common/settings.h"
#include "engine/engine.h"
#include "product/compat.h"
#include "product/start.h"

namespace {

// On a receive thread: handed to the console, never waited for.
void PrintExchange(const DemoExchange& e) {
  const char* role = e.compacta ? "Compacta" : "no Compacta";
  const char* protocol = e.tcp ? "TCP" : "UDP";
  char line[160];
  if (e.bytes == 0) {
    std::snprintf(line, sizeof line, "port %u (%s) %s: compat check, client version %d", e.port,
                  role, protocol, e.word);
  } else {
    const double rate = e.seconds > 0 ? e.bytes / e.seconds / 1e6 : 0.0;
    std::snprintf(line, sizeof line, "port %u (%s) %s: %u bytes in %.4f s, %.1f MB/s", e.port, role,
                  protocol, e.bytes, e.seconds, rate);
  }
  DemoProcessEngine().console().Post(line);
}

// Ctrl-C, a polite kill or a hang-up stop the engine as its own end does, so that its
// ports close and the shared blocks' names go with their last holder; the program
// then ends with 128 + the signal, as a shell reports a program it interrupted. The
// signals are taken by a thread of their own (sigwait), blocked everywhere else; a
// stop that does not come within a few seconds ends the process by the signal.
class SignalStop {
 public:
  SignalStop() {
    sigemptyset(&caught_);
    for (int s : {SIGINT, SIGTERM, SIGHUP, kEnd}) sigaddset(&caught_, s);
    pthread_sigmask(SIG_BLOCK, &caught_, &previous_);
    watcher_ = std::thread([this] { Watch(); });
  }
  ~SignalStop() {
    if (watcher_.joinable()) Finish();
  }
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  // Ends the watcher. Returns the signal that stopped the engine, or 0.
  int Finish() {
    {
      std::lock_guard lock(lock_);
      done_ = true;
    }
    finished_.notify_all();
    pthread_kill(watcher_.native_handle(), kEnd);
    watcher_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    return signal_;
  }

 private:
  static constexpr int kEnd = SIGUSR2;  // from Finish only
  static constexpr std::chrono::seconds kGrace{5};

  void Watch() {
    int number = 0;
    if (sigwait(&caught_, &number) != 0 || number == kEnd) return;
    std::unique_lock lock(lock_);
    signal_ = number;
    lock.unlock();
    DemoProcessEngine().RequestStop();
    lock.lock();
    if (finished_.wait_for(lock, kGrace, [this] { return done_; })) return;
    // The engine did not stop: end as the signal would have ended the program.
    std::signal(number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, number);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(number);
  }

  sigset_t caught_, previous_;
  std::mutex lock_;
  std::condition_variable finished_;
  bool done_ = false;  // guarded by lock_
  int signal_ = 0;     // guarded by lock_ until the watcher is joined
  std::thread watcher_;
};

// The command summary needs no product installation: it is printed here, then shown as
// the product shows it (a message box where a display server answers) and logged, in
// the product directory's log when there is an installation to start.
int ShowCommandSummary(int argc, char** argv) {
  for (const char* const* line = kDemoCommandSummary; *line != nullptr; ++line) {
    std::fputs(*line, stdout);
  }
  std::fflush(stdout);
  qvt::UseConsoleReporting();
  if (access(qvt::SettingsPath(), F_OK) == 0 &&
      qvt::MapCommonVector(qvt::MapRole::kStart) == nullptr) {
    return 1;
  }
  QVT_HelpRequested(argc, argv, kDemoCommandSummary);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!qvt::OpenClosedStandardDescriptors()) return 1;
  if (QVT_HelpRequested(argc, argv, nullptr) != 0) return ShowCommandSummary(argc, argv);
  // Before any thread starts, so that every thread of the program inherits the mask.
  // Not while the values are asked for: a prompt cannot be woken, and Ctrl-C there
  // ends the program at once, as it always has.
  std::optional<SignalStop> signals;
  if (argc > 1) signals.emplace();
  if (qvt::StartProduct() == nullptr) return 1;
  DemoProcessEngine().console().UseOutput(STDOUT_FILENO);
  DemoSetExchangeHook(PrintExchange);
  const int result = DemoServerMain(argc, argv);
  // The engine returns only when it does not serve; a thread it had started goes now.
  DemoStopEngine();
  DemoProcessEngine().console().Drain(std::chrono::seconds(1));
  if (const int stoppedBy = signals ? signals->Finish() : 0; stoppedBy != 0) {
    return 128 + stoppedBy;
  }
  if (result == kDemoHelpShown) return 0;
  // The engine answers 0 when the product's shared state is unusable; a console
  // program says that with a failing status.
  return result == kDemoNoProduct ? 1 : result;
}
