// Signals and the display's own thread. The termination signals end a display as its
// Close does, so that the terminal is restored and the engine stopped: they are caught
// and turned into a readable descriptor that the display's loop watches (the terminal
// thread polls it, the window's event loop has a notifier on it).
#pragma once

#include <signal.h>

#include "common/io.h"

namespace qvt::frontend {

// SIGINT, SIGTERM and SIGHUP caught for the object's life; the previous handling comes
// back after. A signal the process was started ignoring (nohup, a background job) stays
// ignored. One at a time in a process.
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
// display's thread, and a receive thread's calls are not interrupted by them.
class ScopedSignalBlock {
 public:
  ScopedSignalBlock();
  ~ScopedSignalBlock();
  ScopedSignalBlock(const ScopedSignalBlock&) = delete;
  ScopedSignalBlock& operator=(const ScopedSignalBlock&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace qvt::frontend
