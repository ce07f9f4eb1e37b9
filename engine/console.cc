#include "engine/console.h"

#include <pthread.h>

#include <algorithm>
#include <csignal>

#include "common/io.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for the output lasts before the writer looks for a change of output
// or the end, and how long the end lets it go on writing.
constexpr std::chrono::milliseconds kSlice{100};
constexpr std::chrono::seconds kLastWrites{1};

std::string DroppedNote(std::uint64_t count) {
  return "(" + std::to_string(count) + " console lines dropped)\n";
}

}  // namespace

DemoConsole::DemoConsole(std::size_t capacity) : capacity_(capacity) {
  // The writer takes no signal: a broken pipe is a failed write, and the program's own
  // threads see its termination signals.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  writer_ = std::thread([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

DemoConsole::~DemoConsole() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

void DemoConsole::UseOutput(int fd) {
  std::unique_lock lock(lock_);
  fd_ = fd;
  if (fd < 0) {
    lines_.clear();
    dropped_ = 0;
  }
  drained_.notify_all();
  drained_.wait(lock, [this] { return writingTo_ < 0 || writingTo_ == fd_; });
}

bool DemoConsole::HasOutput() const {
  std::lock_guard lock(lock_);
  return fd_ >= 0;
}

bool DemoConsole::Post(std::string line) {
  if (line.size() > kMaxLine) line.resize(kMaxLine);
  line += '\n';
  {
    std::lock_guard lock(lock_);
    if (fd_ < 0) return false;
    if (lines_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    // The count goes where the lines went missing.
    if (dropped_ != 0) {
      lines_.push_back(DroppedNote(dropped_));
      dropped_ = 0;
    }
    lines_.push_back(std::move(line));
  }
  wake_.notify_one();
  return true;
}

bool DemoConsole::Idle() const { return lines_.empty() && dropped_ == 0 && writingTo_ < 0; }

bool DemoConsole::Drain(std::chrono::milliseconds within) {
  std::unique_lock lock(lock_);
  return drained_.wait_for(lock, within, [this] { return Idle(); });
}

void DemoConsole::Run() {
  std::unique_lock lock(lock_);
  Clock::time_point end = Clock::time_point::max();  // of the last writes, once stopping
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !lines_.empty() || dropped_ != 0; });
    if (stopping_ && end == Clock::time_point::max()) end = Clock::now() + kLastWrites;
    if (stopping_ && (Clock::now() >= end || Idle())) return;
    std::string line;
    if (!lines_.empty()) {
      line = std::move(lines_.front());
      lines_.pop_front();
    } else {
      line = DroppedNote(dropped_);
      dropped_ = 0;
    }
    const int fd = writingTo_ = fd_;
    lock.unlock();

    bool failed = false;
    for (std::size_t done = 0;;) {
      std::size_t written = 0;
      const qvt::IoResult result = qvt::WriteAll(fd, line.data() + done, line.size() - done,
                                                 std::min(qvt::DeadlineIn(kSlice), end), &written);
      done += written;
      if (result != qvt::IoResult::kTimedOut) {
        failed = result != qvt::IoResult::kDone;
        break;
      }
      lock.lock();
      if (stopping_ && end == Clock::time_point::max()) end = Clock::now() + kLastWrites;
      const bool goOn = fd_ == fd && Clock::now() < end;
      lock.unlock();
      if (!goOn) break;  // the line is dropped with the output, or at the end
    }

    lock.lock();
    writingTo_ = -1;
    if (failed && fd_ == fd) {
      // Nobody will read it (the reader went, the descriptor is bad): no more lines.
      fd_ = -1;
      lines_.clear();
      dropped_ = 0;
    }
    drained_.notify_all();
  }
}
