#include "service/hub/line_splitter.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qarn {
namespace {

using Byte = unsigned char;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

enum class SeqKind { kValid, kInvalid, kIncomplete };

struct Seq {
  SeqKind kind;
  std::size_t len;
};

// Classifies the UTF-8 sequence at p (avail >= 1 bytes) by the well-formed
// byte ranges of the Unicode standard (table 3-7):
//   kValid      one whole character of `len` bytes;
//   kInvalid    a maximal subpart of `len` bytes, replaced by one U+FFFD;
//   kIncomplete all `len` == avail bytes begin a character that goes on.
// "\xE2\x82\xAC" -> valid 3; "\xE2\x82x" -> invalid 2; "\xE2\x82" -> incomplete 2;
// "\xC0\xAF" -> invalid 1 (an overlong form never begins a character);
// "\xED\xA0\x80" -> invalid 1 (a surrogate); "\xF4\x90" -> invalid 1 (> U+10FFFF).
Seq classify(const Byte* p, std::size_t avail) {
  const unsigned lead = p[0];
  if (lead < 0x80) return {SeqKind::kValid, 1};
  // Continuation bytes, and C0/C1 which could only begin overlong forms.
  if (lead < 0xC2) return {SeqKind::kInvalid, 1};
  std::size_t need = 0;
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  if (lead < 0xE0) {
    need = 2;
  } else if (lead < 0xF0) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (lead == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (lead < 0xF5) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong below U+10000
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {SeqKind::kInvalid, 1};
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i == avail) return {SeqKind::kIncomplete, i};
    if (p[i] < lo || p[i] > hi) return {SeqKind::kInvalid, i};
    lo = 0x80;
    hi = 0xBF;
  }
  return {SeqKind::kValid, need};
}

// The length of the longest prefix of [begin, end) made of whole, valid UTF-8
// characters: "ab\xFFz" -> 2, "ab\xE2\x82" -> 2.
std::size_t valid_prefix(const Byte* begin, const Byte* end) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  const auto load = [](const Byte* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
  };
  const Byte* p = begin;
  while (p < end) {
    // Log text is mostly ASCII: pass 32, then 8 bytes per step while none has
    // its high bit set.
    while (end - p >= 32 &&
           ((load(p) | load(p + 8) | load(p + 16) | load(p + 24)) & kHighBits) == 0) {
      p += 32;
    }
    while (end - p >= 8) {
      const std::uint64_t high = load(p) & kHighBits;
      if (high == 0) {
        p += 8;
        continue;
      }
      // Jump straight to the first byte with its high bit set.
      if constexpr (std::endian::native == std::endian::little) {
        p += std::countr_zero(high) / 8;
      }
      break;
    }
    while (p < end && *p < 0x80) ++p;
    if (p == end) break;
    const Seq s = classify(p, static_cast<std::size_t>(end - p));
    if (s.kind != SeqKind::kValid) break;
    p += s.len;
  }
  return static_cast<std::size_t>(p - begin);
}

bool is_continuation(Byte b) { return (b & 0xC0) == 0x80; }

std::string_view as_chars(const Byte* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

}  // namespace

bool LineSplitter::deliver(std::string& entry) {
  entry = std::move(line_);
  line_.clear();
  // The ring appends a line feed; room for it here saves a reallocation there.
  if (entry.capacity() == entry.size()) entry.reserve(entry.size() + 1);
  return true;
}

void LineSplitter::reserve_for(std::size_t add, bool last) {
  const std::size_t want = std::min(line_.size() + add, kMaxEntryBytes) + 1;
  if (line_.capacity() >= want) return;
  // A line that ends in this piece gets exactly its size, so the usual short
  // line costs one allocation; a line that spans reads grows geometrically.
  if (last) {
    line_.reserve(want);
  } else {
    line_.reserve(std::max(want, std::min(2 * line_.capacity(), kMaxEntryBytes + 1)));
  }
}

bool LineSplitter::next_entry(std::string_view& input, std::string& entry) {
  const Byte* p = reinterpret_cast<const Byte*>(input.data());
  const Byte* const end = p + input.size();
  // Each return first records how far the input has been consumed.
  const auto consume_to = [&](const Byte* at) {
    input = as_chars(at, static_cast<std::size_t>(end - at));
  };
  if (p == end) return false;

  // Settle what the previous piece left open: a carriage return...
  if (pending_cr_) {
    if (*p == '\n') {
      pending_cr_ = false;
      consume_to(p + 1);
      return deliver(entry);
    }
    // ...which is text after all; when the entry is full it opens the next.
    if (line_.size() == kMaxEntryBytes) return deliver(entry);
    line_.push_back('\r');
    pending_cr_ = false;
  }
  // ...or the start of a character, to be finished with the first new bytes.
  if (carry_len_ != 0) {
    Byte seq[4];
    std::memcpy(seq, carry_, carry_len_);
    std::size_t n = carry_len_;
    for (const Byte* q = p; n < sizeof seq && q < end; ++q) seq[n++] = *q;
    const Seq s = classify(seq, n);
    if (s.kind == SeqKind::kIncomplete) {
      std::memcpy(carry_, seq, n);
      carry_len_ = static_cast<std::uint8_t>(n);
      consume_to(end);
      return false;
    }
    const std::string_view text = s.kind == SeqKind::kValid ? as_chars(seq, s.len) : kReplacement;
    if (line_.size() + text.size() > kMaxEntryBytes) return deliver(entry);
    line_.append(text);
    // The carried bytes all belong to the sequence: they were a valid start.
    p += s.len - carry_len_;
    carry_len_ = 0;
    if (p == end) {
      consume_to(end);
      return false;
    }
  }

  // Only the line feed ends a line; the search covers unconsumed bytes only.
  const Byte* const lf =
      static_cast<const Byte*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  const Byte* content_end = lf != nullptr ? lf : end;
  // A carriage return before the line feed goes with it. At the end of the
  // piece it is held back until the next byte shows whether a line feed
  // follows.
  const bool cr = content_end > p && content_end[-1] == '\r';
  if (cr) --content_end;

  reserve_for(static_cast<std::size_t>(content_end - p), lf != nullptr);
  while (p < content_end) {
    const std::size_t room = kMaxEntryBytes - line_.size();
    const std::size_t n = valid_prefix(p, content_end);
    if (n > room) {
      // The entry is full: cut before the character that does not fit whole.
      std::size_t cut = room;
      while (cut > 0 && is_continuation(p[cut])) --cut;
      line_.append(as_chars(p, cut));
      consume_to(p + cut);
      return deliver(entry);
    }
    line_.append(as_chars(p, n));
    p += n;
    if (p == content_end) break;
    const Seq s = classify(p, static_cast<std::size_t>(content_end - p));
    if (s.kind == SeqKind::kIncomplete && lf == nullptr && !cr) {
      // Cut off by the end of the piece, not by a line end: finish it later.
      std::memcpy(carry_, p, s.len);
      carry_len_ = static_cast<std::uint8_t>(s.len);
      p = content_end;
      break;
    }
    // An invalid sequence, or a character that the line's end cut short.
    if (room - n < kReplacement.size()) {
      consume_to(p);
      return deliver(entry);
    }
    line_.append(kReplacement);
    p += s.len;
  }
  if (lf != nullptr) {
    consume_to(lf + 1);
    return deliver(entry);
  }
  pending_cr_ = cr;
  consume_to(end);
  return false;
}

bool LineSplitter::final_entry(std::string& entry) {
  // A held-back carriage return had no line feed after it: it is text.
  if (pending_cr_) {
    if (line_.size() == kMaxEntryBytes) return deliver(entry);
    line_.push_back('\r');
    pending_cr_ = false;
  }
  // A character that the input's end cut short.
  if (carry_len_ != 0) {
    if (line_.size() + kReplacement.size() > kMaxEntryBytes) return deliver(entry);
    line_.append(kReplacement);
    carry_len_ = 0;
  }
  if (line_.empty()) return false;
  return deliver(entry);
}

}  // namespace qarn
