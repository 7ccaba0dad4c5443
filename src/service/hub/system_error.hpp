#pragma once
// One place that turns an operating-system error code into text.

#include <cstdint>
#include <string>

namespace qarn {

// "<the system's message, trailing white space removed> (os error N)".
// Windows: FormatMessageW as a launch error is formatted (NTDLL codes, the
// fallback texts); POSIX: strerror text.
std::string system_error_text(std::uint32_t code);

// The calling thread's last error code (GetLastError / errno). Read it right
// after the failing call.
std::uint32_t last_system_error() noexcept;

}  // namespace qarn
