# The Qt-free Windows half of the app (data protection) and its test, for the Windows cross build.
# Include this file from the Windows tests' CMakeLists; the test runs under Wine with the others.

set(_app_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(tessaril_app_dpapi STATIC ${_app_dir}/platform/dpapi_win.cpp)
target_include_directories(tessaril_app_dpapi PUBLIC ${_app_dir})
target_link_libraries(tessaril_app_dpapi PUBLIC crypt32)

add_executable(app_dpapi_test ${_app_dir}/tests/windows/dpapi_win_test.cpp)
target_link_libraries(app_dpapi_test PRIVATE tessaril_app_dpapi GTest::gtest_main)
gtest_discover_tests(app_dpapi_test PROPERTIES LABELS wine)
