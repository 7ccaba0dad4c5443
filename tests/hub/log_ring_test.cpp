/*
 * Tests LogRing, which keeps the latest 100 texts and renders them in a snapshot as each text plus
 * a line feed, with one more line feed between entries. Cases check the snapshot bytes, eviction
 * of the oldest across the wrap, that snapshots taken during concurrent appends show only whole
 * entries and always 100 of them, and that log_ring returns one object.
 */
#include "service/hub/log_ring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qarn {
namespace {

std::string snap(LogRing& ring) { return ring.snapshot().text; }

TEST(LogRing, SnapshotBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> appended;
    std::string want;
  };
  const Case cases[] = {
      {"empty ring", {}, ""},
      {"one text", {"T"}, "T\n"},
      {"empty text is a lone line feed", {""}, "\n"},
      {"two texts are separated by an empty line", {"A", "B"}, "A\n\nB\n"},
      {"alpha beta is 12 bytes", {"alpha", "beta"}, "alpha\n\nbeta\n"},
      {"a text with line feeds stays one entry", {"x\ny", "z"}, "x\ny\n\nz\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRing ring;
    for (const std::string& t : c.appended) ring.append(t);
    EXPECT_EQ(snap(ring), c.want);
  }
}

// The expected snapshot for entries L<first> to L<last>: joined(1, 2) is "L1\n\nL2\n".
std::string joined(int first, int last) {
  std::string s;
  for (int i = first; i <= last; ++i) {
    if (i != first) s += '\n';
    s += 'L';
    s += std::to_string(i);
    s += '\n';
  }
  return s;
}

TEST(LogRing, EvictsOldestAndKeepsOrderAcrossTheWrap) {
  for (int total : {99, 100, 101, 250}) {
    SCOPED_TRACE(total);
    LogRing ring;
    for (int i = 1; i <= total; ++i) {
      std::string text = "L";
      text += std::to_string(i);
      ring.append(std::move(text));
    }
    // The ring holds 100 entries, so after 101 appends the oldest kept is L2 (101 - 99); at 99 and
    // 100 nothing is evicted.
    EXPECT_EQ(snap(ring), joined(total > 100 ? total - 99 : 1, total));
  }
}

TEST(LogRing, SnapshotDuringAppendsShowsOnlyWholeEntriesAndNeverADip) {
  LogRing ring;
  // Filling the ring first means every later snapshot must hold exactly 100 entries, so a dip
  // below shows as a wrong line-feed count.
  for (int i = 0; i < 100; ++i) ring.append("seed");
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&ring, w] {
      // Each writer's line has its own length and letter, so a torn or mixed entry fails the match
      // below.
      const std::string line(50 + w, static_cast<char>('a' + w));
      for (int i = 0; i < 20000; ++i) ring.append(line);
    });
  }
  std::thread reader([&] {
    while (!done) {
      const std::string text = ring.snapshot().text;
      // 100 entries, each ending in a line feed, joined by one: 199 of them.
      std::size_t newlines = 0;
      for (char ch : text) newlines += ch == '\n';
      ASSERT_EQ(newlines, 199u);
      std::size_t start = 0;
      while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string entry = text.substr(start, end - start);
        ASSERT_TRUE(entry == "seed" || entry == std::string(50, 'a') || entry == std::string(51, 'b') ||
                    entry == std::string(52, 'c'))
            << entry;
        start = end + 2;  // the entry's own line feed, then the separator
      }
    }
  });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
}

TEST(LogRing, ProcessWideRingIsOneValue) {
  EXPECT_EQ(&log_ring(), &log_ring());
}

}  // namespace
}  // namespace qarn
