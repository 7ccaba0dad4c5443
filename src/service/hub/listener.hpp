#pragma once
// The listener: opens 127.0.0.1:47890 and accepts connections until the
// process ends, starting one session per connection on the workers.

namespace qarn {

class Runtime;

// Runs the accept loop on the calling thread (through the runtime's host
// context). A failed bind writes its message to standard error and ends the
// process with exit code 1. Returns only when the listener ended because an
// accepted connection's local address could not be read.
void run_listener(Runtime& runtime);

}  // namespace qarn
