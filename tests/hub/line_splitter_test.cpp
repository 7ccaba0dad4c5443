/*
 * Tests LineSplitter, which cuts a byte stream into entries at line feeds, drops one carriage
 * return before each line feed, replaces ill-formed UTF-8 with U+FFFD and cuts over-long lines at
 * kMaxEntryBytes on character boundaries. One table maps each whole input to its expected entries.
 * The same table runs fed whole, split in two at each chosen position, and fed one byte at a time,
 * so the result must not depend on where reads end. Further tests cover empty feeds and reuse of
 * one splitter after finish.
 */
#include "service/hub/line_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qarn {
namespace {

constexpr std::size_t kMax = LineSplitter::kMaxEntryBytes;
// Each maximal ill-formed subpart becomes one kR, so "\xE0\x80\xAF" yields three of them.
const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

std::string rep(std::size_t n, char c = 'a') { return std::string(n, c); }

// Feeds `pieces` in order, then ends the input; returns the entries.
std::vector<std::string> split(const std::vector<std::string_view>& pieces) {
  // A fresh splitter per call, so no leftover bytes from one case reach the next.
  LineSplitter splitter;
  std::vector<std::string> out;
  auto emit = [&](std::string&& entry) {
    // The ring appends a line feed to every entry; it must fit without a
    // reallocation.
    EXPECT_GT(entry.capacity(), entry.size());
    EXPECT_LE(entry.size(), kMax);
    out.push_back(std::move(entry));
  };
  for (std::string_view piece : pieces) splitter.feed(piece, emit);
  // Only finish flushes an unterminated last line or a truncated character: "a\xF0\x9F\x98" yields
  // "a" plus kR here.
  splitter.finish(emit);
  return out;
}

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> want;
};

const std::vector<Case>& cases() {
  // Built once and shared by both table-driven tests.
  static const std::vector<Case> kCases = {
      // Line ends.
      {"nothing", "", {}},
      {"two lines", "a\nb\n", {"a", "b"}},
      {"crlf then unterminated", "a\r\nb", {"a", "b"}},
      {"only one cr goes", "\r\r\n", {"\r"}},
      {"lone cr at end stays", "x\r", {"x\r"}},
      {"lone cr inside stays", "a\rb\n", {"a\rb"}},
      {"lone lf", "\n", {""}},
      {"empty lines", "\n\n\r\n", {"", "", ""}},
      {"spaces stay", " a \t\n", {" a \t"}},
      {"cr after lf", "a\n\r", {"a", "\r"}},
      {"20000-byte line", rep(20000, 'x'), {rep(20000, 'x')}},
      {"20000-byte line then lf", rep(20000, 'x') + "\n", {rep(20000, 'x')}},

      // Valid UTF-8 passes unchanged.
      {"utf8 2 3 4 bytes",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n",
       {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}},
      {"utf8 range ends",
       "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
       {"\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF"}},
      {"utf8 after long ascii",
       rep(13) + "\xC3\xA9" + rep(9) + "\xE2\x82\xAC",
       {rep(13) + "\xC3\xA9" + rep(9) + "\xE2\x82\xAC"}},

      // Invalid UTF-8 is replaced, and reading goes on.
      {"ff then later lines", "a\xFF\nb\n", {"a" + kR, "b"}},
      {"lone continuation", "\x80z", {kR + "z"}},
      {"overlong c0", "\xC0\xAF", {kR + kR}},
      {"overlong e0", "\xE0\x80\xAF", {kR + kR + kR}},
      {"overlong f0", "\xF0\x8F\xBF\xBF", {kR + kR + kR + kR}},
      {"surrogate", "\xED\xA0\x80x", {kR + kR + kR + "x"}},
      {"above 10ffff", "\xF4\x90\x80\x80", {kR + kR + kR + kR}},
      {"f5 lead", "\xF5\x80", {kR + kR}},
      {"truncated then ascii", "\xE2\x82x\n", {kR + "x"}},
      {"truncated at end of input", "a\xF0\x9F\x98", {"a" + kR}},
      {"truncated before lf", "\xF0\x9F\x98\nb", {kR, "b"}},
      {"truncated before crlf", "\xE2\x82\r\n", {kR}},
      {"truncated before final cr", "\xE2\x82\r", {kR + "\r"}},
      {"lead then lead", "\xC3\xC3\xA9", {kR + "\xC3\xA9"}},
      // The Unicode standard's own example of maximal subparts.
      {"maximal subparts",
       "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       {"a" + kR + kR + kR + "b" + kR + "c" + kR + kR + "d"}},

      // The bound: entries are cut at kMax bytes on character boundaries.
      {"exactly full", rep(kMax) + "\n", {rep(kMax)}},
      {"exactly full at end", rep(kMax), {rep(kMax)}},
      {"exactly full with crlf", rep(kMax) + "\r\n", {rep(kMax)}},
      {"one over", rep(kMax + 1) + "\n", {rep(kMax), "a"}},
      {"several entries", rep(3 * kMax + 5), {rep(kMax), rep(kMax), rep(kMax), rep(5)}},
      {"full then lone cr", rep(kMax) + "\r", {rep(kMax), "\r"}},
      {"full then cr and text", rep(kMax) + "\rb\n", {rep(kMax), "\rb"}},
      {"cr fills the entry", rep(kMax - 1) + "\rb\n", {rep(kMax - 1) + "\r", "b"}},
      {"2-byte char fits", rep(kMax - 2) + "\xC3\xA9\n", {rep(kMax - 2) + "\xC3\xA9"}},
      {"2-byte char moves", rep(kMax - 1) + "\xC3\xA9\n", {rep(kMax - 1), "\xC3\xA9"}},
      {"3-byte char moves",
       rep(kMax - 2) + "\xE2\x82\xAC" + "z",
       {rep(kMax - 2),
        "\xE2\x82\xAC"
        "z"}},
      {"4-byte char moves",
       rep(kMax - 3) + "\xF0\x9F\x98\x80",
       {rep(kMax - 3), "\xF0\x9F\x98\x80"}},
      {"replacement moves", rep(kMax - 1) + "\xFF\n", {rep(kMax - 1), kR}},
      {"replacement fits", rep(kMax - 3) + "\xFF\n", {rep(kMax - 3) + kR}},
      {"truncated char at full end", rep(kMax - 1) + "\xE2\x82", {rep(kMax - 1), kR}},
  };
  return kCases;
}

TEST(LineSplitter, WholeInput) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split({c.input}), c.want);
  }
}

// The result must not depend on where the reads cut the stream: split each
// input at every byte, and also feed it one byte at a time. Long inputs are
// split only around the places that matter, which keeps the test fast.
TEST(LineSplitter, GrindEverySplit) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string_view in = c.input;
    for (std::size_t i = 0; i <= in.size(); ++i) {
      // For a 20000-byte input this keeps positions 0 to 64, those within 8 bytes of kMax, and
      // 19992 to 20000.
      const bool near_bound = (i + 8 >= kMax && i <= kMax + 8) || i + 8 >= in.size();
      // Inputs of 64 bytes or fewer are split at every position.
      if (in.size() > 64 && i > 64 && !near_bound) continue;
      SCOPED_TRACE(i);
      // ASSERT ends the whole test at the first wrong split, so one fault does not flood the
      // output.
      ASSERT_EQ(split({in.substr(0, i), in.substr(i)}), c.want);
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
    // An empty input gives no feeds at all, only finish.
    EXPECT_EQ(split(bytes), c.want) << "fed byte by byte";
  }
}

TEST(LineSplitter, EmptyFeedsChangeNothing) {
  // Empty feeds fall between the carriage return and its line feed and inside the three-byte
  // character; neither may be broken by them.
  EXPECT_EQ(split({"", "a\r", "", "\n", "", "\xE2", "", "\x82\xAC", ""}),
            (std::vector<std::string>{"a", "\xE2\x82\xAC"}));
}

TEST(LineSplitter, ReadyForANewStreamAfterFinish) {
  LineSplitter splitter;
  std::vector<std::string> out;
  auto emit = [&](std::string&& entry) { out.push_back(std::move(entry)); };
  splitter.feed("one\r", emit);
  splitter.finish(emit);
  splitter.feed("\ntwo\xE2", emit);
  splitter.finish(emit);
  // The "\r" pending at the first finish stays in its entry, and the next stream's leading "\n"
  // ends an empty line, not a CRLF, so finish leaves no pending carriage return behind; the lone
  // "\xE2" becomes kR at the second finish.
  EXPECT_EQ(out, (std::vector<std::string>{"one\r", "", "two" + kR}));
}

}  // namespace
}  // namespace qarn
