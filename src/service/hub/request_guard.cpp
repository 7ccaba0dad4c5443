/*
 * Every header field of a request passes through observe(), which trims the value and, for Host,
 * :authority, Origin or Sec-Fetch-Site, clears allowed_ when the value is outside the fixed lists.
 * Nothing sets allowed_ back to true, so one bad field refuses the whole request whatever follows.
 */
#include "service/hub/request_guard.hpp"

#include <algorithm>
#include <array>

namespace qarn {
namespace {

// ASCII only: bytes outside A to Z, UTF-8 bytes included, compare unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool one_of(std::string_view value, const auto& allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](std::string_view a) { return iequals(value, a); });
}

constexpr std::array<std::string_view, 2> kOrigins{"http://127.0.0.1:47890", "http://localhost:47890"};
// Values must match an entry whole after trimming, so "localhost:8080" or "127.0.0.1." is refused.
constexpr std::array<std::string_view, 4> kHosts{"127.0.0.1", "localhost", "127.0.0.1:47890", "localhost:47890"};

}  // namespace

void RequestGuard::observe(std::string_view name, std::string_view value) {
  // Most fields are none of the three; the length test rules them out cheaply.
  if (name.size() != 4 && name.size() != 6 && name.size() != 10 && name.size() != 14) return;
  value = trim(value);
  if (iequals(name, "host") || iequals(name, ":authority")) {
    if (!one_of(value, kHosts)) allowed_ = false;
  } else if (iequals(name, "origin")) {
    if (!one_of(value, kOrigins)) allowed_ = false;
  } else if (iequals(name, "sec-fetch-site")) {
    if (!iequals(value, "none")) allowed_ = false;
  }
}

Reply forbidden_reply() { return Reply{403, kTextPlainUtf8, "Cross-site requests are not allowed"}; }

}  // namespace qarn
