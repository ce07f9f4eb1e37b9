// What stands between a host on the network and guessing the administrator's
// credentials: failed logins are counted per source address, each failure makes the
// source wait longer before its next try (the back-off doubles), and after a number of
// them the source is locked out for a while. A source tries one login at a time; its
// further requests wait for the one under way to end.
// While a source waits or is locked out its requests are refused without a check, so
// a guess made then tells nothing. A failed check is answered no sooner than a fixed
// time after it began, whether the user id was right or not, so that the time of the
// answer does not tell a right user id from a wrong one.
//
// Settings of the NET section (seconds): LoginFailureLimit (5 failures),
// LoginBackoffSeconds (1, doubling), LoginLockoutSeconds (900).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "common/io.h"
#include "common/profile.h"

namespace qvt::rpc {

struct LoginPolicy {
  int failureLimit = 5;                     // failures before the lock-out
  std::chrono::milliseconds backoff{1000};  // after the first failure
  std::chrono::milliseconds lockout{std::chrono::seconds(900)};
  std::chrono::milliseconds failureTime{250};  // a failed check takes this long
};

// The policy of the settings; invalid values are reported and replaced by defaults.
LoginPolicy LoginPolicyFromSettings(const Profile& settings);

class LoginGuard {
 public:
  enum class Verdict { kTry, kBusy, kWaiting, kLockedOut };

  // Whether source (IPv4, host order) may try a login now, after the one of source
  // under way has ended; kTry marks one under way, which End must close. *left gets the
  // time it still has to wait otherwise (kBusy: another one did not end in time).
  Verdict Begin(std::uint32_t source, std::chrono::milliseconds* left,
                Deadline now = IoClock::now());
  // Closes the login under way of source. Returns true when this failure locked the
  // source out.
  bool End(std::uint32_t source, bool passed, Deadline now = IoClock::now());

  void SetPolicy(const LoginPolicy& policy);
  LoginPolicy policy();

 private:
  struct Source {
    int failures = 0;
    bool trying = false;
    Deadline next{};  // no try before
  };
  // Records beyond this many are pruned of the sources that neither try nor wait.
  static constexpr std::size_t kPruneAt = 4096;
  // The longest a login waits for the one of its source under way.
  static constexpr std::chrono::seconds kLongestTurn{5};

  std::mutex lock_;
  std::condition_variable ended_;            // a login under way has ended
  LoginPolicy policy_;                       // guarded by lock_
  std::map<std::uint32_t, Source> sources_;  // guarded by lock_
};

// The guard of this process's admin check.
LoginGuard& AdminLoginGuard();

// Sleeps until the failed check that began at start has taken policy.failureTime (or
// a whole multiple of it, for a check that took longer).
void PadFailedLogin(Deadline start, std::chrono::milliseconds failureTime);

}  // namespace qvt::rpc
