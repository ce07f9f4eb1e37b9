/*
 * Installs SIGINT and SIGTERM handlers that write the signal number as one byte into a
 * non-blocking pipe. A QSocketNotifier on the read end drains the pipe and calls raised_ once per
 * byte on the thread that built the object. g_writeFd lets only one instance hold the handlers.
 */
#include "frontend/qt/signal_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>

namespace qvt::frontend {
namespace {

constexpr int kSignals[2] = {SIGINT, SIGTERM};
std::atomic<int> g_writeFd{-1};

void OnSignal(int number) {
  // write may change errno, and the interrupted code must see its own value back.
  const int saved = errno;
  const int fd = g_writeFd.load();
  const unsigned char byte = static_cast<unsigned char>(number);
  // A full pipe already holds a wake-up: a failed write loses nothing.
  if (fd >= 0 && write(fd, &byte, 1) < 0) {
  }
  errno = saved;
}

}  // namespace

SignalPipe::SignalPipe(std::function<void(int)> raised) : raised_(std::move(raised)) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_.reset(fds[0]);
  write_.reset(fds[1]);
  int expected = -1;
  // When another instance holds g_writeFd, no handler is installed and ok_ stays false.
  if (!g_writeFd.compare_exchange_strong(expected, write_.get())) return;  // another lives
  notifier_ = std::make_unique<QSocketNotifier>(read_.get(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Drain(); });
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &action, &previous_[i]);
  ok_ = true;
}

SignalPipe::~SignalPipe() {
  if (!ok_) return;
  for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &previous_[i], nullptr);
  g_writeFd = -1;
  notifier_.reset();
}

void SignalPipe::Drain() {
  unsigned char bytes[16];
  ssize_t n;
  while ((n = read(read_.get(), bytes, sizeof bytes)) > 0) {
    for (ssize_t i = 0; i < n; ++i) raised_(bytes[i]);
  }
}

}  // namespace qvt::frontend
