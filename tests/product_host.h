// A product installation of the test's own: a product directory with config/ and
// logs/, a qvt.ini naming it (and a free product port), a shared block of its own,
// and a qvttask started on request. The test process maps the same block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/cv.h"
#include "tests/test_util.h"

namespace qvt::test {

class ProductHost {
 public:
  // extraSettings are more lines of the NET section.
  explicit ProductHost(const std::string& extraSettings = "");
  ~ProductHost();

  // Starts qvttask with options (behind wrapper, a command that runs it, such as
  // "ip netns exec NAME") and maps the block; false when it did not serve.
  bool Start(const std::vector<std::string>& options = {},
             const std::vector<std::string>& wrapper = {});
  // Starts qvttask serving the product port on kOtherHost only, which by the
  // local-host rule is another host: this host's address and its only interface are
  // 127.0.0.1, so that a request to kOtherHost travels over TCP.
  static constexpr char kOtherHost[] = "127.0.0.2";
  bool StartAsOtherHost(const std::vector<std::string>& options = {});
  // Stops qvttask (SIGTERM) and returns its exit status.
  int Stop();

  COMMONVECTOR& cv() { return *pCommonVector; }
  const std::string& dir() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  std::uint16_t productPort() const { return port_; }
  std::string Log() const;  // logs/qvt.log
  std::string Socket() const { return dir_ / "qvtsys.sock"; }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::string name_;
  ScopedEnv ini_, cvName_, state_, registry_;
  char cwd_[4096];
  std::unique_ptr<Child> task_;
};

}  // namespace qvt::test
