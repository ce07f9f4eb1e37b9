// Signals and the terminal thread. The termination signals end the terminal display as
// its Close key does, so that the terminal is always restored: they are caught and
// turned into a readable descriptor that the terminal thread polls.
#pragma once

#include <signal.h>

#include "common/io.h"

namespace qvt::frontend::tty {

// SIGINT, SIGTERM and SIGHUP caught for the object's life (the previous handling comes
// back after). One at a time in a process.
class SignalPipe {
 public:
  SignalPipe();
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // False when the pipe could not be made or another SignalPipe is in place.
  bool ok() const { return installed_; }
  // Readable once a signal has come.
  int fd() const { return read_.get(); }
  // The last signal that came since the previous call, or 0.
  int Take();

 private:
  UniqueFd read_, write_;
  bool installed_ = false;
  struct sigaction previous_[3];
};

// Blocks the caught signals and SIGWINCH on the calling thread for the scope: threads
// started within it (the engine's) inherit the mask, so that these signals come to the
// terminal thread, and a receive thread's calls are not interrupted by them.
class ScopedSignalBlock {
 public:
  ScopedSignalBlock();
  ~ScopedSignalBlock();
  ScopedSignalBlock(const ScopedSignalBlock&) = delete;
  ScopedSignalBlock& operator=(const ScopedSignalBlock&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace qvt::frontend::tty
