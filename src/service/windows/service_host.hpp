#pragma once
// The Windows service host: the hand-over to the service control manager,
// the service-main function and the control handler.

#include <windows.h>

#include <cstdint>
#include <variant>

#include "service/hub/result.hpp"

namespace qarn {

class Runtime;

// The name the manager knows the service by: 17 characters and one NUL. The
// dispatch table and the handler registration must use the identical text.
inline constexpr wchar_t SERVICE_NAME[] = L"QARNHelperService";
static_assert(sizeof(SERVICE_NAME) / sizeof(SERVICE_NAME[0]) == 18);

// The one status the service ever reports: running, stop the only control
// it accepts, everything else zero.
inline constexpr SERVICE_STATUS RUNNING_STATUS = {
    /*dwServiceType=*/SERVICE_WIN32_OWN_PROCESS,
    /*dwCurrentState=*/SERVICE_RUNNING,
    /*dwControlsAccepted=*/SERVICE_ACCEPT_STOP,
    /*dwWin32ExitCode=*/0,
    /*dwServiceSpecificExitCode=*/0,
    /*dwCheckPoint=*/0,
    /*dwWaitHint=*/0,
};

// Hands the main thread to the service control manager (the dispatch table
// names SERVICE_NAME with service_main). Returns 0 when the dispatcher
// returns success; 1 after writing one "Error: " line when it fails (1063
// when started by hand).
int run_service_entry();

// Runs on a thread the manager creates for it.
void WINAPI service_main(DWORD argc, LPWSTR* argv) noexcept;

// Registers control_handler, reports RUNNING_STATUS and runs the endpoint on
// the calling thread. Fails with GetLastError of the registration or of the
// status report; otherwise it returns only when the endpoint has ended.
Result<std::monostate, std::uint32_t> run_host(Runtime& runtime);

// Runs on the dispatcher thread (the process's main thread). A stop ends the
// process with exit code 0 and never returns; interrogate answers NO_ERROR;
// every other control answers ERROR_CALL_NOT_IMPLEMENTED.
DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) noexcept;

}  // namespace qarn
