// A gate for the engine's tests: threads that pass it wait until the test opens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qvt::test {

class Gate {
 public:
  // Waits until the gate opens, or 10 s at most, so that nothing hangs for good.
  void Pass() {
    std::unique_lock lock(lock_);
    ++entered_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
    ++passed_;
  }
  void Open() {
    {
      std::lock_guard lock(lock_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // True once n threads have come to the gate.
  bool AwaitEntered(int n, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, within, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard lock(lock_);
    return entered_;
  }
  int passed() {
    std::lock_guard lock(lock_);
    return passed_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int entered_ = 0;
  int passed_ = 0;
  bool open_ = false;
};

}  // namespace qvt::test
