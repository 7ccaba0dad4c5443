#pragma once
// Turns a child's standard-error bytes into log entries, one per line.

#include <cstddef>
#include <string>
#include <string_view>

namespace qarn {

class LineSplitter {
 public:
  // The most bytes one entry holds. A longer line is cut into several entries
  // on UTF-8 character boundaries, so memory stays bounded and nothing is lost.
  static constexpr std::size_t kMaxEntryBytes = 64 * 1024;

  // Feeds the next bytes of the stream; calls emit(std::string&&) for every
  // line completed by them (terminator removed).
  template <class Emit>
  void feed(std::string_view bytes, Emit&& emit);

  // End of input: emits the unterminated last line, if any.
  template <class Emit>
  void finish(Emit&& emit);
};

}  // namespace qarn
