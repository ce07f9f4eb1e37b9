// SIGINT and SIGTERM, while the object lives, turned into a call on the thread that
// made it (the GUI thread): the handler only writes the signal's number into a pipe
// that the event loop watches. One at a time in a process; the previous handlers come
// back when it goes.
#pragma once

#include <csignal>
#include <functional>
#include <memory>

#include "common/io.h"

class QSocketNotifier;

namespace qvt::frontend {

class SignalPipe {
 public:
  explicit SignalPipe(std::function<void(int)> raised);
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // False when the pipe or the handlers could not be set up (nothing is caught then).
  bool ok() const { return ok_; }

 private:
  void Drain();

  std::function<void(int)> raised_;
  UniqueFd read_, write_;
  std::unique_ptr<QSocketNotifier> notifier_;
  struct sigaction previous_[2] = {};
  bool ok_ = false;
};

}  // namespace qvt::frontend
