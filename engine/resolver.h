// Reverse name lookups of the receive threads' peers, on one worker thread that the
// engine owns, with a small queue.
//
// Whoever asks decides how long a name is worth waiting for, so a slow name server
// holds up only the worker. A receive thread never waits: it shows the peer's address
// at once and leaves the lookup to hand the name to a callback when it comes.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// One lookup, shared by the resolver and whoever waits for it. Thread-safe.
class DemoNameLookup {
 public:
  // Called on the resolver's worker, under the lookup's lock (so never after Cancel
  // has returned): it must not call back into the lookup.
  using OnName = std::function<void(const std::string& name)>;

  explicit DemoNameLookup(OnName onName = {}) : onName_(std::move(onName)) {}

  // Waits until the lookup has ended or been cancelled, or within has passed; the name
  // when one was found by then.
  std::optional<std::string> Wait(std::chrono::milliseconds within);
  // Ends every Wait at once without a name and spares the worker the lookup when it
  // has not begun it.
  void Cancel();
  bool Cancelled() const;

  // The worker's answer: the name, or none.
  void Finish(std::optional<std::string> name);

 private:
  mutable std::mutex lock_;
  std::condition_variable done_;
  bool finished_ = false;            // guarded by lock_
  bool cancelled_ = false;           // guarded by lock_
  std::optional<std::string> name_;  // guarded by lock_
  const OnName onName_;
};

class DemoResolver {
 public:
  // Writes the name of peer into host (size bytes, terminated); false when it has none.
  using LookupFn = std::function<bool(const sockaddr_in& peer, char* host, std::size_t size)>;
  // Lookups queued behind the one under way; more are refused.
  static constexpr std::size_t kQueueLimit = 8;

  // Starts the worker; an empty lookup means SystemLookup. Without a worker (a thread
  // that could not start) every Resolve is refused.
  explicit DemoResolver(LookupFn lookup = {});
  // Cancels what is queued, lets the lookup under way finish and joins the worker.
  ~DemoResolver();
  DemoResolver(const DemoResolver&) = delete;
  DemoResolver& operator=(const DemoResolver&) = delete;

  // Queues a lookup of peer's name; null when it is refused.
  std::shared_ptr<DemoNameLookup> Resolve(const sockaddr_in& peer,
                                          DemoNameLookup::OnName onName = {});

  // getnameinfo with a name required.
  static bool SystemLookup(const sockaddr_in& peer, char* host, std::size_t size);

 private:
  struct Request {
    sockaddr_in peer;
    std::shared_ptr<DemoNameLookup> lookup;
  };
  void Work();

  const LookupFn lookup_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Request> queue_;  // guarded by lock_
  bool closing_ = false;       // guarded by lock_
  std::thread worker_;
};
