#include "service/windows/command_line.hpp"

#include <algorithm>
#include <cstddef>

namespace qarn::win {
namespace {

constexpr const char* kNoFileName = "program path has no file name";
constexpr const char* kNotFound = "program not found";
constexpr const char* kNulInData = "nul byte found in provided data";
constexpr const char* kNulForWinApi = "strings passed to WinAPI cannot contain NULs";
constexpr const char* kBadBatchArg = "batch file arguments are invalid";
constexpr const char* kBadScriptName = R"(Windows file names may not contain `"` or end with `\`)";

bool contains_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool is_separator(char c) { return c == '\\' || c == '/'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `suffix` is lower case: ("RUN.BAT", ".bat") -> true.
bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(),
                    s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char want, char have) { return want == ascii_lower(have); });
}

// ("C:\bin", "a.exe") -> "C:\bin\a.exe"; ("C:\", "a.exe") -> "C:\a.exe".
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!is_separator(out.back())) out.push_back('\\');
  out += name;
  return out;
}

// Characters that cmd.exe takes literally in an unquoted argument. Anything
// else (the other ASCII punctuation, controls, U+007F..U+009F) needs quotes.
bool is_batch_safe_ascii(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("#$*+-./:?@\\_").find(static_cast<char>(c)) != std::string_view::npos;
}

bool batch_arg_needs_quotes(std::string_view arg) {
  if (arg.empty() || arg.back() == '\\') return true;
  for (std::size_t i = 0; i < arg.size(); ++i) {
    const auto c = static_cast<unsigned char>(arg[i]);
    if (c < 0x80) {
      if (!is_batch_safe_ascii(c)) return true;
      continue;
    }
    // The text is valid UTF-8 (it came from a JSON string), so C2 is always a
    // lead byte; C2 80..C2 9F are U+0080..U+009F, the C1 controls. Every
    // other non-ASCII character lies above U+009F and is safe.
    if (c == 0xC2 && i + 1 < arg.size() && static_cast<unsigned char>(arg[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> split_path_var(std::string_view path_var) {
  std::vector<std::string> entries;
  std::string entry;
  bool quoted = false;
  for (char c : path_var) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      if (!entry.empty()) entries.push_back(std::move(entry));
      entry.clear();
    } else {
      entry.push_back(c);
    }
  }
  if (!entry.empty()) entries.push_back(std::move(entry));
  return entries;
}

Result<std::string> resolve_program(std::string_view path, const LookupEnv& env) {
  if (path.empty() || is_separator(path.back())) return fail(kNoFileName);

  if (path.find_first_of("\\/") != std::string_view::npos) {
    // A location: used as given, or with ".exe" when only that exists. A
    // NUL would cut the name short inside the system, so the file checked
    // would not be the file named; both candidates hold it when `path` does.
    if (contains_nul(path)) return fail(kNulForWinApi);
    if (ends_with_ascii_ci(path, ".exe")) return std::string(path);
    std::string with_exe = std::string(path) + ".exe";
    if (env.exists(with_exe)) return with_exe;
    return std::string(path);
  }

  // A bare file name, searched in a fixed list of directories.
  if (contains_nul(path)) return fail(kNulInData);
  std::string name(path);
  if (name.find('.') == std::string::npos) name += ".exe";
  std::vector<std::string> dirs = {env.module_dir, env.system_dir, env.windows_dir};
  for (std::string& entry : split_path_var(env.path_var)) dirs.push_back(std::move(entry));
  for (const std::string& dir : dirs) {
    // A directory that could not be determined is skipped: joined as ""
    // it would name the root of the current drive.
    if (dir.empty()) continue;
    std::string candidate = join(dir, name);
    if (env.exists(candidate)) return candidate;
  }
  return fail(kNotFound);
}

bool is_batch_script(std::string_view full_path) {
  return ends_with_ascii_ci(full_path, ".bat") || ends_with_ascii_ci(full_path, ".cmd");
}

// `path` goes in quotes unchanged, then a space and `arg`, quoted so that
// CommandLineToArgvW recovers it as one argument:
//   a b        -> "a b"
//   say "hi"   -> "say \"hi\""
//   a\"b       -> a\\\"b
//   C:\my dir\ -> "C:\my dir\\"
//   dir\a      -> dir\a
//   (empty)    -> ""
// Backslashes are special only before a quote, so only those runs double.
Result<std::string> build_command_line(std::string_view path, std::string_view arg) {
  // The lookup has already refused a NUL in `path`; in the command line it
  // would silently end the string that the system sees.
  if (contains_nul(path) || contains_nul(arg)) return fail(kNulInData);
  const bool enclose = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;

  std::string out;
  out.reserve(path.size() + 2 * arg.size() + 6);
  out += '"';
  out += path;
  out += "\" ";
  if (enclose) out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // 2n backslashes stand for n; the odd one escapes the quote.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += c;
    backslashes = 0;
  }
  // The closing quote would turn a trailing run into an escape: double it.
  out.append(enclose ? 2 * backslashes : backslashes, '\\');
  if (enclose) out += '"';
  return out;
}

// cmd.exe runs the whole command, held in one outer pair of quotes:
//   cmd.exe /e:ON /v:OFF /d /c ""C:\x\run.bat" <arg>"
// where <arg> is escaped for the interpreter:
//   x.txt      -> x.txt
//   a b        -> "a b"
//   say "hi"   -> "say ""hi"""
//   50%        -> "50%%cd:~,%"
//   C:\d\      -> "C:\d\\"
//   (empty)    -> ""
// A percent sign becomes "%%cd:~,%": the interpreter keeps the first percent
// sign as text and expands "%cd:~,%" (an empty slice of the current
// directory) to nothing, so no two percent signs from the client can ever
// enclose a variable name.
Result<std::string> build_batch_command_line(std::string_view script_full_path,
                                             std::string_view arg) {
  // A quote would end the script's quoted name early, and a trailing
  // backslash would escape the quote that closes it.
  if (script_full_path.find('"') != std::string_view::npos ||
      (!script_full_path.empty() && script_full_path.back() == '\\')) {
    return fail(kBadScriptName);
  }
  if (contains_nul(script_full_path)) return fail(kNulInData);
  // The interpreter ends a command at a line break; there is no escape.
  if (arg.find_first_of("\r\n") != std::string_view::npos) return fail(kBadBatchArg);
  if (contains_nul(arg)) return fail(kNulInData);
  const bool enclose = batch_arg_needs_quotes(arg);

  std::string out = "cmd.exe /e:ON /v:OFF /d /c \"\"";
  out.reserve(out.size() + script_full_path.size() + 8 * arg.size() + 6);
  out += script_full_path;
  out += "\" ";
  if (enclose) out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes, '\\');
      out += "\"\"";
    } else {
      out.append(backslashes, '\\');
      if (c == '%') out += "%%cd:~,";
      out += c;
    }
    backslashes = 0;
  }
  out.append(enclose ? 2 * backslashes : backslashes, '\\');
  if (enclose) out += '"';
  out += '"';
  return out;
}

}  // namespace qarn::win
