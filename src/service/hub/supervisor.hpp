#pragma once
// Holds at most one child process, on behalf of the start and stop routes.

#include <string>

#include "service/hub/start_params.hpp"

namespace qarn {

// Ends the current child, if any, and launches a new one from `params`.
// Returns "" when the launch succeeded, else the launch error's text, which is
// also appended to the log ring. Blocks the calling thread throughout.
std::string start_child(StartParams params);

// Ends the current child, if any, and waits for it without a time limit.
// Always returns "".
std::string stop_child();

}  // namespace qarn
