#pragma once

#include <windows.h>

#include <cstdint>

namespace qarn {

// Hands the main thread to the service control manager (the dispatch table
// names SERVICE_NAME with service_main). Returns 0 when the dispatcher
// returns success; 1 after writing one "Error: " line when it fails (1063
// when started by hand).
int run_service_entry();

void WINAPI service_main(DWORD argc, LPWSTR* argv);
DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

}  // namespace qarn
