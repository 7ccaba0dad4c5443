// A small command-line client of the service control manager, for the
// end-to-end suite (run under wine):
//
//   scm_probe query <name>              state=<n> accepted=<n> checkpoint=<n> waithint=<n> pid=<n> type=<n>
//   scm_probe control <name> <code>     result=<0|1> error=<GetLastError>
//   scm_probe stop-and-exit-code <name> result=<0|1> error=<n>, then exit=<code> or timeout
//   scm_probe wait-exit <pid> <ms>      exit=<code> or timeout
//
// A step that fails before the answer prints "failed=<step> error=<n>" and
// exits 1; a usage error exits 2.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

struct ScHandle {
  SC_HANDLE h = nullptr;
  ~ScHandle() {
    if (h) ::CloseServiceHandle(h);
  }
};

struct KernelHandle {
  HANDLE h = nullptr;
  ~KernelHandle() {
    if (h) ::CloseHandle(h);
  }
};

int failed(const char* step) {
  const DWORD error = ::GetLastError();
  std::printf("failed=%s error=%lu\n", step, error);
  return 1;
}

bool parse_dword(const wchar_t* text, DWORD& out) {
  wchar_t* end = nullptr;
  const unsigned long value = std::wcstoul(text, &end, 10);
  if (end == text || *end != L'\0') return false;
  out = static_cast<DWORD>(value);
  return true;
}

bool open_service(const wchar_t* name, DWORD access, ScHandle& manager, ScHandle& service, int& rc) {
  manager.h = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager.h) {
    rc = failed("OpenSCManagerW");
    return false;
  }
  service.h = ::OpenServiceW(manager.h, name, access);
  if (!service.h) {
    rc = failed("OpenServiceW");
    return false;
  }
  return true;
}

bool query(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
  DWORD needed = 0;
  return ::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                &needed) != 0;
}

// Prints exit=<code> once the process has ended within `ms`, else timeout.
int wait_and_print_exit(HANDLE process, DWORD ms) {
  const DWORD wait = ::WaitForSingleObject(process, ms);
  if (wait == WAIT_TIMEOUT) {
    std::printf("timeout\n");
    return 0;
  }
  if (wait != WAIT_OBJECT_0) return failed("WaitForSingleObject");
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return failed("GetExitCodeProcess");
  std::printf("exit=%lu\n", code);
  return 0;
}

int cmd_query(const wchar_t* name) {
  ScHandle manager, service;
  int rc = 0;
  if (!open_service(name, SERVICE_QUERY_STATUS, manager, service, rc)) return rc;
  SERVICE_STATUS_PROCESS status{};
  if (!query(service.h, status)) return failed("QueryServiceStatusEx");
  std::printf("state=%lu accepted=%lu checkpoint=%lu waithint=%lu pid=%lu type=%lu\n", status.dwCurrentState,
              status.dwControlsAccepted, status.dwCheckPoint, status.dwWaitHint, status.dwProcessId,
              status.dwServiceType);
  return 0;
}

int cmd_control(const wchar_t* name, DWORD code) {
  ScHandle manager, service;
  int rc = 0;
  // Every right a control may need: stop, pause/continue, interrogate and
  // the user-defined codes 128..255.
  const DWORD access =
      SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | SERVICE_QUERY_STATUS;
  if (!open_service(name, access, manager, service, rc)) return rc;
  SERVICE_STATUS status{};
  const BOOL ok = ::ControlService(service.h, code, &status);
  const DWORD error = ok ? 0 : ::GetLastError();
  std::printf("result=%d error=%lu\n", ok ? 1 : 0, error);
  return 0;
}

int cmd_stop_and_exit_code(const wchar_t* name) {
  ScHandle manager, service;
  int rc = 0;
  if (!open_service(name, SERVICE_STOP | SERVICE_QUERY_STATUS, manager, service, rc)) return rc;
  SERVICE_STATUS_PROCESS status{};
  if (!query(service.h, status)) return failed("QueryServiceStatusEx");
  // Opened before the stop, so the exit code can still be read afterwards.
  KernelHandle process;
  process.h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId);
  if (!process.h) return failed("OpenProcess");
  SERVICE_STATUS stop_status{};
  // Under Wine this fails with ERROR_BROKEN_PIPE: the process ends inside
  // its handler, before it can answer.
  const BOOL ok = ::ControlService(service.h, SERVICE_CONTROL_STOP, &stop_status);
  const DWORD error = ok ? 0 : ::GetLastError();
  std::printf("result=%d error=%lu\n", ok ? 1 : 0, error);
  return wait_and_print_exit(process.h, 10000);
}

int cmd_wait_exit(DWORD pid, DWORD ms) {
  KernelHandle process;
  process.h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process.h) return failed("OpenProcess");
  return wait_and_print_exit(process.h, ms);
}

int usage() {
  std::fprintf(stderr,
               "usage: scm_probe query <name> | control <name> <code> | stop-and-exit-code <name> | "
               "wait-exit <pid> <ms>\n");
  return 2;
}

}  // namespace

int main() {
  // The wide command line, so a service name is taken exactly as given.
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 3) return usage();
  const std::wstring command = argv[1];
  DWORD a = 0;
  DWORD b = 0;
  int rc = 0;
  if (command == L"query" && argc == 3) {
    rc = cmd_query(argv[2]);
  } else if (command == L"control" && argc == 4 && parse_dword(argv[3], a)) {
    rc = cmd_control(argv[2], a);
  } else if (command == L"stop-and-exit-code" && argc == 3) {
    rc = cmd_stop_and_exit_code(argv[2]);
  } else if (command == L"wait-exit" && argc == 4 && parse_dword(argv[2], a) && parse_dword(argv[3], b)) {
    rc = cmd_wait_exit(a, b);
  } else {
    rc = usage();
  }
  std::fflush(stdout);
  ::LocalFree(argv);
  return rc;
}
