#include <cerrno>
#include <cstring>
#include <string>

#include "service/hub/system_error.hpp"

namespace qarn {

std::string system_error_text(std::uint32_t code) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not be in `buffer`.
  const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::uint32_t last_system_error() noexcept { return static_cast<std::uint32_t>(errno); }

}  // namespace qarn
