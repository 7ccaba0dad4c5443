#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>

#include "service/hub/fatal.hpp"

namespace qarn {
namespace {

// The fast-fail exit status; FAST_FAIL_FATAL_APP_EXIT travels as its
// parameter, not as the exit code.
constexpr int kFastFailStatus = static_cast<int>(0xC0000409);

// Each case ends its own process (a death test runs it in a fresh copy of
// this program), with the diagnostic on standard error.
TEST(FaultPolicyDeathTest, EndsTheProcessThroughFastFail) {
  EXPECT_EXIT(fatal_error("broken invariant"), testing::ExitedWithCode(kFastFailStatus), "broken invariant");
  EXPECT_EXIT(
      {
        install_fault_policy();
        std::terminate();
      },
      testing::ExitedWithCode(kFastFailStatus), "terminate");
  EXPECT_EXIT(
      {
        install_fault_policy();
        // More than any address space holds, so the allocation must fail;
        // volatile keeps the compiler from judging the size itself.
        volatile std::size_t too_much = SIZE_MAX / 2;
        (void)::operator new(too_much);
      },
      testing::ExitedWithCode(kFastFailStatus), "memory allocation failed");
}

}  // namespace
}  // namespace qarn
