#pragma once
// The Windows rules for turning a start request's `path` and `arg` into the
// program to run and its command line. Pure: the file-exists check and the
// search directories are injected, so the rules build and run natively too.
// All texts are UTF-8; the caller converts to UTF-16 for the system.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/hub/result.hpp"

namespace qarn::win {

// What the program lookup needs to know about the machine.
struct LookupEnv {
  // True when GetFileAttributesW succeeds for the name (directories count).
  std::function<bool(const std::string&)> exists;
  std::string module_dir;   // the directory of the service's own executable
  std::string system_dir;   // GetSystemDirectoryW
  std::string windows_dir;  // GetWindowsDirectoryW
  std::string path_var;     // the PATH value; empty when unset
};

// Finds the program that `path` names.
//   "C:\tools\app"      -> "C:\tools\app.exe" when that exists, else unchanged;
//   "C:\tools\app.EXE"  -> unchanged, without looking;
//   "app"               -> the first of <module_dir>\app.exe, <system_dir>\app.exe,
//                          <windows_dir>\app.exe, <each PATH entry>\app.exe that exists;
//   "app.bat"           -> searched the same way, without ".exe" appended.
// The current directory is never searched.
Result<std::string> resolve_program(std::string_view path, const LookupEnv& env);

// The non-empty entries of a PATH value, split at semicolons outside double
// quotes, the quotes dropped: `C:\a;;"D:\b;c";E:\` -> `C:\a`, `D:\b;c`, `E:\`.
std::vector<std::string> split_path_var(std::string_view path_var);

// True when the full path names a batch script: "C:\x\run.Bat" -> true.
bool is_batch_script(std::string_view full_path);

// The command line of an ordinary program: `path` quoted verbatim, then `arg`
// quoted so that CommandLineToArgvW and the C runtime recover it as one
// argument.
Result<std::string> build_command_line(std::string_view path, std::string_view arg);

// The command line that runs a batch script through cmd.exe with `arg` as its
// one argument, escaped so that the interpreter expands nothing in it.
Result<std::string> build_batch_command_line(std::string_view script_full_path,
                                             std::string_view arg);

}  // namespace qarn::win
