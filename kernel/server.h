// Serves the kernel component on its Unix socket (product/kernel_protocol.h): one
// call per connection. One thread serves every connection at once, driven by poll():
// a caller that is slow, stalls, or sends a byte now and then holds up no other call,
// and is dropped when its call's deadline has passed. At most kMaxCalls connections
// are held; a caller beyond them takes the place of the one nearest its deadline.
//
// Only callers of this process's effective user or root are served: the socket file
// is owner-only, and the peer's credentials are checked as well. When descriptors run
// out, a spare one lets a waiting caller be taken and closed, so that the listener
// does not stay readable and serving never spins.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/io.h"
#include "kernel/component.h"
#include "product/kernel_protocol.h"

namespace qvt::kernel {

class Server {
 public:
  // One call, from its connection to the last byte of its answer, gets this long.
  static constexpr std::chrono::milliseconds kCallWithin{2000};
  static constexpr std::size_t kMaxCalls = 64;

  explicit Server(Component* component) : component_(component) {}
  ~Server() { Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds path, owner-only, replacing a socket file that nobody serves any more, and
  // starts serving. On failure returns false with the reason in *error.
  bool Start(const std::string& path, std::string* error);
  // Stops serving at once (no caller is waited for) and removes the socket file.
  void Stop();

 private:
  // A connection and how far its call has come.
  struct Call {
    UniqueFd fd;
    Deadline deadline;
    std::uint8_t frame[kFrameSize] = {};
    std::size_t frameGot = 0;
    std::vector<std::uint8_t> in;  // the argument, grown as it arrives
    std::size_t inGot = 0;
    std::uint32_t code = 0;         // from the frame
    std::uint32_t length = 0;       // of the argument, from the frame
    std::vector<std::uint8_t> out;  // the answer once there is one: frame, then output
    std::size_t sent = 0;
  };

  void Serve();
  // False when the call is over (answered, dropped, or the caller went).
  bool Advance(Call* call);
  bool Receive(Call* call);
  void AcceptWaiting(std::vector<Call>* calls);
  bool TurnAwayCaller();

  Component* component_;
  std::string path_;
  UniqueFd listener_;
  UniqueFd wake_;   // written by Stop() to wake the serving thread
  UniqueFd spare_;  // given up for a moment when descriptors run out
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Only the serving thread uses these.
  Deadline acceptAgain_{};
  bool starved_ = false;
};

}  // namespace qvt::kernel
