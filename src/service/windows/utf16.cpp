/*
 * Converts between UTF-8 and UTF-16 with the system's code-page converters, each direction in two
 * passes: a first call with no output buffer returns the needed length in units, then a second
 * call fills a string of exactly that size.
 */
#include "service/windows/utf16.hpp"

#include <windows.h>

#include <climits>

namespace qarn::win {

// The system's converters, with the flags that make them refuse ill-formed
// input instead of substituting U+FFFD.

std::optional<std::wstring> to_utf16(std::string_view utf8) {
  // Empty input returns at once, because a zero result from the converter is treated as failure
  // below.
  if (utf8.empty()) return std::wstring();
  // The converters take an int length, so a longer input is refused rather than cut short by the
  // cast.
  if (utf8.size() > INT_MAX) return std::nullopt;
  const int in_size = static_cast<int>(utf8.size());
  const int out_size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in_size, nullptr, 0);
  if (out_size <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(out_size), L'\0');
  // The filling pass must write exactly the measured count; any other result counts as failure.
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in_size, out.data(), out_size) != out_size) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> to_utf8(std::wstring_view utf16) {
  if (utf16.empty()) return std::string();
  if (utf16.size() > INT_MAX) return std::nullopt;
  const int in_size = static_cast<int>(utf16.size());
  // No default character is passed: CP_UTF8 does not accept one, and WC_ERR_INVALID_CHARS makes a
  // lone surrogate fail this sizing call.
  const int out_size =
      ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), in_size, nullptr, 0, nullptr, nullptr);
  if (out_size <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(out_size), '\0');
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), in_size, out.data(), out_size, nullptr,
                            nullptr) != out_size) {
    return std::nullopt;
  }
  return out;
}

}  // namespace qarn::win
