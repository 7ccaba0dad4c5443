/*
 * Checks PrefaceSniffer, which sorts a connection by its first bytes. It gives kHttp2 once the
 * whole kHttp2Preface has arrived, kHttp1 as soon as any byte differs from the preface, and
 * kNeedMore before either. Each table case is replayed with every split into two feeds and with
 * one-byte feeds, so the sniffer has to keep its match position between feed calls.
 */
#include "service/hub/preface.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qarn {
namespace {

using Verdict = PrefaceSniffer::Verdict;
using namespace std::string_literals;

struct Case {
  const char* name;
  std::string input;
  Verdict want;
};

// kNeedMore is expected only for proper prefixes of the preface, the empty input included. A
// lower-case P, the 1.1 version, a wrong 24th byte or a leading G each give kHttp1.
const Case kCases[] = {
    {"empty", "", Verdict::kNeedMore},
    {"first byte of the preface", "P", Verdict::kNeedMore},
    {"preface up to its first line", "PRI * HTTP/2.0\r\n", Verdict::kNeedMore},
    {"preface less its last byte", std::string(kHttp2Preface.substr(0, 23)), Verdict::kNeedMore},
    {"whole preface", std::string(kHttp2Preface), Verdict::kHttp2},
    {"preface and a SETTINGS frame", std::string(kHttp2Preface) + "\x00\x00\x00\x04\x00\x00\x00\x00\x00"s,
     Verdict::kHttp2},
    {"HTTP/1.1 request", "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Verdict::kHttp1},
    {"lower-case first byte", "pri * HTTP/2.0\r\n\r\nSM\r\n\r\n", Verdict::kHttp1},
    {"PRI request of HTTP/1.1", "PRI * HTTP/1.1\r\n\r\n", Verdict::kHttp1},
    {"preface with a wrong last byte", std::string(kHttp2Preface.substr(0, 23)) + "x", Verdict::kHttp1},
    {"preface after a first other byte", "G" + std::string(kHttp2Preface), Verdict::kHttp1},
    {"NUL bytes", "\0\0\0\0"s, Verdict::kHttp1},
};

// Every case cut into two pieces at every byte, and fed one byte at a time:
// where a read stops must not change the verdict.
TEST(PrefaceSniffer, VerdictDoesNotDependOnWhereReadsStop) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string_view input = c.input;
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      // At cut 0 the first feed gets nothing, and at the last cut the second one does. So an empty
      // feed must return the running verdict unchanged.
      PrefaceSniffer sniffer;
      sniffer.feed(input.substr(0, cut));
      EXPECT_EQ(sniffer.feed(input.substr(cut)), c.want);
      EXPECT_EQ(sniffer.verdict(), c.want);
    }
    PrefaceSniffer bytewise;
    for (char ch : input) bytewise.feed(std::string_view(&ch, 1));
    EXPECT_EQ(bytewise.verdict(), c.want);
  }
}

TEST(PrefaceSniffer, DecidesAtTheFirstByteThatSettlesIt) {
  PrefaceSniffer h1;
  EXPECT_EQ(h1.feed("PRI * HTTP/1"), Verdict::kHttp1);  // departs at byte 11

  PrefaceSniffer h2;
  // The condition i + 1 < size stops before the 24th byte, which goes in alone below and is the
  // one that settles kHttp2.
  for (std::size_t i = 0; i + 1 < kHttp2Preface.size(); ++i) {
    ASSERT_EQ(h2.feed(kHttp2Preface.substr(i, 1)), Verdict::kNeedMore) << "byte " << i;
  }
  EXPECT_EQ(h2.feed(kHttp2Preface.substr(kHttp2Preface.size() - 1)), Verdict::kHttp2);
  // Once decided the verdict stays, whatever follows.
  EXPECT_EQ(h2.feed("GET / HTTP/1.1\r\n"), Verdict::kHttp2);
}

}  // namespace
}  // namespace qarn
