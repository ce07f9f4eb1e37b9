/*
 * Implements the descriptor owner and the whole-buffer loops declared in the header. Socket
 * transfers move data in slices sized by Step and retry on EINTR. When a socket would block, they
 * either wait in Wait until the deadline or, with no deadline, report the socket's own time-out as
 * kTimedOut. Wait turns a deadline into a poll timeout through MillisecondsLeft, so every wait
 * shares one clock. TurnAway and OpenClosedStandardDescriptors manage descriptor numbers rather
 * than data.
 */
#include "common/io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qvt {
namespace {

// The size of the next transfer: piece when it is set and smaller than what is left, else all that
// is left; with left 10 and piece 4 the loop moves 4, 4, then 2.
std::size_t Step(std::size_t left, std::size_t piece) {
  return piece != 0 && piece < left ? piece : left;
}

// One poll for events within the deadline: kDone when ready, kTimedOut, kFailed.
IoResult Wait(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // After EINTR the timeout is computed again from the deadline, so signals never lengthen the
    // wait; -1 from MillisecondsLeft makes poll wait without limit.
    const int ready = poll(&p, 1, MillisecondsLeft(deadline));
    if (ready > 0) return IoResult::kDone;
    if (ready == 0) {
      // Set so that callers which report errno, such as ConnectBefore, say ETIMEDOUT.
      errno = ETIMEDOUT;
      return IoResult::kTimedOut;
    }
    if (errno != EINTR) return IoResult::kFailed;
  }
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

void UniqueFd::reset(int fd) {
  // Resetting to the descriptor already held keeps it open instead of closing it; errno is saved
  // so that a destructor running after a failure keeps the caller's error.
  if (fd_ >= 0 && fd_ != fd) {
    const int saved = errno;
    // Never retried: after EINTR the descriptor is gone already on Linux.
    close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

int MillisecondsLeft(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  // Rounded up so that a deadline 0.3 ms away gives 1 ms, not a 0 that would make poll return
  // before the deadline has passed.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - IoClock::now()).count();
  if (left <= 0) return 0;
  // Clamped to the largest int, since poll takes its timeout as an int.
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

IoResult SendAll(int fd, const void* data, std::size_t length, Deadline deadline, std::size_t piece,
                 std::size_t* sent) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; with a deadline each send is
  // non-blocking whatever the socket's own mode, so only Wait ever blocks.
  const int flags = MSG_NOSIGNAL | (deadline != kNoDeadline ? MSG_DONTWAIT : 0);
  IoResult result = IoResult::kDone;
  while (done < length) {
    const ssize_t n = send(fd, p + done, Step(length - done, piece), flags);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && WouldBlock(errno)) {
      // Without a deadline the send blocked, so EAGAIN here can only mean SO_SNDTIMEO ran out.
      if (deadline == kNoDeadline) {
        result = IoResult::kTimedOut;
        break;
      }
      result = Wait(fd, POLLOUT, deadline);
      if (result != IoResult::kDone) break;
      continue;
    }
    result = IoResult::kFailed;
    break;
  }
  // done is reported on every exit, so a caller can tell how much went out before a failure.
  if (sent != nullptr) *sent = done;
  return result;
}

IoResult ReceiveAll(int fd, void* data, std::size_t length, Deadline deadline, std::size_t piece,
                    std::size_t* received) {
  auto* p = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  const int flags = deadline != kNoDeadline ? MSG_DONTWAIT : 0;
  IoResult result = IoResult::kDone;
  while (done < length) {
    const ssize_t n = recv(fd, p + done, Step(length - done, piece), flags);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // recv returning 0 is the peer's orderly close before all length bytes arrived; *received says
    // how many did.
    if (n == 0) {
      result = IoResult::kClosed;
      break;
    }
    if (errno == EINTR) continue;
    if (WouldBlock(errno)) {
      if (deadline == kNoDeadline) {
        result = IoResult::kTimedOut;
        break;
      }
      result = Wait(fd, POLLIN, deadline);
      if (result != IoResult::kDone) break;
      continue;
    }
    result = IoResult::kFailed;
    break;
  }
  if (received != nullptr) *received = done;
  return result;
}

IoResult WaitReadable(int fd, Deadline deadline) { return Wait(fd, POLLIN, deadline); }

bool ConnectBefore(int fd, const sockaddr_in& addr, Deadline deadline) {
  // A non-blocking connect normally fails with EINPROGRESS and completes later; the socket becomes
  // writable when it does.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  // A signal does not stop a non-blocking connect: it carries on as with EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return false;
  if (Wait(fd, POLLOUT, deadline) != IoResult::kDone) return false;
  int error = 0;
  socklen_t length = sizeof error;
  // SO_ERROR holds the connection's outcome, such as ECONNREFUSED, which is moved into errno for
  // the caller.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  errno = error;
  return error == 0;
}

bool SetSocketTimeouts(int fd, std::chrono::milliseconds time) {
  const auto ms = time.count();
  // Splits the milliseconds into seconds and microseconds: 2500 ms gives 2 s and 500000 us.
  timeval timeout{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
}

UniqueFd SpareDescriptor() { return UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }

bool TurnAway(int listener, UniqueFd& spare) {
  // Saved first so that the caller's error, typically EMFILE from accept, is still there
  // afterwards.
  const int error = errno;
  if (!spare) return false;
  // Closing the spare frees one descriptor number, so the accept below can succeed; the temporary
  // UniqueFd closes the connection at once.
  spare.reset();
  UniqueFd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  // If this open fails the spare stays empty and the next call returns false.
  spare = SpareDescriptor();
  errno = error;
  return true;
}

IoResult WriteAll(int fd, const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as kClosed.
    if (n <= 0) return n < 0 ? IoResult::kFailed : IoResult::kClosed;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return IoResult::kDone;
}

IoResult WriteAll(int fd, const void* data, std::size_t length, Deadline deadline,
                  std::size_t* written) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  IoResult result = IoResult::kDone;
  while (done < length) {
    // Every write, the first included, waits for POLLOUT first; a write that would block or is
    // interrupted just returns here.
    result = Wait(fd, POLLOUT, deadline);
    if (result != IoResult::kDone) break;
    const ssize_t n = write(fd, p + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && !WouldBlock(errno)) {
      result = IoResult::kFailed;
      break;
    }
  }
  *written = done;
  return result;
}

IoResult ReadAll(int fd, void* data, std::size_t length, std::size_t* got) {
  auto* p = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  IoResult result = IoResult::kDone;
  while (done < length) {
    const ssize_t n = read(fd, p + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // End of file stops the loop with kDone and a short *got.
      break;
    } else if (errno != EINTR) {
      result = IoResult::kFailed;
      break;
    }
  }
  *got = done;
  return result;
}

bool OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Skips descriptors that are open, and those whose check failed for any reason other than
    // EBADF.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, which is fd: those below it are open.
    UniqueFd null(open("/dev/null", O_RDWR));
    if (!null) return false;
    // If open already took fd, release keeps it open; otherwise dup2 copies it onto fd and the
    // UniqueFd closes the extra one.
    if (null.get() == fd) {
      null.release();
    } else if (dup2(null.get(), fd) != fd) {
      return false;
    }
  }
  return true;
}

}  // namespace qvt
