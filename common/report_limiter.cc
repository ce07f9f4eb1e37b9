#include "common/report_limiter.h"

namespace qvt {

void ReportLimiter::Roll(const Key& key, Entry& entry, Deadline now, std::vector<Held>* out) {
  if (now - entry.start < options_.window) return;
  if (entry.held > 0 && out != nullptr) out->push_back({key.first, key.second, entry.held});
  entry = Entry{now};
}

void ReportLimiter::Prune(Deadline now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.start < options_.window || it->first.second == kManySources) {
      ++it;
      continue;
    }
    // What it still owes is owed by the site's sources together.
    if (it->second.held > 0) {
      auto many = entries_.try_emplace({it->first.first, kManySources}, Entry{now}).first;
      many->second.held += it->second.held;
    }
    it = entries_.erase(it);
  }
}

bool ReportLimiter::Admit(int site, std::uint32_t source, std::vector<Held>* held, Deadline now) {
  std::lock_guard lock(lock_);
  if (entries_.size() >= kPruneAt) Prune(now);
  Site& s = sites_.try_emplace(site, Site{now}).first->second;
  if (now - s.start >= options_.window) s = Site{now};
  Key key{site, source};
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    // A source of its own while the site has room for it this window; the rest share one.
    if (s.sources >= options_.sources) key.second = kManySources;
    found = entries_.try_emplace(key, Entry{now}).first;
    if (key.second != kManySources) ++s.sources;
  }
  Entry& entry = found->second;
  std::vector<Held> ended;
  Roll(key, entry, now, &ended);
  if (held != nullptr) {
    held->insert(held->end(), ended.begin(), ended.end());
  } else if (!ended.empty()) {
    entry.held += ended.front().count;  // still owed; carried into this window
  }
  if (entry.written < options_.burst) {
    ++entry.written;
    return true;
  }
  ++entry.held;
  return false;
}

std::vector<ReportLimiter::Held> ReportLimiter::Flush(Deadline now, bool everything) {
  std::lock_guard lock(lock_);
  std::vector<Held> out;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& entry = it->second;
    if (everything && entry.held > 0) {
      out.push_back({it->first.first, it->first.second, entry.held});
      entry.held = 0;
    }
    Roll(it->first, entry, now, &out);
    // An entry with nothing written or held this window is forgotten.
    if (entry.written == 0 && entry.held == 0) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void ReportLimiter::SetOptions(Options options) {
  std::lock_guard lock(lock_);
  options_ = options;
}

}  // namespace qvt
