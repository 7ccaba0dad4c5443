#pragma once
// Handle inheritance across the service's threads.
//
// A child is launched with inheritance on (its standard-error pipe must reach
// it), and CreateProcessW then hands the child every inheritable handle of
// the process at that moment. A socket that accept() returns is inheritable
// until the listener clears the flag, so the listener accepts and clears
// under this lock taken shared, and child launch holds it exclusively around
// CreateProcessW: a child never catches a socket in between.

#include <shared_mutex>

namespace qarn {

// The process-wide lock, created on first use and never destroyed.
std::shared_mutex& handle_inheritance_lock();

}  // namespace qarn
