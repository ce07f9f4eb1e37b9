/*
 * Reverse lookups run on one worker thread. Resolve queues a request that carries a shared
 * DemoNameLookup, and Work pops it, skips it if it was cancelled, and runs the lookup function
 * with the resolver's lock released. Work then hands the result to Finish, which wakes any Wait
 * and calls the callback. The resolver's lock guards the queue and closing_, and each lookup's own
 * lock guards that lookup's state; wherever both are held, the resolver's lock is taken first.
 */
#include "engine/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <system_error>

std::optional<std::string> DemoNameLookup::Wait(std::chrono::milliseconds within) {
  std::unique_lock lock(lock_);
  // A timeout leaves name_ empty unless Finish came in time, so the caller gets nothing; a cancel
  // wins even over a name already found.
  done_.wait_for(lock, within, [this] { return finished_ || cancelled_; });
  if (cancelled_) return std::nullopt;
  return name_;
}

void DemoNameLookup::Cancel() {
  {
    std::lock_guard lock(lock_);
    cancelled_ = true;
  }
  done_.notify_all();
}

bool DemoNameLookup::Cancelled() const {
  std::lock_guard lock(lock_);
  return cancelled_;
}

void DemoNameLookup::Finish(std::optional<std::string> name) {
  {
    std::lock_guard lock(lock_);
    finished_ = true;
    name_ = std::move(name);
    // After Cancel the name is still stored, but the callback is skipped.
    if (name_ && !cancelled_ && onName_) onName_(*name_);
  }
  done_.notify_all();
}

DemoResolver::DemoResolver(LookupFn lookup)
    : lookup_(lookup ? std::move(lookup) : LookupFn(SystemLookup)) {
  try {
    worker_ = std::thread([this] { Work(); });
  } catch (const std::system_error&) {
    // No names then; the receive threads show what they have.
  }
}

DemoResolver::~DemoResolver() {
  std::deque<Request> dropped;
  {
    std::lock_guard lock(lock_);
    closing_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  // Queued lookups are ended without a name outside the resolver's lock, so that their waiters
  // return at once instead of waiting out their time.
  for (Request& r : dropped) r.lookup->Finish(std::nullopt);
  if (worker_.joinable()) worker_.join();
}

std::shared_ptr<DemoNameLookup> DemoResolver::Resolve(const sockaddr_in& peer,
                                                      DemoNameLookup::OnName onName) {
  auto lookup = std::make_shared<DemoNameLookup>(std::move(onName));
  {
    std::lock_guard lock(lock_);
    if (closing_ || !worker_.joinable()) return nullptr;
    if (queue_.size() >= kQueueLimit) {
      // Waits given up on are not worth a place in the queue.
      std::erase_if(queue_, [](const Request& r) { return r.lookup->Cancelled(); });
      if (queue_.size() >= kQueueLimit) return nullptr;
    }
    queue_.push_back(Request{peer, lookup});
  }
  wake_.notify_one();
  return lookup;
}

void DemoResolver::Work() {
  std::unique_lock lock(lock_);
  for (;;) {
    wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    // The destructor empties the queue when it sets closing_, so an empty queue here means the
    // worker should end.
    if (queue_.empty()) return;  // closing
    Request request = std::move(queue_.front());
    queue_.pop_front();
    if (request.lookup->Cancelled()) continue;
    // Released for the lookup itself, so a slow name server blocks neither Resolve nor the
    // destructor.
    lock.unlock();
    char host[NI_MAXHOST];
    std::optional<std::string> name;
    if (lookup_(request.peer, host, sizeof host)) name.emplace(host);
    request.lookup->Finish(std::move(name));
    lock.lock();
  }
}

bool DemoResolver::SystemLookup(const sockaddr_in& peer, char* host, std::size_t size) {
  return getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, host,
                     static_cast<socklen_t>(size), nullptr, 0, NI_NAMEREQD) == 0;
}
