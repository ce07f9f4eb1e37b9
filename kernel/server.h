// Serves the kernel component on its Unix socket (product/kernel_protocol.h): one
// call per connection, answered in turn on one thread. Each call has a deadline for
// all of it; a peer that sends a bad frame or stays silent is dropped and serving
// goes on.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "common/io.h"
#include "kernel/component.h"

namespace qvt::kernel {

class Server {
 public:
  explicit Server(Component* component) : component_(component) {}
  ~Server() { Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds path, owner-only, replacing a socket file that nobody serves any more, and
  // starts serving. On failure returns false with the reason in *error.
  bool Start(const std::string& path, std::string* error);
  // Stops serving at once and removes the socket file.
  void Stop();

 private:
  void Serve();
  void Answer(int fd, Deadline deadline);

  Component* component_;
  std::string path_;
  UniqueFd listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace qvt::kernel
