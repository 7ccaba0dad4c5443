#pragma once
// The Date header's value: IMF-fixdate, always 29 characters.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qarn {

inline constexpr std::size_t kHttpDateSize = 29;

// Seconds since 1970-01-01T00:00:00Z as IMF-fixdate, written to `out`:
// 0 -> "Thu, 01 Jan 1970 00:00:00 GMT",
// 784111777 -> "Sun, 06 Nov 1994 08:49:37 GMT".
// Pure calendar arithmetic: no locale, no time zone, no OS call.
void format_http_date(std::int64_t unix_seconds, char (&out)[kHttpDateSize]);

// The current time as IMF-fixdate. Each thread keeps its own copy and
// reformats it once per second, so replies share no lock. The view stays valid
// until this thread calls again.
std::string_view http_date_now();

}  // namespace qarn
