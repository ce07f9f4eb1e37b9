// Holds reports that outsiders can cause to a pace, so that a flood of bad input
// cannot fill a log. A report is one of a few kinds (sites) caused by one source (an
// IPv4 address). Per site and source, the first `burst` reports of each window are
// written; the rest are held back and counted, and the count comes back once, so that
// one line can say how often the report repeated. A site also takes at most `sources`
// distinct sources per window (a sender of datagrams can name any address it likes):
// reports of further sources are counted together under kManySources.
//
// Thread-safe. Memory is bounded by the sites and `sources`.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/io.h"

namespace qvt {

class ReportLimiter {
 public:
  struct Options {
    int burst = 5;                                               // reports written per window
    std::chrono::milliseconds window{std::chrono::seconds(60)};  // per site and source
    int sources = 32;                                            // per site and window
  };
  static constexpr std::uint32_t kManySources = 0xFFFFFFFF;

  // Reports held back of one site and source, to be written as one line.
  struct Held {
    int site;
    std::uint32_t source;  // kManySources: of several sources together
    std::uint64_t count;
  };

  ReportLimiter() : ReportLimiter(Options{}) {}
  explicit ReportLimiter(Options options) : options_(options) {}
  ReportLimiter(const ReportLimiter&) = delete;
  ReportLimiter& operator=(const ReportLimiter&) = delete;

  // Whether a report of site caused by source is to be written now. Reports held back
  // of a window that has ended are handed out in *held (to be written before it) when
  // that is given; otherwise they wait for Flush.
  bool Admit(int site, std::uint32_t source, std::vector<Held>* held = nullptr,
             Deadline now = IoClock::now());

  // The reports held back in windows that have ended by now (all of them with
  // everything set), each handed out once.
  std::vector<Held> Flush(Deadline now = IoClock::now(), bool everything = false);

  void SetOptions(Options options);

 private:
  struct Entry {
    Deadline start;
    int written = 0;
    std::uint64_t held = 0;
  };
  struct Site {
    Deadline start;
    int sources = 0;  // distinct sources given an entry of their own this window
  };
  using Key = std::pair<int, std::uint32_t>;

  // Entries beyond this many are pruned of those whose window has ended, so that
  // memory stays bounded without a Flush.
  static constexpr std::size_t kPruneAt = 1024;

  // REQUIRES: lock_ held.
  void Prune(Deadline now);
  // REQUIRES: lock_ held.
  void Roll(const Key& key, Entry& entry, Deadline now, std::vector<Held>* out);

  std::mutex lock_;
  Options options_;               // guarded by lock_
  std::map<Key, Entry> entries_;  // guarded by lock_
  std::map<int, Site> sites_;     // guarded by lock_
};

}  // namespace qvt
