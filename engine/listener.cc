/*
 * DemoListener keeps one port's sockets, receive buffer and pending name lookup behind one mutex.
 * The receive thread registers each after Begin and releases them all in End. Stop may come from
 * any thread, and once its flag is set, Hold and Await refuse.
 */
#include "engine/listener.h"

#include <sys/socket.h>

bool DemoListener::Hold(Socket which, qvt::UniqueFd fd) {
  std::lock_guard lock(lock_);
  // The stop is set before the stopper takes the lock: a socket taken after that has
  // missed the shut-down and must not be waited on.
  if (stop_) return false;
  sockets_[which] = std::move(fd);
  return true;
}

void DemoListener::Close(Socket which) {
  std::lock_guard lock(lock_);
  sockets_[which].reset();
}

std::uint8_t* DemoListener::AllocateBuffer(std::size_t size) {
  // Allocation happens before the lock is taken, so a concurrent Stop never waits on calloc. The
  // reset frees any earlier buffer with std::free.
  auto* buffer = static_cast<std::uint8_t*>(std::calloc(1, size));
  if (buffer == nullptr) return nullptr;
  std::lock_guard lock(lock_);
  buffer_.reset(buffer);
  return buffer;
}

bool DemoListener::Await(std::shared_ptr<DemoNameLookup> lookup) {
  std::lock_guard lock(lock_);
  // A null lookup is still stored after a stop, which clears the lookup a stop would cancel.
  if (stop_ && lookup != nullptr) {
    lookup->Cancel();
    return false;
  }
  lookup_ = std::move(lookup);
  return true;
}

void DemoListener::Begin() {
  std::lock_guard lock(lock_);
  stop_ = false;
  running_ = true;
}

void DemoListener::End() {
  std::lock_guard lock(lock_);
  for (qvt::UniqueFd& s : sockets_) s.reset();
  buffer_.reset();
  lookup_.reset();
  running_ = false;
}

void DemoListener::Stop() {
  stop_ = true;
  std::lock_guard lock(lock_);
  for (const qvt::UniqueFd& s : sockets_) {
    if (s) shutdown(s.get(), SHUT_RDWR);
  }
  // Cancelling under the lock keeps End from releasing lookup_ while the cancel is under way.
  if (lookup_ != nullptr) lookup_->Cancel();
}

void DemoListener::CloseSockets() {
  std::lock_guard lock(lock_);
  for (qvt::UniqueFd& s : sockets_) {
    if (!s) continue;
    shutdown(s.get(), SHUT_RDWR);
    if (!running_) s.reset();
  }
}

void DemoListener::FreeBuffer() {
  std::lock_guard lock(lock_);
  if (!running_) buffer_.reset();
}
