/*
 * Tests the service control handler and two constants from service_host.hpp. The handler must
 * return NO_ERROR for interrogate and ERROR_CALL_NOT_IMPLEMENTED for every other code in the
 * table, including unknown, user-defined and zero codes. The running status is checked field by
 * field against raw numbers, and the service name against its exact length.
 */
#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "service/windows/service_host.hpp"

namespace qarn {
namespace {

// Stop is not in the table: it ends the process, so the end-to-end suite
// checks it against the real service.
TEST(ControlHandler, AnswersEveryControlButStop) {
  struct Case {
    const char* name;
    DWORD control;
    DWORD want;
  };
  const Case kCases[] = {
      {"interrogate", SERVICE_CONTROL_INTERROGATE, NO_ERROR},
      {"pause", SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED},
      {"continue", SERVICE_CONTROL_CONTINUE, ERROR_CALL_NOT_IMPLEMENTED},
      {"shutdown", SERVICE_CONTROL_SHUTDOWN, ERROR_CALL_NOT_IMPLEMENTED},
      {"paramchange", SERVICE_CONTROL_PARAMCHANGE, ERROR_CALL_NOT_IMPLEMENTED},
      {"netbindadd", SERVICE_CONTROL_NETBINDADD, ERROR_CALL_NOT_IMPLEMENTED},
      {"netbindremove", SERVICE_CONTROL_NETBINDREMOVE, ERROR_CALL_NOT_IMPLEMENTED},
      {"netbindenable", SERVICE_CONTROL_NETBINDENABLE, ERROR_CALL_NOT_IMPLEMENTED},
      {"netbinddisable", SERVICE_CONTROL_NETBINDDISABLE, ERROR_CALL_NOT_IMPLEMENTED},
      {"deviceevent", SERVICE_CONTROL_DEVICEEVENT, ERROR_CALL_NOT_IMPLEMENTED},
      {"hardwareprofilechange", SERVICE_CONTROL_HARDWAREPROFILECHANGE, ERROR_CALL_NOT_IMPLEMENTED},
      {"powerevent", SERVICE_CONTROL_POWEREVENT, ERROR_CALL_NOT_IMPLEMENTED},
      {"sessionchange", SERVICE_CONTROL_SESSIONCHANGE, ERROR_CALL_NOT_IMPLEMENTED},
      {"preshutdown", SERVICE_CONTROL_PRESHUTDOWN, ERROR_CALL_NOT_IMPLEMENTED},
      {"timechange", 16, ERROR_CALL_NOT_IMPLEMENTED},
      {"triggerevent", 32, ERROR_CALL_NOT_IMPLEMENTED},
      {"user-defined 128", 128, ERROR_CALL_NOT_IMPLEMENTED},
      {"user-defined 255", 255, ERROR_CALL_NOT_IMPLEMENTED},
      {"unknown 999", 999, ERROR_CALL_NOT_IMPLEMENTED},
      {"zero", 0, ERROR_CALL_NOT_IMPLEMENTED},
  };
  // Only its address is used, as a non-null value for both pointer parameters.
  int event_data = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The first call passes a zero event type and null pointers; the second passes an all-ones
    // event type and real pointers. Both must give the same answer.
    EXPECT_EQ(control_handler(c.control, 0, nullptr, nullptr), c.want);
    // The event type and data never change the answer.
    EXPECT_EQ(control_handler(c.control, 0xFFFFFFFF, &event_data, &event_data), c.want);
  }
}

TEST(ServiceHost, ReportsRunningWithOnlyStopAccepted) {
  // The last four fields must all be zero.
  EXPECT_EQ(RUNNING_STATUS.dwServiceType, 0x10u);
  EXPECT_EQ(RUNNING_STATUS.dwCurrentState, 4u);
  EXPECT_EQ(RUNNING_STATUS.dwControlsAccepted, 1u);
  EXPECT_EQ(RUNNING_STATUS.dwWin32ExitCode, 0u);
  EXPECT_EQ(RUNNING_STATUS.dwServiceSpecificExitCode, 0u);
  EXPECT_EQ(RUNNING_STATUS.dwCheckPoint, 0u);
  EXPECT_EQ(RUNNING_STATUS.dwWaitHint, 0u);
}

TEST(ServiceHost, NameIsSeventeenUnitsAndOneNul) {
  // The array length counts the terminator; wcslen returning 17 also shows that no earlier NUL
  // cuts the name short.
  ASSERT_EQ(sizeof(SERVICE_NAME) / sizeof(wchar_t), 18u);
  EXPECT_EQ(std::wstring(SERVICE_NAME), L"QARNHelperService");
  EXPECT_EQ(std::wcslen(SERVICE_NAME), 17u);
}

}  // namespace
}  // namespace qarn
