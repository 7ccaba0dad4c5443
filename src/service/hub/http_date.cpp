/*
 * Turns a count of Unix seconds into the fixed 29-character HTTP date using integer arithmetic
 * alone, and caches the current date per thread. format_http_date splits the seconds into days and
 * time of day, converts the days to a civil date, and writes each field at a fixed offset.
 * http_date_now reformats only when the second changes.
 */
#include "service/hub/http_date.hpp"

#include <chrono>

namespace qarn {
namespace {

// Day 0 was a Thursday, so a floor modulo 7 of the day count indexes this table directly.
constexpr char kDays[7][4] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // from 1970-01-01
constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Rounds toward negative infinity, unlike plain division: floor_div(-1, 86400) is -1, so one
// second before 1970 gives day -1 with 86399 seconds.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

void format_http_date(std::int64_t unix_seconds, char (&out)[kHttpDateSize]) {
  const std::int64_t days = floor_div(unix_seconds, 86400);
  const auto secs = static_cast<unsigned>(unix_seconds - days * 86400);

  // Civil date from a day count (H. Hinnant's days-to-civil): eras of 400
  // years start on 1 March, so the leap day falls at the end of a year.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;  // 1..12
  // January and February belong to the March-based year before, so they add one: day 0 gives mp
  // 10, month 1, year 369 + 1600 + 1 = 1970.
  const auto year = static_cast<unsigned>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));

  const auto weekday = static_cast<unsigned>(days - floor_div(days, 7) * 7);
  char* p = out;
  for (int i = 0; i < 3; ++i) *p++ = kDays[weekday][i];
  *p++ = ',';
  *p++ = ' ';
  put2(p, day);
  p += 2;
  *p++ = ' ';
  for (int i = 0; i < 3; ++i) *p++ = kMonths[month - 1][i];
  *p++ = ' ';
  put2(p, year / 100 % 100);
  put2(p + 2, year % 100);
  p += 4;
  *p++ = ' ';
  put2(p, secs / 3600);
  p[2] = ':';
  put2(p + 3, secs / 60 % 60);
  p[5] = ':';
  put2(p + 6, secs % 60);
  p += 8;
  *p++ = ' ';
  *p++ = 'G';
  *p++ = 'M';
  *p = 'T';
}

std::string_view http_date_now() {
  struct Cache {
    std::int64_t second = -1;
    char text[kHttpDateSize];
  };
  // The starting -1 matches no time from 1970 on, so each thread's first call formats.
  thread_local Cache cache;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  if (now != cache.second) {
    format_http_date(now, cache.text);
    cache.second = now;
  }
  return {cache.text, kHttpDateSize};
}

}  // namespace qarn
