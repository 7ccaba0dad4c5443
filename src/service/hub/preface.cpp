/*
 * Matches each fed piece against the preface from matched_ onward, keeping the verdict once it is
 * decided.
 */
#include "service/hub/preface.hpp"

#include <algorithm>

namespace qarn {

PrefaceSniffer::Verdict PrefaceSniffer::feed(std::string_view bytes) {
  if (verdict_ != Verdict::kNeedMore) return verdict_;
  // After 20 matched bytes, a 10-byte read is checked only on its first 4.
  const std::size_t n = std::min(bytes.size(), kHttp2Preface.size() - matched_);
  if (bytes.substr(0, n) != kHttp2Preface.substr(matched_, n)) {
    verdict_ = Verdict::kHttp1;
    return verdict_;
  }
  matched_ += n;
  if (matched_ == kHttp2Preface.size()) verdict_ = Verdict::kHttp2;
  return verdict_;
}

}  // namespace qarn
