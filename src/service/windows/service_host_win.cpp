#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "service/hub/endpoint.hpp"
#include "service/hub/fatal.hpp"
#include "service/hub/system_error.hpp"
#include "service/windows/service_host.hpp"

namespace qarn {
namespace {

// One write, so the line cannot be interleaved; WriteFile rather than stdio,
// whose text mode would turn the line feed into "\r\n".
void write_stderr_line(const std::string& line) {
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  (void)::WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace

int run_service_entry() {
  install_fault_policy();
  // The manager reads the table (and the name it points to) for the whole
  // dispatcher call; both are static, so they outlive it.
  static SERVICE_TABLE_ENTRYW table[] = {
      {const_cast<LPWSTR>(SERVICE_NAME), &service_main},
      {nullptr, nullptr},
  };
  if (::StartServiceCtrlDispatcherW(table)) return 0;
  const DWORD code = ::GetLastError();
  write_stderr_line("Error: " + system_error_text(code) + "\n");
  return 1;
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) noexcept {
  // The start arguments are copied and then ignored: the service reads no
  // options of any kind.
  std::vector<std::wstring> args;
  args.reserve(argc);
  for (DWORD i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : L"");

  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (...) {
    // Nothing registered yet, so nothing to tell the manager.
    return;
  }
  // A failure has no one to report to: the manager hears nothing further.
  (void)run_host(*runtime);
  runtime.reset();  // cancels the work and joins the workers
}

Result<std::monostate, std::uint32_t> run_host(Runtime& runtime) {
  // From here on the manager may call control_handler on the dispatcher
  // thread, even before RUNNING is reported; a stop then still ends the process.
  const SERVICE_STATUS_HANDLE status = ::RegisterServiceCtrlHandlerExW(SERVICE_NAME, &control_handler, nullptr);
  if (status == nullptr) return unexpected(static_cast<std::uint32_t>(::GetLastError()));
  // The one status report: no START_PENDING before it, nothing after it.
  SERVICE_STATUS running = RUNNING_STATUS;
  if (!::SetServiceStatus(status, &running)) return unexpected(static_cast<std::uint32_t>(::GetLastError()));
  run_endpoint(runtime);
  return std::monostate{};
}

DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) noexcept {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // The standard process exit, not a graceful shutdown: no status report,
      // the endpoint and any child are left as they are. Static destructors
      // do not run (ExitProcess, not exit).
      std::fflush(stdout);
      ::WSACleanup();
      ::ExitProcess(0);
    case SERVICE_CONTROL_INTERROGATE:
      // The manager keeps the last status, RUNNING; nothing to re-report.
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

}  // namespace qarn
