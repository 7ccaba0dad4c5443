#pragma once
// The last 100 lines that the children wrote to standard error, plus the text
// of every launch that failed. Lives in memory only.

#include <array>
#include <cstddef>
#include <mutex>
#include <string>

namespace qarn {

class LogRing {
 public:
  static constexpr std::size_t kCapacity = 100;

  // A snapshot that keeps the ring locked while the caller builds its reply
  // from `text`, so the reply shows the ring as it stood between two appends.
  struct Snapshot {
    std::unique_lock<std::mutex> lock;
    std::string text;
  };

  // Stores `text` followed by a line feed as the newest entry; when the ring
  // is full the oldest entry is dropped under the same lock, so no reader
  // ever sees 99 entries.
  void append(std::string text);

  // Every entry, oldest first, joined by line feeds: "A" then "B" gives
  // "A\n\nB\n"; an empty ring gives "".
  Snapshot snapshot();

 private:
  std::mutex mu_;
  // guarded by mu_: pumps append while the logs route reads. The slots are
  // reserved once; append only moves strings in and out.
  std::array<std::string, kCapacity> slots_;
  std::size_t head_ = 0;   // guarded by mu_
  std::size_t count_ = 0;  // guarded by mu_
};

// The process-wide ring, created on first use and never destroyed.
LogRing& log_ring();

inline void append_log(std::string text) { log_ring().append(std::move(text)); }
inline LogRing::Snapshot snapshot_logs() { return log_ring().snapshot(); }

}  // namespace qarn
