// Descriptors and whole-buffer transfers: one owner per descriptor, and one place
// for the loops that move all of a buffer (retrying on EINTR, never raising SIGPIPE,
// stopping at a deadline).
//
// Socket transfers take a deadline. With a finite one the socket is never waited on
// past it: what has arrived is taken at once and only an empty (or full) socket is
// polled, for the time that is left. With kNoDeadline the calls block, and a time-out
// the socket has of its own (SO_RCVTIMEO, SO_SNDTIMEO) ends them as kTimedOut.
//
// This file depends on nothing else of the runtime, so that every program can use it.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>

namespace qvt {

// An owned descriptor, closed once by its owner. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (keeping errno) and holds fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

using IoClock = std::chrono::steady_clock;
using Deadline = IoClock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

inline Deadline DeadlineIn(std::chrono::milliseconds time) { return IoClock::now() + time; }

// Milliseconds left before deadline, for poll(): 0 once it has passed, -1 for none.
int MillisecondsLeft(Deadline deadline);

enum class IoResult {
  kDone,      // all of the buffer moved
  kClosed,    // the peer closed (or the file ended) first
  kTimedOut,  // the deadline, or the socket's own time-out, came first
  kFailed,    // an error; errno tells which
};

// Sends all length bytes on a socket, in sends of at most piece bytes (0: no limit).
// *sent, when given, gets what went out, also on failure.
IoResult SendAll(int fd, const void* data, std::size_t length, Deadline deadline = kNoDeadline,
                 std::size_t piece = 0, std::size_t* sent = nullptr);

// Receives all length bytes from a socket, in receives of at most piece bytes (0: no
// limit). *received, when given, gets what arrived, also on failure.
IoResult ReceiveAll(int fd, void* data, std::size_t length, Deadline deadline = kNoDeadline,
                    std::size_t piece = 0, std::size_t* received = nullptr);

// Waits until the socket has something to read (or has closed): kDone, kTimedOut, or
// kFailed when poll fails.
IoResult WaitReadable(int fd, Deadline deadline);

// Connects fd, a non-blocking socket, to addr before deadline. False with errno: the
// connection's own error, or ETIMEDOUT when the deadline came first.
bool ConnectBefore(int fd, const sockaddr_in& addr, Deadline deadline);

// Gives a socket a time-out of its own for every blocking send and receive.
bool SetSocketTimeouts(int fd, std::chrono::milliseconds time);

// When descriptors run out, a connection waiting on a listener keeps it readable, and a
// poll loop would spin on it. A server holds a spare descriptor (SpareDescriptor) and,
// with it given up for the moment, takes the connection and closes it (TurnAway);
// false when it holds no spare. errno is kept.
UniqueFd SpareDescriptor();
bool TurnAway(int listener, UniqueFd& spare);

// Files and pipes: writes all of data; reads until length bytes or the end of the file
// (*got tells how many, kDone either way).
IoResult WriteAll(int fd, const void* data, std::size_t length);
IoResult ReadAll(int fd, void* data, std::size_t length, std::size_t* got);

// Pipes and terminals that may not be read: writes all of data, each write only once
// poll() says the descriptor takes more, so that none waits past deadline (a write of
// at most PIPE_BUF bytes to a pipe then never waits). kTimedOut at the deadline;
// *written tells how much went, also on failure.
IoResult WriteAll(int fd, const void* data, std::size_t length, Deadline deadline,
                  std::size_t* written);

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed. A
// program calls it first thing in main: otherwise the first files and sockets it opens
// take those numbers, and what it prints goes into them. False when one could not be
// opened.
bool OpenClosedStandardDescriptors();

}  // namespace qvt
