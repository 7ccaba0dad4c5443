// A child program for the tests. The service passes a child exactly one
// argument, so what this program does is a little script in that argument:
// commands separated by ';', run in order.
//
//   err:<hex>   out:<hex>            write these bytes to stderr / stdout (one write)
//   errtext:<text>  outtext:<text>   write the text (no escapes) to stderr / stdout
//   lines:<count>:<len>              <count> lines of <len> bytes to stderr, 64 KiB per write
//   sleep:<ms>                       sleep
//   closeerr                         close standard error
//   args                             "cmdline:<hex>" (Windows), then "arg:<hex>" per argument
//   spawn:<script>                   start this program with <script> (',' -> ';'), no wait
//   pid                              "pid:<decimal>"
//   exit:<code>                      exit now with that code
//
// An unknown command writes "qarn_child: bad command <cmd>" and exits 2.
// Builds for Windows (mingw) and Linux; no dependencies beyond the system.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hex.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <spawn.h>
#include <time.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

enum class Stream { kOut, kErr };

#ifdef _WIN32

void write_all(Stream stream, std::string_view bytes) {
  // A null or closed handle (a service's child has no stdout) makes the write
  // fail, which is ignored like every other write failure.
  const HANDLE h = ::GetStdHandle(stream == Stream::kErr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  DWORD written = 0;
  (void)::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::string to_utf8(const wchar_t* s) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the NUL
  return out;
}

std::wstring to_utf16(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The arguments as CommandLineToArgvW recovers them, argv[0] included.
std::vector<std::string> arguments() {
  std::vector<std::string> out;
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (argv == nullptr) return out;
  for (int i = 0; i < count; ++i) out.push_back(to_utf8(argv[i]));
  ::LocalFree(argv);
  return out;
}

// Quotes one argument so that CommandLineToArgvW gives it back unchanged.
std::wstring quote_argument(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    out += c;
    backslashes = 0;
  }
  out.append(2 * backslashes, L'\\');
  out += L'"';
  return out;
}

void spawn_self(const std::string& script) {
  wchar_t self[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, 32768);
  if (n == 0 || n >= 32768) return;
  std::wstring command_line = quote_argument(self) + L" " + quote_argument(to_utf16(script));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  // The standard handles this program got are inheritable, so the grandchild
  // shares its standard error pipe.
  if (::CreateProcessW(self, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
  }
}

void close_stderr() {
  ::CloseHandle(::GetStdHandle(STD_ERROR_HANDLE));
  ::SetStdHandle(STD_ERROR_HANDLE, nullptr);
}

void sleep_ms(unsigned long ms) { ::Sleep(ms); }

unsigned long process_id() { return ::GetCurrentProcessId(); }

[[noreturn]] void exit_now(unsigned long code) { ::ExitProcess(static_cast<UINT>(code)); }

#else

void write_all(Stream stream, std::string_view bytes) {
  const int fd = stream == Stream::kErr ? 2 : 1;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::vector<std::string> g_argv;

std::vector<std::string> arguments() { return g_argv; }

void spawn_self(const std::string& script) {
  std::string self = "/proc/self/exe";
  std::string arg0 = g_argv.empty() ? self : g_argv[0];
  std::string arg1 = script;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  // Standard error is inherited as descriptor 2; nothing waits for the
  // grandchild.
  (void)::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ);
}

void close_stderr() { ::close(2); }

void sleep_ms(unsigned long ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0) {
  }
}

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

[[noreturn]] void exit_now(unsigned long code) { ::_exit(static_cast<int>(code)); }

#endif

using qarn_test::to_hex;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool from_hex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]);
    const int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

bool parse_number(std::string_view text, unsigned long& out) {
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = static_cast<unsigned long>(value);
  return true;
}

// <count> lines of <len> bytes: len-1 letters 'a'..'z' from 'a' on, then a
// line feed; written in 64 KiB pieces whatever the line length.
void write_lines(unsigned long count, unsigned long len) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string chunk;
  chunk.reserve(kChunk);
  for (unsigned long line = 0; line < count; ++line) {
    for (unsigned long i = 0; i < len; ++i) {
      chunk += i + 1 == len ? '\n' : static_cast<char>('a' + i % 26);
      if (chunk.size() == kChunk) {
        write_all(Stream::kErr, chunk);
        chunk.clear();
      }
    }
  }
  if (!chunk.empty()) write_all(Stream::kErr, chunk);
}

[[noreturn]] void bad_command(std::string_view command) {
  write_all(Stream::kErr, "qarn_child: bad command " + std::string(command) + "\n");
  exit_now(2);
}

void run_command(std::string_view command) {
  const std::size_t colon = command.find(':');
  const std::string_view name = command.substr(0, colon);
  const std::string_view value = colon == std::string_view::npos ? std::string_view{} : command.substr(colon + 1);
  const bool has_value = colon != std::string_view::npos;

  if ((name == "err" || name == "out") && has_value) {
    std::string bytes;
    if (!from_hex(value, bytes)) bad_command(command);
    write_all(name == "err" ? Stream::kErr : Stream::kOut, bytes);
  } else if (name == "errtext" && has_value) {
    write_all(Stream::kErr, value);
  } else if (name == "outtext" && has_value) {
    write_all(Stream::kOut, value);
  } else if (name == "lines" && has_value) {
    const std::size_t second = value.find(':');
    unsigned long count = 0;
    unsigned long len = 0;
    if (second == std::string_view::npos || !parse_number(value.substr(0, second), count) ||
        !parse_number(value.substr(second + 1), len)) {
      bad_command(command);
    }
    write_lines(count, len);
  } else if (name == "sleep" && has_value) {
    unsigned long ms = 0;
    if (!parse_number(value, ms)) bad_command(command);
    sleep_ms(ms);
  } else if (command == "closeerr") {
    close_stderr();
  } else if (command == "args") {
    const std::vector<std::string> args = arguments();
    std::string report;
#ifdef _WIN32
    report += "cmdline:" + to_hex(to_utf8(::GetCommandLineW())) + "\n";
#endif
    for (std::size_t i = 1; i < args.size(); ++i) report += "arg:" + to_hex(args[i]) + "\n";
    write_all(Stream::kErr, report);
  } else if (name == "spawn" && has_value) {
    std::string script(value);
    for (char& c : script) {
      if (c == ',') c = ';';
    }
    spawn_self(script);
  } else if (command == "pid") {
    write_all(Stream::kErr, "pid:" + std::to_string(process_id()) + "\n");
  } else if (name == "exit" && has_value) {
    unsigned long code = 0;
    if (!parse_number(value, code)) bad_command(command);
    exit_now(code);
  } else {
    bad_command(command);
  }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  const std::vector<std::string> args = arguments();
#else
  g_argv.assign(argv, argv + argc);
  const std::vector<std::string>& args = g_argv;
#endif
  const std::string script = args.size() > 1 ? args[1] : std::string();
  std::string_view rest = script;
  while (!rest.empty()) {
    const std::size_t semicolon = rest.find(';');
    const std::string_view command = rest.substr(0, semicolon);
    rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
    // An empty command (";;" or a trailing ';') does nothing.
    if (!command.empty()) run_command(command);
  }
  return 0;
}
