#include <windows.h>

#include <string>
#include <string_view>

#include "service/hub/system_error.hpp"
#include "service/windows/utf16.hpp"

namespace qarn {
namespace {

// Codes with this bit set are NTSTATUS values wrapped as Win32 errors
// (HRESULT_FROM_NT); their texts live in ntdll's message table, not the
// system's.
constexpr DWORD kNtStatusBit = 0x10000000;
constexpr DWORD kMaxMessageUnits = 2048;

// Unicode's White_Space characters, all in the BMP: the system appends
// "\r\n", and some translations end in a no-break space.
bool is_white_space(wchar_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The system's text for `code`, trailing white space removed; or the fallback
// texts when FormatMessageW fails or yields ill-formed UTF-16.
std::string message_text(DWORD code) {
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const void* module = nullptr;
  DWORD id = code;
  if (code & kNtStatusBit) {
    // ntdll is always loaded in practice; without it the plain lookup runs.
    if (HMODULE ntdll = ::GetModuleHandleW(L"NTDLL.DLL")) {
      flags |= FORMAT_MESSAGE_FROM_HMODULE;
      module = ntdll;
      id = code & ~kNtStatusBit;
    }
  }
  wchar_t buffer[kMaxMessageUnits];
  const DWORD units = ::FormatMessageW(flags, module, id, 0, buffer, kMaxMessageUnits, nullptr);
  if (units == 0) {
    const DWORD format_error = ::GetLastError();
    return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " + std::to_string(format_error) +
           ")";
  }
  std::wstring_view text(buffer, units);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  std::optional<std::string> utf8 = win::to_utf8(text);
  if (!utf8) return "OS Error " + std::to_string(code) + " (FormatMessageW() returned invalid UTF-16)";
  return std::move(*utf8);
}

}  // namespace

std::string system_error_text(std::uint32_t code) {
  return message_text(code) + " (os error " + std::to_string(code) + ")";
}

std::uint32_t last_system_error() noexcept { return ::GetLastError(); }

}  // namespace qarn
