#pragma once
// Strict conversions between the service's UTF-8 texts and the UTF-16 that
// every Win32 call takes. Strict both ways: an ill-formed sequence, an
// overlong form, an encoded surrogate or a lone surrogate is an error, never
// silently replaced by U+FFFD, so a name that reaches the system is exactly the
// one the client sent.

#include <optional>
#include <string>
#include <string_view>

namespace qarn::win {

// "h\xC3\xA9" -> L"h\u00E9"; "\xED\xA0\x80" (an encoded surrogate) -> nullopt.
// Embedded NULs are converted like any other character.
std::optional<std::wstring> to_utf16(std::string_view utf8);

// L"h\u00E9" -> "h\xC3\xA9"; L"\xD800" (a lone surrogate) -> nullopt.
std::optional<std::string> to_utf8(std::wstring_view utf16);

}  // namespace qarn::win
