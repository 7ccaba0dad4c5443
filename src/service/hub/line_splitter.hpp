#pragma once
// Turns a child's standard-error bytes into log entries, one per line.
//
// A line is the bytes up to and including a line feed; at the end of input
// the bytes after the last line feed form a final line. The line feed and one
// carriage return directly before it are removed; nothing else is trimmed:
//   "a\nb\n" -> "a", "b";   "a\r\nb" <end> -> "a", "b";
//   "\r\r\n" -> "\r";       "x\r" <end> -> "x\r";     "\n" -> "".
//
// Entries are always valid UTF-8: each invalid sequence becomes U+FFFD (the
// "maximal subpart" practice of the Unicode standard) and reading goes on, so
// one stray byte costs the child a character, not the rest of its output.
//   "a\xFF\n" -> "a\xEF\xBF\xBD";   "\xE2\x82x" -> "\xEF\xBF\xBDx".
//
// Input may be cut at any byte: a carriage return or a UTF-8 character split
// across two feed() calls gives the same entries as when fed in one piece.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qarn {

class LineSplitter {
 public:
  // The most bytes one entry holds. A longer line is cut into several entries
  // on UTF-8 character boundaries, so memory stays bounded and nothing is lost.
  static constexpr std::size_t kMaxEntryBytes = 64 * 1024;

  // Feeds the next bytes of the stream; calls emit(std::string&&) for every
  // entry completed by them (terminator removed). Every emitted string has
  // capacity for one more byte, so the log ring can append its line feed
  // without a second allocation.
  template <class Emit>
  void feed(std::string_view bytes, Emit&& emit) {
    std::string entry;
    while (next_entry(bytes, entry)) emit(std::move(entry));
  }

  // End of input: emits the unterminated last line, if any, and leaves the
  // splitter ready for a new stream.
  template <class Emit>
  void finish(Emit&& emit) {
    std::string entry;
    while (final_entry(entry)) emit(std::move(entry));
  }

  // The pull form of feed(): consumes bytes from the front of `input` until an
  // entry is complete, stores it in `entry` and returns true; returns false
  // once `input` is used up without completing one.
  bool next_entry(std::string_view& input, std::string& entry);

  // The pull form of finish(): returns true with the next remaining entry,
  // false when none is left.
  bool final_entry(std::string& entry);

 private:
  // Moves the line into `entry` and starts a new one; always returns true.
  bool deliver(std::string& entry);
  // Makes room for `add` more bytes plus the ring's line feed; `last` says
  // that the line ends with them, so no spare room is wanted.
  void reserve_for(std::size_t add, bool last);

  std::string line_;  // the entry being assembled; valid UTF-8
  // A carriage return that ended the previous feed(): removed if a line feed
  // follows, otherwise part of the line.
  bool pending_cr_ = false;
  // The start of a UTF-8 character that the previous feed() cut off.
  std::uint8_t carry_[4] = {};
  std::uint8_t carry_len_ = 0;
};

}  // namespace qarn
