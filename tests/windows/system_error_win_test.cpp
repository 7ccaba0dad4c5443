/*
 * Tests system_error_text and last_system_error. For a known code, the text is the system message
 * with its trailing line break removed, followed by " (os error N)". For a code with no message,
 * the text is built from the code and the error FormatMessageW itself reported, and it still ends
 * with the same suffix.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <string>

#include "service/hub/system_error.hpp"

namespace qarn {
namespace {

TEST(SystemErrorText, SystemMessageTrimmedThenCode) {
  struct Case {
    const char* name;
    std::uint32_t code;
    const char* suffix;
  };
  const Case kCases[] = {
      {"file not found", ERROR_FILE_NOT_FOUND, " (os error 2)"},
      {"not started by the manager", ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, " (os error 1063)"},
      {"access denied", ERROR_ACCESS_DENIED, " (os error 5)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string text = system_error_text(c.code);
    ASSERT_TRUE(text.ends_with(c.suffix)) << text;
    // Removing the suffix leaves the message alone, so the checks below look only at the system
    // text.
    const std::string message = text.substr(0, text.size() - std::string(c.suffix).size());
    ASSERT_FALSE(message.empty());
    // The message must not start with the fallback form used when no message exists.
    EXPECT_EQ(message.rfind("OS Error", 0), std::string::npos) << text;
    // The line break the system appends is gone; nothing else ends in space.
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(message.back()))) << text;
    EXPECT_EQ(message.find('\n'), std::string::npos) << text;
  }
}

TEST(SystemErrorText, CodeWithoutMessageNamesFormatMessageError) {
  // 0x2000ABCD is an application-defined code: no system message exists.
  EXPECT_EQ(system_error_text(0x2000ABCD),
            "OS Error 536914893 (FormatMessageW() returned error 317) (os error 536914893)");
}

TEST(SystemErrorText, LastSystemErrorIsTheThreadsLastError) {
  ::SetLastError(ERROR_PIPE_BUSY);
  // last_system_error must read the value just set on this thread, so no call that changes the
  // last error may come between these two lines.
  EXPECT_EQ(last_system_error(), static_cast<std::uint32_t>(ERROR_PIPE_BUSY));
}

}  // namespace
}  // namespace qarn
