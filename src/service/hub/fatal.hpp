#pragma once
// The fault policy: a broken invariant, an exhausted allocation or a thread
// that cannot be created ends the process at once, on any thread, without
// unwinding. Implemented by each platform.

#include <string_view>

namespace qarn {

// Writes `what` and a line feed to standard error, then ends the process
// through the platform's fast-fail mechanism (FAST_FAIL_FATAL_APP_EXIT on
// Windows, abort() on POSIX).
[[noreturn]] void fatal_error(std::string_view what) noexcept;

// Routes std::bad_alloc and std::terminate into fatal_error. Called once by the
// entry before any thread of the service exists.
void install_fault_policy() noexcept;

}  // namespace qarn
