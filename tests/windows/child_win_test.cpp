// Real launches of qarn_child.exe (and of the echo_arg scripts), which sit
// next to this test program.

#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../programs/hex.hpp"
#include "service/hub/child.hpp"
#include "service/hub/system_error.hpp"
#include "service/windows/command_line.hpp"
#include "service/windows/unique_handle.hpp"
#include "service/windows/utf16.hpp"

namespace qarn {
namespace {

using namespace std::string_literals;

std::string test_dir() {
  wchar_t buffer[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  std::wstring path(buffer, n);
  return *win::to_utf8(path.substr(0, path.find_last_of(L'\\')));
}

std::string child_path() { return test_dir() + "\\" + QARN_CHILD_EXE; }

using qarn_test::to_hex;

// Everything the child writes to its standard error, up to the end of input.
std::string read_all(StderrReader& reader) {
  std::string out;
  char buffer[8192];
  for (;;) {
    const std::ptrdiff_t n = reader.read(buffer, sizeof buffer);
    EXPECT_GE(n, 0) << "read failed";
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    lines.emplace_back(text.substr(0, lf));
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
  }
  return lines;
}

LaunchedChild launch_ok(std::string_view path, std::string_view arg) {
  Result<LaunchedChild> launched = launch_child(path, arg);
  if (!launched) {
    ADD_FAILURE() << "launch failed: " << launched.error().text;
    return {};
  }
  EXPECT_TRUE(launched->process);
  EXPECT_TRUE(launched->stderr_reader);
  return std::move(launched).value();
}

// Reads the child's "pid:<n>" line (its first output) and opens the process,
// so a test can watch it without the record's handles.
unique_handle open_child_by_pid_line(StderrReader& reader) {
  std::string text;
  char c;
  while (text.find('\n') == std::string::npos && reader.read(&c, 1) == 1) text += c;
  if (text.rfind("pid:", 0) != 0) {
    ADD_FAILURE() << "no pid line: " << text;
    return unique_handle();
  }
  const DWORD pid = std::stoul(text.substr(4));
  unique_handle process(
      ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  EXPECT_TRUE(process) << "OpenProcess " << ::GetLastError();
  return process;
}

DWORD exit_code_of(HANDLE process) {
  DWORD code = 0;
  EXPECT_TRUE(::GetExitCodeProcess(process, &code));
  return code;
}

// Each argument must reach the child as exactly one argument, byte for byte,
// both as CommandLineToArgvW splits the built command line here and as the
// child itself recovers it. The child runs its argument as a script, so every
// case starts with "args"; what follows may be a bad command, which the
// child reports only after printing its arguments.
TEST(LaunchChild, ArgumentReachesChildAsOneArgument) {
  struct Case {
    const char* name;
    std::string arg;
  };
  const Case kCases[] = {
      {"bare", "args"},
      {"spaces", "args;a b  c"},
      {"leading and trailing space", "args; x "},
      {"tab", "args;a\tb"},
      {"quotes", "args;say \"hi\" \""},
      {"trailing backslash, bare", "args;C:\\dir\\"},
      {"trailing backslashes, quoted", "args;C:\\my dir\\\\"},
      {"backslash-quote runs", "args;a\\\"b\\\\\"c \\\\\\\"d"},
      {"backslashes not before a quote", "args;a\\\\b\\c d"},
      {"non-ASCII", "args;h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9D\x84\x9E"},
  };
  const std::string path = child_path();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LaunchedChild child = launch_ok(path, c.arg);
    if (!child.stderr_reader) continue;
    const std::vector<std::string> lines = split_lines(read_all(*child.stderr_reader));
    ASSERT_GE(lines.size(), 2u);
    // The command line starts with the client's path in quotes.
    EXPECT_EQ(lines[0].rfind("cmdline:" + to_hex("\"" + path + "\" "), 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "arg:" + to_hex(c.arg));
    if (lines.size() > 2) {
      EXPECT_EQ(lines[2].rfind("arg:", 0), std::string::npos) << "split into more arguments";
    }
  }
}

TEST(LaunchChild, CommandLineSplitsBackIntoTheSameArgument) {
  const std::string kArgs[] = {
      "", " ", "a b", "\t", "\"", "\\", "a\\", "a b\\\\", "\\\"", "\"\"", "a\\\\\\\"b c", "\xC3\xA9 \xF0\x9D\x84\x9E",
  };
  for (const std::string& arg : kArgs) {
    SCOPED_TRACE(arg);
    Result<std::string> line = win::build_command_line("C:\\dir\\prog", arg);
    ASSERT_TRUE(line);
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(win::to_utf16(*line)->c_str(), &count);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(*win::to_utf8(argv[0]), "C:\\dir\\prog");
    EXPECT_EQ(*win::to_utf8(argv[1]), arg);
    ::LocalFree(argv);
  }
}

TEST(LaunchChild, EmptyArgumentRunsTheChild) {
  LaunchedChild child = launch_ok(child_path(), "");
  ASSERT_TRUE(child.stderr_reader);
  EXPECT_EQ(read_all(*child.stderr_reader), "");
}

TEST(LaunchChild, PipeCarriesStandardErrorOnly) {
  LaunchedChild child = launch_ok(child_path(), "outtext:to stdout;errtext:a;err:0d0a62ff0a;outtext:more;errtext:c");
  ASSERT_TRUE(child.stderr_reader);
  EXPECT_EQ(read_all(*child.stderr_reader), "a\r\nb\xFF\nc");
}

// The pipe ends only when every holder of its write end has closed it: here
// a grandchild that inherited it and writes after the child has gone.
TEST(LaunchChild, InheritedStandardErrorKeepsThePipeOpen) {
  LaunchedChild child = launch_ok(child_path(), "spawn:sleep:300,errtext:late,exit:0;errtext:early|");
  ASSERT_TRUE(child.stderr_reader);
  const std::string text = read_all(*child.stderr_reader);
  EXPECT_NE(text.find("early|"), std::string::npos) << text;
  EXPECT_NE(text.find("late"), std::string::npos) << text;
}

TEST(LaunchChild, LaunchErrorTexts) {
  struct Case {
    const char* name;
    std::string path;
    std::string arg;
    std::string want;
  };
  const std::string dir = test_dir();
  const Case kCases[] = {
      {"empty path", "", "x", "program path has no file name"},
      {"path ends with a backslash", dir + "\\", "x", "program path has no file name"},
      {"bare name found nowhere", "qarn-no-such-program-4711", "x", "program not found"},
      {"missing file in a directory", dir + "\\no-such-child.exe", "x", system_error_text(ERROR_FILE_NOT_FOUND)},
      {"missing file without .exe", dir + "\\no-such-child", "x", system_error_text(ERROR_FILE_NOT_FOUND)},
      {"NUL in the argument", child_path(), "a\0b"s, "nul byte found in provided data"},
      {"line feed for a batch script", dir + "\\echo_arg.bat", "a\nb", "batch file arguments are invalid"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<LaunchedChild> launched = launch_child(c.path, c.arg);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().text, c.want);
  }
  // The system's own words for the code, not the fallback text.
  const std::string not_found = system_error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(not_found.rfind("OS Error", 0), std::string::npos) << not_found;
  EXPECT_TRUE(not_found.ends_with(" (os error 2)")) << not_found;
}

// Wine's cmd expands variables once more inside a batch parameter after
// substituting it (Windows does not), so under Wine a "%PATH%" that reached a
// script literally is still expanded by the script's own echo.
bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// cmd.exe runs the scripts; what the script echoes is its %1 as cmd saw it.
TEST(LaunchChild, BatchScriptsRunThroughTheInterpreter) {
  struct Case {
    const char* name;
    const char* script;
    std::string arg;
    std::string want;  // the echoed line, before its trailing space
    bool holds_under_wine;
  };
  const Case kCases[] = {
      {"bat, bare argument", "echo_arg.bat", "plain", "[plain]", true},
      {"cmd, quoted argument", "echo_arg.cmd", "a b", "[\"a b\"]", true},
      {"upper-case extension", "ECHO_ARG.CMD", "x", "[x]", true},
      {"quotes doubled", "echo_arg.bat", "say \"hi\"", "[\"say \"\"hi\"\"\"]", true},
      {"empty argument", "echo_arg.bat", "", "[\"\"]", true},
      {"percent signs arrive literally", "echo_arg.bat", "50% of %PATH% %%", "[\"50% of %PATH% %%\"]", false},
  };
  const bool wine = running_under_wine();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (wine && !c.holds_under_wine) continue;  // see running_under_wine
    LaunchedChild child = launch_ok(test_dir() + "\\" + c.script, c.arg);
    if (!child.stderr_reader) continue;
    std::string text = read_all(*child.stderr_reader);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    EXPECT_EQ(text, c.want);
  }
}

// The same property where Wine can show it: a variable that only the
// interpreter's command line could expand (the script clears it before its
// echo) must not be expanded there.
TEST(LaunchChild, InterpreterExpandsNoVariableInTheArgument) {
  const std::string script = test_dir() + "\\percent_probe.bat";
  const std::wstring script_w = *win::to_utf16(script);
  {
    unique_handle file(::CreateFileW(script_w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file);
    const std::string_view body = "@echo off\r\nset QARN_PERCENT_PROBE=\r\necho [%1] 1>&2\r\n";
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(file.get(), body.data(), static_cast<DWORD>(body.size()), &written, nullptr));
  }
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QARN_PERCENT_PROBE", L"expanded"));
  LaunchedChild child = launch_ok(script, "%QARN_PERCENT_PROBE%");
  ::SetEnvironmentVariableW(L"QARN_PERCENT_PROBE", nullptr);
  if (child.stderr_reader) {
    const std::string text = read_all(*child.stderr_reader);
    EXPECT_EQ(text.find("expanded"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("[", 0), 0u) << text;
  }
  ::DeleteFileW(script_w.c_str());
}

TEST(ChildProcess, TerminateAndWaitEndsTheChildWithCodeOne) {
  LaunchedChild child = launch_ok(child_path(), "pid;sleep:60000");
  ASSERT_TRUE(child.stderr_reader);
  unique_handle watcher = open_child_by_pid_line(*child.stderr_reader);
  ASSERT_TRUE(watcher);
  child.process->terminate_and_wait();
  EXPECT_EQ(::WaitForSingleObject(watcher.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(exit_code_of(watcher.get()), 1u);
  EXPECT_EQ(read_all(*child.stderr_reader), "");
  // A second call finds the child gone; that is not a failure.
  child.process->terminate_and_wait();
}

TEST(ChildProcess, ReleasingTheRecordLeavesTheChildRunning) {
  LaunchedChild child = launch_ok(child_path(), "pid;sleep:60000");
  ASSERT_TRUE(child.stderr_reader);
  unique_handle watcher = open_child_by_pid_line(*child.stderr_reader);
  ASSERT_TRUE(watcher);
  child.process.reset();
  child.stderr_reader.reset();
  EXPECT_EQ(::WaitForSingleObject(watcher.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ::TerminateProcess(watcher.get(), 0);
  ::WaitForSingleObject(watcher.get(), INFINITE);
}

// Child A fills its pipe and blocks in a write. Once the service closes A's
// read end, A's writes fail and A finishes, unless a later child B inherited
// that read end: then A would block as long as B lives. (The wait below only
// guards against a hang; it is not a timing check.)
TEST(ChildProcess, LaterChildInheritsNoHandleOfAnEarlierLaunch) {
  LaunchedChild a = launch_ok(child_path(), "pid;lines:400:1024");
  ASSERT_TRUE(a.stderr_reader);
  unique_handle a_watcher = open_child_by_pid_line(*a.stderr_reader);
  ASSERT_TRUE(a_watcher);

  LaunchedChild b = launch_ok(child_path(), "pid;sleep:60000");
  ASSERT_TRUE(b.stderr_reader);
  unique_handle b_watcher = open_child_by_pid_line(*b.stderr_reader);
  ASSERT_TRUE(b_watcher);

  a.stderr_reader.reset();
  EXPECT_EQ(::WaitForSingleObject(a_watcher.get(), 30000), WAIT_OBJECT_0) << "A still blocked: B holds its pipe";
  EXPECT_EQ(exit_code_of(a_watcher.get()), 0u);
  EXPECT_EQ(::WaitForSingleObject(b_watcher.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  b.process->terminate_and_wait();
  a.process->terminate_and_wait();
}

TEST(SpawnDetachedThread, RunsTheBody) {
  unique_handle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(done);
  std::atomic<DWORD> thread_id{0};
  spawn_detached_thread([&] {
    thread_id = ::GetCurrentThreadId();
    ::SetEvent(done.get());
  });
  ASSERT_EQ(::WaitForSingleObject(done.get(), INFINITE), WAIT_OBJECT_0);
  EXPECT_NE(thread_id.load(), ::GetCurrentThreadId());
}

}  // namespace
}  // namespace qarn
