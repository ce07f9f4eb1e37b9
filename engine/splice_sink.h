// Receiving a TCP transfer without copying it into user memory: the bytes go from the
// socket into a pipe of the receive thread's own with splice(), and from the pipe into
// /dev/null. The demo server only counts what arrives, so a copy of every byte into a
// buffer that is thrown away would cost a core on a fast link for nothing.
#pragma once

#include <cstddef>

#include "common/io.h"

class SpliceSink {
 public:
  // capacity: the receive block size; the pipe holds at least that where the system
  // allows. The bytes taken wait in the pipe until it is full, and are then dropped at
  // once, so that a block costs about one call.
  explicit SpliceSink(std::size_t capacity);
  SpliceSink(const SpliceSink&) = delete;
  SpliceSink& operator=(const SpliceSink&) = delete;

  // False when the pipe or /dev/null could not be opened (errno says why).
  bool ok() const { return ok_; }

  enum class Result {
    kDone,      // length bytes taken
    kClosed,    // the peer closed first
    kTimedOut,  // the deadline passed first
    kRefused,   // splice() does not work on this descriptor (EINVAL, ENOSYS): copy instead
    kFailed,    // errno says why
  };
  // Takes length bytes from the socket fd, or what comes of them before the deadline;
  // *taken says how many either way. Waits with poll, so fd should be non-blocking.
  Result Take(int fd, std::size_t length, qvt::Deadline deadline, std::size_t* taken);

 private:
  // Empties the pipe into /dev/null.
  bool Drain();

  qvt::UniqueFd read_, write_, null_;
  std::size_t capacity_ = 0;  // of the pipe
  std::size_t pending_ = 0;   // bytes in the pipe, taken already
  bool ok_ = false;
};
