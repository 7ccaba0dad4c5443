#pragma once
// Tells an HTTP/2 connection with prior knowledge from an HTTP/1 one by its
// first bytes. Pure: bytes in, a verdict out.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qarn {

// The 24 bytes every HTTP/2 client sends first.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Fed the connection's bytes in the pieces the reads deliver them, decides as
// soon as the bytes allow: a whole preface is HTTP/2, the first byte that
// departs from it makes HTTP/1. A read may stop anywhere, also inside the
// preface, so a proper prefix of it keeps the verdict open.
//
//   "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n..." -> kHttp2 (after byte 24)
//   "GET / HTTP/1.1\r\n..."              -> kHttp1 (after byte 1)
//   "PRI * HTTP/2.0\r\n"                -> kNeedMore
//   "PRI * HTTP/1.1\r\n"                -> kHttp1 (after byte 11)
class PrefaceSniffer {
 public:
  enum class Verdict : std::uint8_t { kNeedMore, kHttp1, kHttp2 };

  // Takes the next bytes of the connection. Once decided, the verdict stays
  // and further bytes are not looked at.
  Verdict feed(std::string_view bytes);

  Verdict verdict() const { return verdict_; }

 private:
  std::size_t matched_ = 0;  // preface bytes seen so far
  Verdict verdict_ = Verdict::kNeedMore;
};

}  // namespace qarn
