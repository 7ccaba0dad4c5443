#include <windows.h>

#include <exception>
#include <new>

#include "service/hub/fatal.hpp"

namespace qarn {
namespace {

// __fastfail(code) as MSVC's intrinsic emits it; mingw-w64's headers lack the
// intrinsic. The kernel ends the process with STATUS_STACK_BUFFER_OVERRUN
// and the code as its parameter, without running any handler in it.
[[noreturn]] void fast_fail(unsigned int code) noexcept {
  __asm__ __volatile__("int $0x29" : : "c"(code) : "memory");
  // Not reached. Should a system ever return from the interrupt, the process
  // still ends without unwinding.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(STATUS_STACK_BUFFER_OVERRUN));
  for (;;) ::Sleep(INFINITE);
}

}  // namespace

void fatal_error(std::string_view what) noexcept {
  // WriteFile only: the fault may have left the heap or the C runtime's
  // streams unusable. Under the service control manager there is no standard
  // error and the writes fail quietly.
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    (void)::WriteFile(err, what.data(), static_cast<DWORD>(what.size()), &written, nullptr);
    (void)::WriteFile(err, "\n", 1, &written, nullptr);
  }
  // Ends the process at once: no unwinding, no exit handlers, no status report.
  fast_fail(FAST_FAIL_FATAL_APP_EXIT);
}

void install_fault_policy() noexcept {
  std::set_new_handler([] { fatal_error("memory allocation failed"); });
  std::set_terminate([] { fatal_error("fatal runtime error: terminate called"); });
}

}  // namespace qarn
