// Launches of the real test child through the POSIX platform layer.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../programs/hex.hpp"
#include "service/hub/child.hpp"

namespace qarn {
namespace {

// Reads the child's standard error to its end.
std::string read_all(StderrReader& reader) {
  std::string out;
  char buf[4096];
  for (;;) {
    const std::ptrdiff_t n = reader.read(buf, sizeof buf);
    // A return of zero or less ends the loop, so a read error also stops it and returns what was
    // gathered.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

using qarn_test::to_hex;

TEST(ChildPosix, StandardErrorReachesThePipeAndStandardOutputDoesNot) {
  // Only the standard error part of the script must reach the reader; the outtext text may not
  // appear in it.
  Result<LaunchedChild> child = launch_child(QARN_CHILD_PATH, "outtext:not-here;errtext:one;err:0a74776f0a");
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ(read_all(*child->stderr_reader), "one\ntwo\n");
  child->process->terminate_and_wait();
}

TEST(ChildPosix, TheArgumentArrivesAsOneArgvElement) {
  // The empty string, spaces, quotes, backslashes (one trailing), non-ASCII bytes and a tab must
  // each arrive unsplit and unchanged.
  for (std::string arg : {"", "a b", "say \"hi\"", "C:\\my dir\\", "\xc3\xa9t\xc3\xa9", "tab\there"}) {
    SCOPED_TRACE(arg);
    // `args` must be the script itself, so the probe checks the arg it gets:
    // launch with a script that starts with "args" and carries the payload.
    const std::string script = "args;" + arg;
    Result<LaunchedChild> child = launch_child(QARN_CHILD_PATH, script);
    ASSERT_TRUE(child) << child.error().text;
    const std::string err = read_all(*child->stderr_reader);
    // The child reports the script hex-encoded through to_hex, so the match is byte-exact.
    EXPECT_NE(err.find("arg:" + to_hex(script) + "\n"), std::string::npos) << err;
    child->process->terminate_and_wait();
  }
}

TEST(ChildPosix, LaunchErrors) {
  struct Case {
    std::string path, arg, want;
  };
  // Each failure is an error text. An empty path or one ending in a slash has no file name. A bare
  // name absent from PATH is not found. A missing absolute path gives the system error text, and a
  // NUL in path or argument is refused. Explicit lengths keep the NULs inside the strings.
  const Case cases[] = {
      {"", "", "program path has no file name"},
      {"/tmp/", "", "program path has no file name"},
      {"qarn-no-such-program", "", "program not found"},
      {"/nonexistent/qarn-child", "", "No such file or directory (os error 2)"},
      {std::string("qarn\0x", 6), "", "nul byte found in provided data"},
      {QARN_CHILD_PATH, std::string("a\0b", 3), "nul byte found in provided data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<LaunchedChild> child = launch_child(c.path, c.arg);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().text, c.want);
  }
}

TEST(ChildPosix, BareNameIsSearchedAlongPath) {
  const std::string full = QARN_CHILD_PATH;
  const std::string dir = full.substr(0, full.rfind('/'));
  const std::string name = full.substr(full.rfind('/') + 1);
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  // A missing directory and an empty entry come ahead of the child's directory, so the launch
  // succeeds only if the search goes past them.
  setenv("PATH", ("/nonexistent::" + dir).c_str(), 1);
  Result<LaunchedChild> child = launch_child(name, "errtext:found");
  // Restored before the assertion, which would return early and leave PATH changed for later
  // tests.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ(read_all(*child->stderr_reader), "found");
  child->process->terminate_and_wait();
}

TEST(ChildPosix, TerminateEndsARunningChildAndItsPipe) {
  Result<LaunchedChild> child = launch_child(QARN_CHILD_PATH, "errtext:started;sleep:60000");
  ASSERT_TRUE(child) << child.error().text;
  char buf[16];
  // Reading a byte shows the child is running before it is terminated.
  ASSERT_GT(child->stderr_reader->read(buf, sizeof buf), 0);
  child->process->terminate_and_wait();
  // Once the child is ended, the pipe gives no further bytes and reads as finished.
  EXPECT_EQ(read_all(*child->stderr_reader), "");
  // A child that has already ended is terminated without complaint.
  child->process->terminate_and_wait();
}

}  // namespace
}  // namespace qarn
