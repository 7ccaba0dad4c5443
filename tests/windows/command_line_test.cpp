/*
 * Tests the Windows command-line builders, batch-script detection, PATH splitting and program
 * lookup declared in command_line.hpp. Each result goes through outcome(), which folds a value or
 * an error into one string, so success and failure cases share one table per test. Program lookup
 * runs against a fake LookupEnv whose exists callback records every name it is asked about, which
 * lets the tests check the order of the search as well as its result. On Windows, one test also
 * feeds built lines back through the system's own splitter.
 */
#include "service/windows/command_line.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace qarn::win {
namespace {

using namespace std::string_literals;  // "a\0b"s keeps the NUL

// The exact error texts the functions under test return; they are compared verbatim, so any change
// of wording in the library must be mirrored here.
const std::string kNoFileName = "program path has no file name";
const std::string kNotFound = "program not found";
const std::string kNulInData = "nul byte found in provided data";
const std::string kNulForWinApi = "strings passed to WinAPI cannot contain NULs";
const std::string kBadBatchArg = "batch file arguments are invalid";
const std::string kBadScriptName = R"(Windows file names may not contain `"` or end with `\`)";

// The value, or the error text prefixed with "error: ", so that one string
// compares both outcomes.
std::string outcome(const Result<std::string>& r) {
  // A Result that tests true holds a value; otherwise its error text gets the same "error: "
  // prefix that error() adds to the expected side.
  return r ? r.value() : "error: " + r.error().text;
}
std::string error(const std::string& text) { return "error: " + text; }

// --- Ordinary programs --------------------------------------------------------

struct ArgCase {
  const char* name;
  std::string arg;
  std::string want;  // the text after `"C:\p.exe" `, or error(...)
};

// Backslashes are doubled only where a quote follows them, including the closing quote added for
// enclosing; each quote gains one escaping backslash. For example, `a\"b` has one backslash before
// the quote, which becomes two plus one escape, giving `a\\\"b`. An argument is enclosed only when
// it is empty or holds a space or tab, so `C:\dir\` stays bare with its single trailing backslash.
TEST(BuildCommandLine, QuotesTheArgumentAsOne) {
  const ArgCase kCases[] = {
      {"empty", "", R"("")"},
      {"plain", "abc", "abc"},
      {"space", "a b", R"("a b")"},
      {"tab", "a\tb", "\"a\tb\""},
      {"only spaces", "  ", R"("  ")"},
      {"quotes, enclosed", R"(say "hi")", R"("say \"hi\"")"},
      {"quote, bare", R"(a"b)", R"(a\"b)"},
      {"one backslash before quote", R"(a\"b)", R"(a\\\"b)"},
      {"two backslashes before quote", R"(a\\"b)", R"(a\\\\\"b)"},
      {"backslashes elsewhere stay", R"(C:\a\\b c)", R"("C:\a\\b c")"},
      {"trailing backslash, enclosed", R"(C:\my dir\)", R"("C:\my dir\\")"},
      {"two trailing backslashes, enclosed", R"(a b\\)", R"("a b\\\\")"},
      {"trailing backslash, bare", R"(C:\dir\)", R"(C:\dir\)"},
      {"trailing quote after backslash", R"(x \")", R"("x \\\"")"},
      {"non-ascii", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5", "\"\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\""},
      {"percent is plain here", "50%", "50%"},
      {"line feed is not a separator", "a\nb", "a\nb"},
      {"nul", "a\0b"s, error(kNulInData)},
  };
  for (const ArgCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // rfind(..., 0) == 0 is a prefix test: error cases are compared as they stand, and all others
    // get the quoted program and a space in front.
    const std::string want = c.want.rfind("error: ", 0) == 0 ? c.want : R"("C:\p.exe" )" + c.want;
    EXPECT_EQ(outcome(build_command_line(R"(C:\p.exe)", c.arg)), want);
  }
}

// The program text is wrapped in quotes with no escaping, so the trailing backslash of `tool\`
// sits directly before the closing quote.
TEST(BuildCommandLine, PathGoesInVerbatim) {
  // The client's text, not the resolved program, and no escaping.
  EXPECT_EQ(outcome(build_command_line(R"(C:\my dir\app)", "x")), R"("C:\my dir\app" x)");
  EXPECT_EQ(outcome(build_command_line(R"(tool\)", "x")), R"("tool\" x)");
  // A NUL in the program path gives the same error as a NUL in the argument.
  EXPECT_EQ(outcome(build_command_line("a\0b"s, "x")), error(kNulInData));
}

#ifdef _WIN32
// The system's own command-line splitting must give back exactly the client's
// text as the one argument.
std::wstring widen(const std::string& s) {
  // A UTF-8 string never needs more UTF-16 units than it has bytes, so s.size() is enough room;
  // the buffer is then cut to the n units written, which is 0 when MultiByteToWideChar fails.
  std::wstring w(s.size(), L'\0');
  const int n =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                          w.data(), static_cast<int>(w.size()));
  w.resize(static_cast<std::size_t>(n));
  return w;
}

// CommandLineToArgvW is fetched from shell32.dll at run time. Each built line must split into
// exactly two entries: the program path and the argument unchanged.
TEST(BuildCommandLine, RoundTripsThroughCommandLineToArgvW) {
  using Split = LPWSTR*(WINAPI*)(LPCWSTR, int*);
  HMODULE shell32 = LoadLibraryW(L"shell32.dll");
  ASSERT_NE(shell32, nullptr);
  const auto split = reinterpret_cast<Split>(
      reinterpret_cast<void*>(GetProcAddress(shell32, "CommandLineToArgvW")));
  ASSERT_NE(split, nullptr);
  // Besides the cases from the table above, this adds a lone quote, a lone backslash, a single
  // space and a pair of quotes.
  const std::string kArgs[] = {
      "",
      "abc",
      "a b",
      "a\tb",
      "say \"hi\"",
      "a\"b",
      "a\\\"b",
      "a\\\\\"b",
      "C:\\my dir\\",
      "a b\\\\",
      "C:\\dir\\",
      "x \\\"",
      "\"",
      "\\",
      " ",
      "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5",
      "\"\"",
      "a\\\\b c",
  };
  for (const std::string& arg : kArgs) {
    SCOPED_TRACE(arg);
    // The program path holds a space, so argv[0] also checks that the quoted program splits back
    // whole.
    const Result<std::string> line = build_command_line("C:\\my dir\\p.exe", arg);
    ASSERT_TRUE(line);
    int argc = 0;
    LPWSTR* argv = split(widen(line.value()).c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, 2);
    EXPECT_EQ(std::wstring(argv[0]), L"C:\\my dir\\p.exe");
    EXPECT_EQ(std::wstring(argv[1]), widen(arg));
    // CommandLineToArgvW returns one block that is released with LocalFree.
    LocalFree(argv);
  }
  FreeLibrary(shell32);
}
#endif

// --- Batch scripts ------------------------------------------------------------

TEST(BuildBatchCommandLine, EscapesTheArgumentForTheInterpreter) {
  // The whole script call sits inside one outer pair of quotes after /c. In an enclosed argument,
  // quotes are doubled rather than backslash-escaped, while backslashes before a quote or before
  // the end are still doubled. Each percent sign becomes `%%cd:~,%`, so "50%" gives
  // `"50%%cd:~,%"`. U+0080 and U+009F are enclosed, while U+00A0 and other non-ASCII text stay
  // bare. CR and LF are refused. In "\0\n", the NUL comes first, yet the line-break error is
  // reported, so the line-break check runs ahead of the NUL check.
  const ArgCase kCases[] = {
      {"plain", "x.txt", "x.txt"},
      {"every safe character", R"(aZ09#$*+-./:?@\_)", R"(aZ09#$*+-./:?@\_)"},
      {"empty", "", R"("")"},
      {"space", "a b", R"("a b")"},
      {"quotes doubled", R"(say "hi")", R"("say ""hi""")"},
      {"backslash before quote", R"(a\"b)", R"("a\\""b")"},
      {"trailing backslash", R"(C:\d\)", R"("C:\d\\")"},
      {"two trailing backslashes", R"(a\\)", R"("a\\\\")"},
      {"percent", "50%", R"("50%%cd:~,%")"},
      {"variable", "%PATH%", R"("%%cd:~,%PATH%%cd:~,%")"},
      {"backslash before percent stays", R"(a\%b)", R"("a\%%cd:~,%b")"},
      {"U+0080 quoted", "a\xC2\x80", "\"a\xC2\x80\""},
      {"U+009F quoted", "a\xC2\x9F", "\"a\xC2\x9F\""},
      {"U+00A0 bare", "a\xC2\xA0", "a\xC2\xA0"},
      {"non-ascii bare", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80",
       "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"},
      {"line feed", "a\nb", error(kBadBatchArg)},
      {"carriage return", "a\rb", error(kBadBatchArg)},
      {"nul", "a\0b"s, error(kNulInData)},
      {"line break found before nul", "\0\n"s, error(kBadBatchArg)},
  };
  for (const ArgCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // The expected line opens a quote before the quoted script name and closes it after the
    // argument.
    const std::string want = c.want.rfind("error: ", 0) == 0
                                 ? c.want
                                 : R"(cmd.exe /e:ON /v:OFF /d /c ""C:\x\run.bat" )" + c.want + "\"";
    EXPECT_EQ(outcome(build_batch_command_line(R"(C:\x\run.bat)", c.arg)), want);
  }
}

// Which single ASCII characters the interpreter gets bare and which quoted.
TEST(BuildBatchCommandLine, QuotesEveryOtherAsciiCharacter) {
  // Punctuation that stays bare along with letters and digits; the backslash is bare too, but it
  // is skipped below because the table above covers it.
  const std::string safe = "#$*+-./:?@_";
  // The loop starts at 1 because NUL has its own error, which the table above checks.
  for (int i = 1; i < 0x80; ++i) {
    const char c = static_cast<char>(i);
    if (c == '\r' || c == '\n' || c == '"' || c == '%' || c == '\\')
      continue;  // in the table above
    SCOPED_TRACE(i);
    // i stays within 1..127, so std::isalnum gets a valid argument.
    const bool bare = std::isalnum(i) != 0 || safe.find(c) != std::string::npos;
    const std::string arg(1, c);
    const std::string want = bare ? arg : "\"" + arg + "\"";
    EXPECT_EQ(outcome(build_batch_command_line("s.cmd", arg)),
              R"(cmd.exe /e:ON /v:OFF /d /c ""s.cmd" )" + want + "\"");
  }
}

// A script name holding a quote or ending in a backslash is refused before the argument is looked
// at: an argument with a line feed still yields the script-name error.
TEST(BuildBatchCommandLine, RefusesScriptNamesThatBreakTheQuotes) {
  struct Case {
    const char* name;
    std::string script;
    std::string arg;
    std::string want;
  };
  const Case kCases[] = {
      {"quote", R"(C:\a"b.bat)", "x", error(kBadScriptName)},
      {"trailing backslash", R"(C:\a.bat\)", "x", error(kBadScriptName)},
      {"checked before the argument", R"(C:\a"b.bat)", "a\nb", error(kBadScriptName)},
      {"backslashes inside are fine", R"(C:\a\b.bat)", "x",
       R"(cmd.exe /e:ON /v:OFF /d /c ""C:\a\b.bat" x")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(build_batch_command_line(c.script, c.arg)), c.want);
  }
}

// Only the final extension counts, in any letter case; ".cmd" alone qualifies, but "bat" without a
// dot and "run.bat.exe" do not.
TEST(IsBatchScript, ByExtensionInAnyCase) {
  const struct {
    const char* path;
    bool want;
  } kCases[] = {
      {R"(C:\x\run.bat)", true},
      {R"(C:\x\RUN.BAT)", true},
      {R"(C:\x\run.Cmd)", true},
      {".cmd", true},
      {R"(C:\x\run.exe)", false},
      {R"(C:\x\run.bat.exe)", false},
      {R"(C:\x\runbat)", false},
      {"bat", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_batch_script(c.path), c.want);
  }
}

// --- Program lookup -----------------------------------------------------------

TEST(SplitPathVar, SplitsAtSemicolonsOutsideQuotes) {
  // A quote toggles a mode in which semicolons are literal, and the quotes themselves are dropped,
  // so `a";"b` gives "a;b". Entries that end up empty are dropped, including a quoted empty one.
  // An unclosed quote keeps the rest of the value as one entry.
  const struct {
    const char* name;
    std::string value;
    std::vector<std::string> want;
  } kCases[] = {
      {"unset", "", {}},
      {"two", R"(C:\a;D:\b)", {R"(C:\a)", R"(D:\b)"}},
      {"empty entries dropped", ";;C:\\a;;", {R"(C:\a)"}},
      {"quoted semicolon", R"("C:\x;y";z)", {R"(C:\x;y)", "z"}},
      {"quotes mid-entry", R"(a";"b)", {"a;b"}},
      {"several quoted stretches", R"("a"b"c")", {"abc"}},
      {"quoted empty", R"("";a)", {"a"}},
      {"unclosed quote runs to the end", R"("C:\a;b)", {R"(C:\a;b)"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_path_var(c.value), c.want);
  }
}

struct LookupCase {
  const char* name;
  std::string path;
  std::set<std::string> files;  // what exists on the fake machine
  std::string want;             // the resolved program, or error(...)
};

// The exists lambda copies the file set but keeps only the pointer to probed, so that vector must
// outlive every lookup made with the returned environment.
LookupEnv fake_env(const std::set<std::string>& files, std::vector<std::string>* probed) {
  LookupEnv env;
  env.exists = [files, probed](const std::string& name) {
    probed->push_back(name);
    return files.count(name) != 0;
  };
  env.module_dir = R"(C:\svc)";
  env.system_dir = R"(C:\Windows\system32)";
  env.windows_dir = R"(C:\Windows)";
  // This PATH value holds an empty entry, a quoted entry containing a semicolon, and an entry with
  // a trailing backslash, and each must be handled in the search.
  env.path_var = R"(C:\tools;;"D:\odd;dir";E:\bin\)";
  return env;
}

// A path that is empty or ends in either slash has no file name. A path with a separator is a
// location: it is never searched, it is taken as given when it ends in .exe in any case, it gains
// .exe only when that file exists, and otherwise it is kept unchanged. A bare name gains .exe only
// when it has no dot. It is then tried in the module, system and Windows directories and then in
// each PATH entry, never in the current directory. A NUL gives a different error for a location
// than for a bare name.
TEST(ResolveProgram, FindsTheProgram) {
  const LookupCase kCases[] = {
      {"empty", "", {}, error(kNoFileName)},
      {"trailing backslash", R"(C:\dir\)", {}, error(kNoFileName)},
      {"trailing slash", "C:/dir/", {}, error(kNoFileName)},
      {"root", R"(\)", {}, error(kNoFileName)},

      // A location is never searched for.
      {"location with .exe", R"(C:\a\app.exe)", {}, R"(C:\a\app.exe)"},
      {"location with .EXE", R"(C:\a\app.EXE)", {}, R"(C:\a\app.EXE)"},
      {"location gains .exe", R"(C:\a\app)", {R"(C:\a\app.exe)", R"(C:\a\app)"}, R"(C:\a\app.exe)"},
      {"location kept when .exe missing", R"(C:\a\app)", {}, R"(C:\a\app)"},
      {"location with another extension",
       R"(C:\a\run.bat)",
       {R"(C:\a\run.bat)"},
       R"(C:\a\run.bat)"},
      {"location with forward slashes", "C:/a/app", {"C:/a/app.exe"}, "C:/a/app.exe"},
      {"relative location", R"(.\app)", {R"(.\app.exe)"}, R"(.\app.exe)"},
      {"location with nul", "C:\\a\\x\0y"s, {}, error(kNulForWinApi)},

      // A bare name is searched for, in order.
      {"bare with nul", "a\0b"s, {}, error(kNulInData)},
      {"module dir first",
       "app",
       {R"(C:\svc\app.exe)", R"(C:\Windows\system32\app.exe)"},
       R"(C:\svc\app.exe)"},
      {"system dir before windows dir",
       "app",
       {R"(C:\Windows\system32\app.exe)", R"(C:\Windows\app.exe)"},
       R"(C:\Windows\system32\app.exe)"},
      {"windows dir before PATH",
       "app",
       {R"(C:\Windows\app.exe)", R"(C:\tools\app.exe)"},
       R"(C:\Windows\app.exe)"},
      {"first PATH entry",
       "app",
       {R"(C:\tools\app.exe)", R"(E:\bin\app.exe)"},
       R"(C:\tools\app.exe)"},
      {"quoted PATH entry", "app", {R"(D:\odd;dir\app.exe)"}, R"(D:\odd;dir\app.exe)"},
      {"PATH entry with trailing backslash", "app", {R"(E:\bin\app.exe)"}, R"(E:\bin\app.exe)"},
      {"bare with a dot keeps its name",
       "run.bat",
       {R"(C:\Windows\run.bat)", R"(C:\svc\run.bat.exe)"},
       R"(C:\Windows\run.bat)"},
      {"extension-less file is not the program", "app", {R"(C:\svc\app)"}, error(kNotFound)},
      {"current directory not searched", "app", {"app.exe", R"(.\app.exe)"}, error(kNotFound)},
      {"not found", "nothing", {}, error(kNotFound)},
  };
  for (const LookupCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> probed;
    EXPECT_EQ(outcome(resolve_program(c.path, fake_env(c.files, &probed))), c.want);
  }
}

// probed accumulates over both calls, so the empty check must come before the second lookup.
TEST(ResolveProgram, ProbesOnlyWhatItMust) {
  std::vector<std::string> probed;
  // An .exe location is taken without a look at the disk.
  ASSERT_TRUE(resolve_program(R"(C:\a\app.exe)", fake_env({}, &probed)));
  EXPECT_TRUE(probed.empty());
  // A missed search tries every directory once, in order, and nothing else.
  EXPECT_FALSE(resolve_program("app", fake_env({}, &probed)));
  EXPECT_EQ(probed, (std::vector<std::string>{R"(C:\svc\app.exe)", R"(C:\Windows\system32\app.exe)",
                                              R"(C:\Windows\app.exe)", R"(C:\tools\app.exe)",
                                              R"(D:\odd;dir\app.exe)", R"(E:\bin\app.exe)"}));
}

// Cleared directories are skipped, not joined into `\app.exe`; that name exists in the fake file
// set, so joining would have found it.
TEST(ResolveProgram, SkipsDirectoriesThatAreUnknown) {
  std::vector<std::string> probed;
  LookupEnv env = fake_env({R"(\app.exe)", R"(C:\Windows\app.exe)"}, &probed);
  env.module_dir.clear();
  env.system_dir.clear();
  EXPECT_EQ(outcome(resolve_program("app", env)), R"(C:\Windows\app.exe)");
  EXPECT_EQ(probed, (std::vector<std::string>{R"(C:\Windows\app.exe)"}));
}

}  // namespace
}  // namespace qarn::win
