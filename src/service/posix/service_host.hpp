#pragma once

namespace qarn {

// The Linux port's host: follows systemd's Type=notify protocol in place of
// the service control manager. Without NOTIFY_SOCKET it prints one "Error: "
// line and returns 1; under it, it sends READY=1 once, serves, and a SIGTERM
// ends the process at once with exit code 0.
int run_service_entry();

}  // namespace qarn
