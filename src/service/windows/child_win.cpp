// Child launch on Windows: program lookup and command line by the rules in
// command_line.hpp, standard error through a fresh named pipe, and the
// process created with handle inheritance on.

#include <windows.h>
#include <ntsecapi.h>  // RtlGenRandom

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "service/hub/child.hpp"
#include "service/hub/fatal.hpp"
#include "service/hub/system_error.hpp"
#include "service/windows/command_line.hpp"
#include "service/windows/inheritance.hpp"
#include "service/windows/unique_handle.hpp"
#include "service/windows/utf16.hpp"

namespace qarn {
namespace {

constexpr DWORD kPipeBufferSize = 65536;
constexpr int kPipeNameAttempts = 8;
constexpr SIZE_T kThreadStackReservation = 2 * 1024 * 1024;

Unexpected<Error> fail_with_system_error(DWORD code) { return fail(system_error_text(code)); }

class WinChild final : public ChildProcess {
 public:
  WinChild(unique_handle process, unique_handle thread) : process_(std::move(process)), thread_(std::move(thread)) {}

  // Only the handles close: the process keeps running.
  ~WinChild() override = default;

  void terminate_and_wait() noexcept override {
    // Fails with access denied for a child that has already ended; the wait
    // below then returns at once, so the failure needs no handling.
    (void)::TerminateProcess(process_.get(), 1);
    (void)::WaitForSingleObject(process_.get(), INFINITE);
    DWORD exit_code = 0;
    (void)::GetExitCodeProcess(process_.get(), &exit_code);  // not recorded anywhere
  }

 private:
  unique_handle process_;
  unique_handle thread_;
};

// Reads the service's end of the pipe, opened for overlapped I/O.
class PipeStderrReader final : public StderrReader {
 public:
  PipeStderrReader(unique_handle pipe, unique_handle event) : pipe_(std::move(pipe)), event_(std::move(event)) {}

  // Runs on the pump thread, the only user of the pipe's read end. An
  // overlapped read waited for on an event: when data is already waiting it
  // completes at once without a wait, where a ReadFileEx completion always
  // needs a trip through SleepEx (under Wine that halves the throughput).
  std::ptrdiff_t read(char* buffer, std::size_t size) override {
    const DWORD request = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    for (;;) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = event_.get();
      if (!::ReadFile(pipe_.get(), buffer, request, nullptr, &overlapped)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_IO_PENDING) return end_or_failure(error);
      }
      DWORD bytes = 0;
      // Waits without a time limit until the read has completed.
      if (!::GetOverlappedResult(pipe_.get(), &overlapped, &bytes, TRUE)) return end_or_failure(::GetLastError());
      // A zero-byte write by the child completes a read with nothing in it;
      // the real end always comes as ERROR_BROKEN_PIPE, so read again.
      if (bytes == 0 && request > 0) continue;
      return static_cast<std::ptrdiff_t>(bytes);
    }
  }

 private:
  // Every write end closed is the end of input, not a failure.
  static std::ptrdiff_t end_or_failure(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ? 0 : -1;
  }

  unique_handle pipe_;
  unique_handle event_;  // manual-reset; ReadFile resets it when a read starts
};

// Calls `get(buffer, capacity)`, a Win32 function that returns the length it
// wrote (without NUL) or, when the buffer is too small, the capacity it needs;
// 0 on failure. Returns nullopt on failure, with GetLastError intact.
template <class Get>
std::optional<std::wstring> get_system_string(Get get) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = get(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(n);
  }
}

std::string utf8_or_empty(const std::optional<std::wstring>& text) {
  if (!text) return {};
  std::optional<std::string> utf8 = win::to_utf8(*text);
  return utf8 ? std::move(*utf8) : std::string();
}

std::optional<std::wstring> module_file_name() {
  // GetModuleFileNameW does not report the size it needs: it truncates and
  // returns the buffer's size, so grow until the name fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::wstring> system_directory() {
  return get_system_string([](wchar_t* b, DWORD n) { return ::GetSystemDirectoryW(b, n); });
}

std::optional<std::wstring> windows_directory() {
  return get_system_string([](wchar_t* b, DWORD n) { return ::GetWindowsDirectoryW(b, n); });
}

win::LookupEnv make_lookup_env() {
  win::LookupEnv env;
  env.exists = [](const std::string& name) {
    std::optional<std::wstring> wide = win::to_utf16(name);
    return wide && wide->find(L'\0') == std::wstring::npos &&
           ::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
  };
  if (std::optional<std::wstring> module = module_file_name()) {
    // Everything before the last component; the name itself is dropped.
    const std::size_t cut = module->find_last_of(L"\\/");
    env.module_dir = utf8_or_empty(module->substr(0, cut == std::wstring::npos ? 0 : cut));
  }
  env.system_dir = utf8_or_empty(system_directory());
  env.windows_dir = utf8_or_empty(windows_directory());
  // An unset PATH fails with ERROR_ENVVAR_NOT_FOUND and counts as empty.
  env.path_var = utf8_or_empty(
      get_system_string([](wchar_t* b, DWORD n) { return ::GetEnvironmentVariableW(L"PATH", b, n); }));
  return env;
}

// The service's own standard handle, duplicated inheritable for the child;
// an empty handle when the service has none (always, under the manager).
Result<unique_handle, DWORD> inheritable_copy_of_std_handle(DWORD which) {
  const HANDLE own = ::GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return unique_handle();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return unexpected(::GetLastError());
  }
  return unique_handle(copy);
}

std::wstring random_pipe_name() {
  unsigned char bits[16];
  // The name must not be guessable: a local process that knew it could open
  // the pipe's one instance before the child's end does and write the child's
  // log lines.
  if (!::RtlGenRandom(bits, sizeof bits)) fatal_error("random number generator failed");
  std::wstring name = L"\\\\.\\pipe\\qarn-stderr-" + std::to_wstring(::GetCurrentProcessId()) + L"-";
  constexpr wchar_t kHex[] = L"0123456789abcdef";
  for (unsigned char b : bits) {
    name += kHex[b >> 4];
    name += kHex[b & 0xF];
  }
  return name;
}

struct StderrPipe {
  unique_handle read_end;   // the service's: overlapped, not inheritable
  unique_handle write_end;  // the child's: inheritable
};

// A one-instance byte pipe with a fresh random name; retried with a new name
// when the name is taken (ERROR_ACCESS_DENIED on Windows and ERROR_PIPE_BUSY
// on Wine for an existing pipe, ERROR_PIPE_BUSY for a client that got in
// first).
Result<StderrPipe, DWORD> create_stderr_pipe() {
  DWORD error = ERROR_PIPE_BUSY;
  for (int attempt = 0; attempt < kPipeNameAttempts; ++attempt) {
    const std::wstring name = random_pipe_name();
    StderrPipe pipe;
    // No security attributes: the read end is not inheritable.
    pipe.read_end = unique_handle(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBufferSize,
        kPipeBufferSize, 0, nullptr));
    if (!pipe.read_end) {
      error = ::GetLastError();
      if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) continue;
      return unexpected(error);
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    pipe.write_end = unique_handle(
        ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!pipe.write_end) {
      error = ::GetLastError();
      if (error == ERROR_PIPE_BUSY) continue;
      return unexpected(error);
    }
    return pipe;
  }
  return unexpected(error);
}

}  // namespace

Result<LaunchedChild> launch_child(std::string_view path, std::string_view arg) {
  // 1. The program: a location is used as given (".exe" added when that
  // exists); a bare name is searched for.
  Result<std::string> program = win::resolve_program(path, make_lookup_env());
  if (!program) return unexpected(std::move(program).error());
  std::optional<std::wstring> program_w = win::to_utf16(*program);
  if (!program_w) return fail("program path is not valid UTF-8");

  // 2. Batch scripts run through cmd.exe, and are recognised by their full path.
  std::optional<std::wstring> full_w =
      get_system_string([&](wchar_t* b, DWORD n) { return ::GetFullPathNameW(program_w->c_str(), n, b, nullptr); });
  if (!full_w) return fail_with_system_error(::GetLastError());
  std::optional<std::string> full = win::to_utf8(*full_w);
  if (!full) return fail("program path is not valid UTF-16");
  const bool batch = win::is_batch_script(*full);

  // 3. The command line: the client's path quoted verbatim for a program, the
  // script's full path for cmd.exe.
  Result<std::string> command_line =
      batch ? win::build_batch_command_line(*full, arg) : win::build_command_line(path, arg);
  if (!command_line) return unexpected(std::move(command_line).error());
  std::optional<std::wstring> command_line_w = win::to_utf16(*command_line);
  if (!command_line_w) return fail("argument is not valid UTF-8");

  std::wstring application = *program_w;
  if (batch) {
    std::optional<std::wstring> system_dir = system_directory();
    if (!system_dir) return fail_with_system_error(::GetLastError());
    application = *system_dir + L"\\cmd.exe";
  }

  // 4 to 6 run under the exclusive lock: everything inheritable that exists
  // while CreateProcessW runs goes to this child, so no socket may be caught
  // between accept and the clearing of its inherit flag, and the child's
  // handles made here must be closed before any other launch can begin.
  // The pump's wait event, made first so that its failure launches nothing.
  // Not inheritable (no security attributes), so outside the lock.
  unique_handle read_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!read_event) return fail_with_system_error(::GetLastError());
  unique_handle read_end;
  unique_handle process;
  unique_handle thread;
  DWORD create_error = ERROR_SUCCESS;
  {
    std::unique_lock inheritance(handle_inheritance_lock());

    // 4. The child's standard handles: input and output are the service's
    // own (none under the manager), error the new pipe.
    Result<unique_handle, DWORD> child_input = inheritable_copy_of_std_handle(STD_INPUT_HANDLE);
    if (!child_input) return fail_with_system_error(child_input.error());
    Result<unique_handle, DWORD> child_output = inheritable_copy_of_std_handle(STD_OUTPUT_HANDLE);
    if (!child_output) return fail_with_system_error(child_output.error());
    Result<StderrPipe, DWORD> pipe = create_stderr_pipe();
    if (!pipe) return fail_with_system_error(pipe.error());
    read_end = std::move(pipe->read_end);
    unique_handle child_error = std::move(pipe->write_end);

    // 5. No job object, no creation flags beyond the Unicode environment, the
    // service's environment and current directory.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_input->get();
    startup.hStdOutput = child_output->get();
    startup.hStdError = child_error.get();
    // CreateProcessW may write into the command line, so it gets its own
    // mutable, NUL-terminated buffer.
    std::wstring mutable_command_line = std::move(*command_line_w);
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(application.c_str(), mutable_command_line.data(), nullptr, nullptr, TRUE,
                         CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &info)) {
      process.reset(info.hProcess);
      thread.reset(info.hThread);
    } else {
      create_error = ::GetLastError();
    }

    // 6. The service's copies of the child's handles close here, whatever the
    // outcome: a write end left open in the service would keep the pipe from
    // ever reporting its end.
  }
  if (create_error != ERROR_SUCCESS) return fail_with_system_error(create_error);  // read_end closes

  // 7. The record: process and thread handles, and the pipe's read end.
  LaunchedChild child;
  child.process = std::make_unique<WinChild>(std::move(process), std::move(thread));
  child.stderr_reader = std::make_unique<PipeStderrReader>(std::move(read_end), std::move(read_event));
  return child;
}

void spawn_detached_thread(std::function<void()> body) {
  auto task = std::make_unique<std::function<void()>>(std::move(body));
  const HANDLE thread = ::CreateThread(
      nullptr, kThreadStackReservation,
      // noexcept: an exception cannot cross the system's frames; it ends the
      // process through the fault policy instead.
      [](void* p) noexcept -> DWORD {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
        (*fn)();
        return 0;
      },
      task.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) fatal_error("failed to spawn thread");
  (void)task.release();  // the thread owns it now
  // Detached: nothing ever joins the thread.
  ::CloseHandle(thread);
}

}  // namespace qarn
