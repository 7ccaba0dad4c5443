#include "service/hub/log_ring.hpp"

#include <utility>

namespace qarn {

void LogRing::append(std::string text) {
  // Form the entry before taking the lock: the allocation is the slow part,
  // and the lock then covers only eviction and insertion.
  text.push_back('\n');
  std::string evicted;
  {
    std::lock_guard lock(mu_);
    if (count_ == kCapacity) {
      evicted = std::move(slots_[head_]);
      head_ = (head_ + 1) % kCapacity;
      --count_;
    }
    slots_[(head_ + count_) % kCapacity] = std::move(text);
    ++count_;
  }
  // `evicted` is freed here, outside the lock.
}

LogRing::Snapshot LogRing::snapshot() {
  Snapshot s{std::unique_lock(mu_), {}};
  if (count_ == 0) return s;
  std::size_t size = count_ - 1;
  for (std::size_t i = 0; i < count_; ++i) size += slots_[(head_ + i) % kCapacity].size();
  s.text.reserve(size);
  for (std::size_t i = 0; i < count_; ++i) {
    if (i != 0) s.text.push_back('\n');
    s.text += slots_[(head_ + i) % kCapacity];
  }
  return s;
}

LogRing& log_ring() {
  // Never destroyed: pump threads may still append while the process exits.
  static LogRing* ring = new LogRing;
  return *ring;
}

}  // namespace qarn
