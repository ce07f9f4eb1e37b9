/*
 * Keeps one record per source address under lock_: its failures, whether a check is under way and
 * the earliest time of its next try. Begin and End bracket each check, and End sets that time from
 * the policy.
 */
#include "rpc/login_guard.h"

#include <algorithm>
#include <thread>

#include "common/settings.h"

namespace qvt::rpc {

LoginPolicy LoginPolicyFromSettings(const Profile& settings) {
  LoginPolicy policy;
  policy.failureLimit = static_cast<int>(Bounded(settings, "LoginFailureLimit", 5, 1, 1000));
  policy.backoff = std::chrono::seconds(Bounded(settings, "LoginBackoffSeconds", 1, 1, 3600));
  policy.lockout = std::chrono::seconds(Bounded(settings, "LoginLockoutSeconds", 900, 1, 86400));
  return policy;
}

LoginGuard::Verdict LoginGuard::Begin(std::uint32_t source, std::chrono::milliseconds* left,
                                      Deadline now) {
  std::unique_lock lock(lock_);
  // Idle records whose wait has passed are dropped only once the map reaches kPruneAt.
  if (sources_.size() >= kPruneAt) {
    std::erase_if(sources_, [&](const auto& s) { return !s.second.trying && s.second.next < now; });
  }
  // One login of a source at a time: the others wait to learn how it ended.
  const bool turn = ended_.wait_for(lock, kLongestTurn, [&] { return !sources_[source].trying; });
  Source& s = sources_[source];
  if (!turn) {
    *left = std::chrono::milliseconds(0);
    return Verdict::kBusy;
  }
  // Waiting for the turn takes time, so the later of the given and the current time is used.
  now = std::max(now, IoClock::now());
  if (now < s.next) {
    *left = std::chrono::ceil<std::chrono::milliseconds>(s.next - now);
    return s.failures >= policy_.failureLimit ? Verdict::kLockedOut : Verdict::kWaiting;
  }
  // A lock-out that has passed starts the count again.
  if (s.failures >= policy_.failureLimit) s.failures = 0;
  s.trying = true;
  return Verdict::kTry;
}

bool LoginGuard::End(std::uint32_t source, bool passed, Deadline now) {
  std::lock_guard lock(lock_);
  ended_.notify_all();
  Source& s = sources_[source];
  s.trying = false;
  if (passed) {
    // A passed login forgets the source, failures included.
    sources_.erase(source);
    return false;
  }
  ++s.failures;
  if (s.failures >= policy_.failureLimit) {
    s.next = now + policy_.lockout;
    return true;
  }
  // With the defaults, failures 1 to 4 wait 1, 2, 4 and 8 s and the fifth locks out for 900 s; no
  // back-off exceeds the lock-out.
  const int doublings = std::min(s.failures - 1, 20);
  s.next = now + std::min<std::chrono::milliseconds>(policy_.backoff * (1LL << doublings),
                                                     policy_.lockout);
  return false;
}

void LoginGuard::SetPolicy(const LoginPolicy& policy) {
  std::lock_guard lock(lock_);
  policy_ = policy;
  // Every count and wait is forgotten as well.
  sources_.clear();
}

LoginPolicy LoginGuard::policy() {
  std::lock_guard lock(lock_);
  return policy_;
}

LoginGuard& AdminLoginGuard() {
  static LoginGuard guard;
  return guard;
}

void PadFailedLogin(Deadline start, std::chrono::milliseconds failureTime) {
  if (failureTime.count() <= 0) return;
  const auto took = IoClock::now() - start;
  // With 250 ms, a check that took 300 ms ends at 500 ms, and one of 100 ms ends at 250 ms.
  const auto units = took / failureTime + 1;
  std::this_thread::sleep_until(start + failureTime * units);
}

}  // namespace qvt::rpc
