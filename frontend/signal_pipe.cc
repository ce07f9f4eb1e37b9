/*
 * Turns the termination signals into bytes on a non-blocking pipe: the handler writes each signal
 * number through the one process-wide write descriptor, and the display reads them back with Take.
 */
#include "frontend/signal_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qvt::frontend {
namespace {

constexpr int kCaught[3] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> g_writeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");

void OnSignal(int signal) {
  // errno is saved and restored because write in a handler can change it under the interrupted
  // code.
  const int saved = errno;
  const int fd = g_writeFd.load();
  const unsigned char byte = static_cast<unsigned char>(signal);
  // A full pipe already holds a signal to act on.
  if (fd >= 0 && write(fd, &byte, 1) < 0) {
  }
  errno = saved;
}

}  // namespace

SignalPipe::SignalPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_.reset(fds[0]);
  write_.reset(fds[1]);
  int none = -1;
  // Only one SignalPipe may hold the handler's descriptor; a second one keeps its pipe but
  // installs nothing and reports not ok.
  if (!g_writeFd.compare_exchange_strong(none, write_.get())) return;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 3; ++i) {
    sigaction(kCaught[i], nullptr, &previous_[i]);
    // A signal that is already ignored stays ignored.
    if (previous_[i].sa_handler != SIG_IGN) sigaction(kCaught[i], &action, nullptr);
  }
  installed_ = true;
}

SignalPipe::~SignalPipe() {
  if (!installed_) return;
  for (int i = 0; i < 3; ++i) sigaction(kCaught[i], &previous_[i], nullptr);
  // The previous handlers are back before the descriptor is cleared.
  g_writeFd = -1;
}

int SignalPipe::Take() {
  int last = 0;
  unsigned char byte;
  while (read(read_.get(), &byte, 1) == 1) last = byte;
  return last;
}

ScopedSignalBlock::ScopedSignalBlock() {
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int s : kCaught) sigaddset(&blocked, s);
  sigaddset(&blocked, SIGWINCH);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
}

ScopedSignalBlock::~ScopedSignalBlock() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace qvt::frontend
