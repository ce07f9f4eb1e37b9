// The record of one demo port, and what its receive thread holds: the listening (or
// bound) socket, the connection of the exchange under way, the receive buffer and the
// name lookup it waits for.
//
// The record owns all of them. While its receive thread runs, that thread alone opens,
// uses and closes them, and it releases them all as it ends; a stop, from any thread,
// only shuts the sockets down and cancels the lookup, which wakes every call the
// thread may block in. Taking, shutting down and closing a socket all happen under the
// record's lock, so a stop never reaches a descriptor number after its owner has
// closed it, and a cleanup closes only what no running thread holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/io.h"
#include "engine/resolver.h"

class DemoListener {
 public:
  enum Socket { kListening = 0, kConnection = 1 };

  DemoListener() = default;
  DemoListener(const DemoListener&) = delete;
  DemoListener& operator=(const DemoListener&) = delete;

  // Set by the engine while no receive thread runs.
  std::uint16_t port = 0;
  int compactaPort = 0;  // 1 in the Compacta port's record: selects the display fields
  int tcp = 1;

  std::atomic<std::uint32_t> remaining{0};  // bytes still expected; written by the thread
  // The exchange under way, for a display that shows its rate: the bytes announced
  // (0 while idle or for a compat check) and when its request word came.
  std::atomic<std::uint32_t> total{0};
  std::atomic<std::int64_t> begunNanoseconds{0};  // steady clock
  std::uint32_t lastSeen = 0;  // remaining at the watcher's last check; kept across restarts
  // The steps whose failure has been reported and that have not succeeded since, one
  // bit each (engine/receive.cc): a step that keeps failing, at every restart or with
  // every broken client, is reported once. By the thread; kept across restarts.
  std::uint32_t reported = 0;

  // The receive thread's side.

  // Holds fd as the record's socket of that kind, closing the one held before. False,
  // with fd closed, once a stop has come: the thread then ends.
  bool Hold(Socket which, qvt::UniqueFd fd);
  void Close(Socket which);
  // A zero-filled buffer of size bytes, held by the record; null when out of memory.
  std::uint8_t* AllocateBuffer(std::size_t size);
  // Makes lookup the one a stop cancels (null: none). False, with the lookup
  // cancelled, once a stop has come.
  bool Await(std::shared_ptr<DemoNameLookup> lookup);
  bool Stopping() const { return stop_; }

  // The engine's side.

  // Before a receive thread starts: clears the stop, marks a thread running.
  void Begin();
  // The receive thread's last step: releases everything it held, marks none running.
  void End();
  // Stops the running thread at once: sets its stop flag, shuts down every socket held
  // and cancels the lookup it waits for. Never closes anything.
  void Stop();
  // Shuts down every socket held; closes them too unless a thread runs (which then
  // ends and closes them itself).
  void CloseSockets();
  // Frees the buffer unless a thread runs.
  void FreeBuffer();

 private:
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };

  std::atomic<bool> stop_{false};
  std::mutex lock_;
  qvt::UniqueFd sockets_[2];                      // guarded by lock_
  std::unique_ptr<std::uint8_t[], Free> buffer_;  // guarded by lock_
  std::shared_ptr<DemoNameLookup> lookup_;        // guarded by lock_
  bool running_ = false;                          // guarded by lock_
};
