// The console lines of the demo server engine: each port served, a port that fails and
// what happens next, and (for the console program) one line per exchange.
//
// Receive threads hand their lines over and return at once: a console that nobody
// reads must never stop the demo ports. The lines wait in a bounded queue that a thread
// of the console's own writes out; while the queue is full, lines are counted instead
// of kept, and the count takes their place ("(N console lines dropped)") once there is
// room again or the console has written everything before them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class DemoConsole {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;  // lines
  static constexpr std::size_t kMaxLine = 512;          // bytes; longer lines are cut

  // Starts the writer thread; lines are kept only once there is an output.
  explicit DemoConsole(std::size_t capacity = kDefaultCapacity);
  // Writes what it still can within a second, then joins the writer.
  ~DemoConsole();
  DemoConsole(const DemoConsole&) = delete;
  DemoConsole& operator=(const DemoConsole&) = delete;

  // Where the lines go from now on: a descriptor (not owned; usually 1, whatever it
  // stands for when a line is written), or -1 for none: lines are then dropped without a
  // count. Returns once no line is being written to the earlier one, which its owner may
  // then close. A descriptor that fails (a reader that went) is given up.
  void UseOutput(int fd);
  bool HasOutput() const;

  // Hands line over (the line end is added); never waits. False when it was not kept:
  // no output, or the queue is full (then it is counted).
  bool Post(std::string line);

  // Waits until every line handed over so far is written (or given up), at most
  // within. False when lines are still waiting.
  bool Drain(std::chrono::milliseconds within);

 private:
  void Run();
  bool Idle() const;  // REQUIRES: lock_ held

  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::condition_variable wake_;     // the writer: a line, or the end
  std::condition_variable drained_;  // Drain: the writer has caught up
  std::deque<std::string> lines_;    // guarded by lock_; at most capacity_ + 1 (a count)
  std::uint64_t dropped_ = 0;        // guarded by lock_: since the last count queued
  int fd_ = -1;                      // guarded by lock_
  int writingTo_ = -1;               // guarded by lock_: where a line out of the queue goes
  bool stopping_ = false;            // guarded by lock_
  std::thread writer_;
};
