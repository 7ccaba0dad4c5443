/*
 * Tests the conversions between UTF-8 std::string and UTF-16 std::wstring. Well-formed text must
 * round-trip in both directions, with four-byte sequences becoming surrogate pairs. An embedded
 * NUL must survive, which shows the conversion works from the string length rather than stopping
 * at a terminator. Ill-formed input in either direction gives std::nullopt.
 */
#include "service/windows/utf16.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qarn::win {
namespace {

using namespace std::string_literals;

TEST(Utf16, WellFormedTextRoundTrips) {
  struct Case {
    const char* name;
    std::string utf8;
    std::wstring utf16;
  };
  const Case kCases[] = {
      {"empty", "", L""},
      {"ASCII", "C:\\dir\\a b.exe", L"C:\\dir\\a b.exe"},
      {"embedded NUL", "a\0b"s, L"a\0b"s},
      {"two-byte", "h\xC3\xA9", L"h\u00E9"},
      {"three-byte", "\xE2\x9C\x93", L"\u2713"},
      {"four-byte: a surrogate pair", "\xF0\x9D\x84\x9E", L"\xD834\xDD1E"},
      {"highest code point", "\xF4\x8F\xBF\xBF", L"\xDBFF\xDFFF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_utf16(c.utf8), c.utf16);
    EXPECT_EQ(to_utf8(c.utf16), c.utf8);
  }
}

TEST(Utf16, IllFormedUtf8IsRefused) {
  struct Case {
    const char* name;
    std::string utf8;
  };
  const Case kCases[] = {
      {"lone continuation byte", "a\x80"},
      {"truncated sequence", "\xE2\x82"},
      {"overlong NUL", "\xC0\x80"},
      {"overlong three-byte", "\xE0\x80\x80"},
      {"encoded surrogate", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"byte FF", "\xFF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Overlong forms, encoded surrogates, values above U+10FFFF and stray bytes are refused
    // outright rather than converted.
    EXPECT_EQ(to_utf16(c.utf8), std::nullopt);
  }
}

TEST(Utf16, LoneSurrogatesAreRefused) {
  // A high surrogate at the end, a low surrogate with no high one before it, and a high surrogate
  // followed by a valid pair: each holds one unpaired unit.
  const std::wstring kCases[] = {L"a\xD800", L"\xDC00z", L"\xDBFF\xDBFF\xDC00"};
  for (const std::wstring& text : kCases) {
    EXPECT_EQ(to_utf8(text), std::nullopt);
  }
}

}  // namespace
}  // namespace qarn::win
