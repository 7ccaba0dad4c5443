#pragma once

#include "service/hub/child.hpp"

namespace qarn {

// Reads one child's standard error until its end (or a failed read) and
// appends every line to the log ring. Runs on the pump's own thread.
void run_output_pump(StderrReader& reader);

}  // namespace qarn
