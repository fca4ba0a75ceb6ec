# Tests of the app's Qt-free Windows halves (app/platform), for the Windows cross build. Include this
# file from the Windows tests' CMakeLists; the tests run under Wine with the others and start the
# Windows tests' child program, which lies beside them.

set(_app_dir ${CMAKE_CURRENT_LIST_DIR})
add_executable(app_windows_test
  ${_app_dir}/tests/windows/system_tools_test.cpp
  ${_app_dir}/tests/windows/dpapi_win_test.cpp
  ${_app_dir}/tests/windows/platform_win_test.cpp
  ${_app_dir}/tests/windows/desktop_session_win_test.cpp
)
target_link_libraries(app_windows_test PRIVATE
  tessaril_app_platform tessaril_build_settings GTest::gtest_main)
add_dependencies(app_windows_test test_child)
gtest_discover_tests(app_windows_test PROPERTIES LABELS wine)
