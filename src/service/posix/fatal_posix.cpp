#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <new>

#include "service/hub/fatal.hpp"

namespace qarn {

void fatal_error(std::string_view what) noexcept {
  // write(2) only: the fault may have left the allocator or stdio unusable.
  (void)!::write(STDERR_FILENO, what.data(), what.size());
  (void)!::write(STDERR_FILENO, "\n", 1);
  std::abort();
}

void install_fault_policy() noexcept {
  std::set_new_handler([] { fatal_error("memory allocation failed"); });
  std::set_terminate([] { fatal_error("fatal runtime error: terminate called"); });
}

}  // namespace qarn
