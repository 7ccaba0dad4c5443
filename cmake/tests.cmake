# Unit tests run natively, and as Windows programs under Wine through
# CMAKE_CROSSCOMPILING_EMULATOR; the end-to-end suite drives the real service.

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
# Debian's googletest ships its sources, so it builds for both targets.
add_subdirectory(/usr/src/googletest/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

include(GoogleTest)

# Pure logic: no platform needed.
add_executable(hub_tests
  tests/hub/log_ring_test.cpp
  tests/hub/routes_test.cpp
  tests/hub/start_body_test.cpp
  tests/hub/line_splitter_test.cpp
  tests/hub/preface_test.cpp
  tests/hub/request_guard_test.cpp
  tests/windows/command_line_test.cpp
)
target_link_libraries(hub_tests PRIVATE hub_core GTest::gtest_main)
add_test(NAME hub_tests COMMAND hub_tests)

# Small programs that serve as children in the tests.
add_executable(qarn_child tests/programs/qarn_child.cpp)

if(WIN32)
  add_executable(platform_tests
    tests/windows/child_win_test.cpp
    tests/windows/control_handler_test.cpp
    tests/windows/system_error_win_test.cpp
    tests/windows/fatal_win_test.cpp
    tests/windows/utf16_test.cpp
  )
  target_link_libraries(platform_tests PRIVATE platform hub GTest::gtest_main)
  target_compile_definitions(platform_tests PRIVATE
    QARN_CHILD_EXE="$<TARGET_FILE_NAME:qarn_child>")
  add_test(NAME platform_tests COMMAND platform_tests)
  add_dependencies(platform_tests qarn_child)
  # The batch scripts the launch tests run through cmd.exe sit next to the
  # test program, like qarn_child.exe.
  add_custom_command(TARGET platform_tests POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different
            ${CMAKE_SOURCE_DIR}/tests/programs/echo_arg.bat
            ${CMAKE_SOURCE_DIR}/tests/programs/echo_arg.cmd
            $<TARGET_FILE_DIR:platform_tests>)
  # Drives the service control manager from inside Wine for the end-to-end suite.
  add_executable(scm_probe tests/programs/scm_probe.cpp)
  target_link_libraries(scm_probe PRIVATE advapi32)
  set(QARN_E2E_TARGET wine)
else()
  add_executable(platform_tests
    tests/posix/child_posix_test.cpp
    tests/posix/supervisor_test.cpp
  )
  target_link_libraries(platform_tests PRIVATE platform hub GTest::gtest_main)
  target_compile_definitions(platform_tests PRIVATE
    QARN_CHILD_PATH="$<TARGET_FILE:qarn_child>")
  add_test(NAME platform_tests COMMAND platform_tests)
  set(QARN_E2E_TARGET posix)
endif()

# The end-to-end suite: the real binary, real sockets, Debian's pytest.
add_test(NAME e2e
  COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider
          ${CMAKE_SOURCE_DIR}/tests/e2e
          --target=${QARN_E2E_TARGET} --build-dir=${CMAKE_BINARY_DIR}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
# The e2e suite owns port 47890 and (under Wine) a Wine prefix; it must not
# overlap with another e2e run.
set_tests_properties(e2e PROPERTIES RESOURCE_LOCK port47890 TIMEOUT 1800)
