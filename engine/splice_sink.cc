#include "engine/splice_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// The least pipe a sink has: 64 pages, four times the system's default, so that
// small blocks are dropped several at a time.
constexpr std::size_t kLeastPipe = 256 * 1024;

}  // namespace

SpliceSink::SpliceSink(std::size_t capacity) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_.reset(fds[0]);
  write_.reset(fds[1]);
  null_.reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_) return;
  // A pipe that holds a whole block lets one splice take what a recv() of that block
  // would, and one that holds several is emptied once for several blocks. Above the
  // system's limit the pipe keeps its size, and each call takes less.
  const std::size_t wanted = std::max(capacity, kLeastPipe);
  if (wanted <= 0x7FFFFFFF) fcntl(write_.get(), F_SETPIPE_SZ, static_cast<int>(wanted));
  const int size = fcntl(write_.get(), F_GETPIPE_SZ);
  if (size <= 0) return;
  capacity_ = static_cast<std::size_t>(size);
  ok_ = true;
}

SpliceSink::Result SpliceSink::Take(int fd, std::size_t length, qvt::Deadline deadline,
                                    std::size_t* taken) {
  *taken = 0;
  while (*taken < length) {
    if (pending_ == capacity_ && !Drain()) return Result::kFailed;
    const std::size_t want = std::min(length - *taken, capacity_ - pending_);
    const ssize_t n = splice(fd, nullptr, write_.get(), nullptr, want,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      pending_ += static_cast<std::size_t>(n);
      *taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Result::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // A pipe whose slots are taken says so too; only an empty one means that the
      // socket has nothing.
      if (pending_ != 0) {
        if (!Drain()) return Result::kFailed;
        continue;
      }
      const qvt::IoResult ready = qvt::WaitReadable(fd, deadline);
      if (ready == qvt::IoResult::kDone) continue;
      return ready == qvt::IoResult::kTimedOut ? Result::kTimedOut : Result::kFailed;
    }
    if (errno == EINVAL || errno == ENOSYS) return Result::kRefused;
    return Result::kFailed;
  }
  return Result::kDone;
}

bool SpliceSink::Drain() {
  while (pending_ != 0) {
    const ssize_t n = splice(read_.get(), nullptr, null_.get(), nullptr, pending_, SPLICE_F_MOVE);
    if (n > 0) {
      pending_ -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // the pipe held what was spliced into it
    return false;
  }
  return true;
}
