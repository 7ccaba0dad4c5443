// Shared bits of the Windows reference programs: UTF-8 to UTF-16, the
// command line of a child that gets exactly one argument, a clock, and the
// spawn with standard error on a fresh pipe that the service itself does.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

inline std::wstring widen(const char* s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  return w;
}

// "path" then arg quoted so that the C runtime splits it back into one
// argument (quotes escaped, backslashes before quotes doubled).
inline std::wstring command_line(const std::wstring& path, const std::wstring& arg) {
  std::wstring cmd = L"\"" + path + L"\" ";
  bool quote = arg.empty() || arg.find_first_of(L" \t") != std::wstring::npos;
  if (quote) cmd += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      cmd.append(backslashes + 1, L'\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    cmd += c;
  }
  if (quote) {
    cmd.append(backslashes, L'\\');
    cmd += L'"';
  }
  return cmd;
}

inline double now_seconds() {
  static LARGE_INTEGER freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / static_cast<double>(freq.QuadPart);
}

struct Spawned {
  HANDLE process = nullptr;
  HANDLE thread = nullptr;
  HANDLE read_end = nullptr;
};

// CreateProcessW with null standard input and output and standard error on a
// new 64 KiB pipe, as the service launches its children. Returns the error
// code (0 on success); under Wine a spawn very rarely fails with 1359 and the
// callers retry it.
inline DWORD spawn_with_stderr_pipe(const std::wstring& path, std::wstring cmd, Spawned* out) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 65536)) return GetLastError();
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdError = w;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(path.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                           nullptr, nullptr, &si, &pi);
  DWORD err = ok ? 0 : GetLastError();
  CloseHandle(w);
  if (!ok) {
    CloseHandle(r);
    return err;
  }
  out->process = pi.hProcess;
  out->thread = pi.hThread;
  out->read_end = r;
  return 0;
}
