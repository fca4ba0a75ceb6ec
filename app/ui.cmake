# Included by app/CMakeLists.txt. App UI: texts, theme, icons, widgets, screens, the setup gate and
# the window, the `tessaril_vpn` program, the widget tests and the screenshot renderer.

find_package(Qt6 6.4 REQUIRED COMPONENTS Gui Widgets Svg Test)

set(app_dir ${CMAKE_CURRENT_SOURCE_DIR})

add_library(tessaril_app_ui STATIC
  ${app_dir}/core/l10n.h ${app_dir}/core/l10n.cpp
  ${app_dir}/core/theme/app_theme.h ${app_dir}/core/theme/app_theme.cpp
  ${app_dir}/resources/icons.qrc
  ${app_dir}/screens/widgets/icon.h ${app_dir}/screens/widgets/icon.cpp
  ${app_dir}/screens/widgets/labels.h ${app_dir}/screens/widgets/labels.cpp
  ${app_dir}/screens/widgets/focus_ring.h ${app_dir}/screens/widgets/focus_ring.cpp
  ${app_dir}/screens/widgets/spinner.h ${app_dir}/screens/widgets/spinner.cpp
  ${app_dir}/screens/widgets/buttons.h ${app_dir}/screens/widgets/buttons.cpp
  ${app_dir}/screens/widgets/surfaces.h ${app_dir}/screens/widgets/surfaces.cpp
  ${app_dir}/screens/widgets/input_field.h ${app_dir}/screens/widgets/input_field.cpp
  ${app_dir}/screens/widgets/window_dragger.h ${app_dir}/screens/widgets/window_dragger.cpp
  ${app_dir}/screens/widgets/modal_sheet.h ${app_dir}/screens/widgets/modal_sheet.cpp
  ${app_dir}/screens/connection_button.h ${app_dir}/screens/connection_button.cpp
  ${app_dir}/screens/title_bar.h ${app_dir}/screens/title_bar.cpp
  ${app_dir}/screens/window_buttons.h ${app_dir}/screens/window_buttons.cpp
  ${app_dir}/screens/connection_time.h ${app_dir}/screens/connection_time.cpp
  ${app_dir}/screens/info_row.h ${app_dir}/screens/info_row.cpp
  ${app_dir}/screens/home_screen.h ${app_dir}/screens/home_screen.cpp
  ${app_dir}/screens/import_dialog.h ${app_dir}/screens/import_dialog.cpp
  ${app_dir}/screens/settings_panel.h ${app_dir}/screens/settings_panel.cpp
  ${app_dir}/screens/tray_menu.h ${app_dir}/screens/tray_menu.cpp
  ${app_dir}/setup_gate.h ${app_dir}/setup_gate.cpp
  ${app_dir}/tray.h ${app_dir}/tray.cpp
  ${app_dir}/window.h ${app_dir}/window.cpp
  ${app_dir}/platform/qt/native_frame.h ${app_dir}/platform/qt/native_frame.cpp
)
set_target_properties(tessaril_app_ui PROPERTIES AUTOMOC ON AUTORCC ON)
target_include_directories(tessaril_app_ui PUBLIC ${app_dir})
target_link_libraries(tessaril_app_ui PUBLIC
  tessaril_app_core Qt6::Widgets Qt6::Network Qt6::Svg QCoro6::Core QCoro6::Network
  PRIVATE tessaril_build_settings)

add_executable(tessaril_vpn WIN32 ${app_dir}/main.cpp)
target_link_libraries(tessaril_vpn PRIVATE tessaril_app_ui)
if(WIN32)
  tessaril_windows_resources(tessaril_vpn "Tessaril VPN")
endif()

if(TESSARIL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  add_executable(tessaril_app_ui_tests
    ${app_dir}/screens/tests/ui_test_main.cpp
    ${app_dir}/screens/tests/l10n_test.cpp
    ${app_dir}/screens/tests/theme_test.cpp
    ${app_dir}/screens/tests/home_screen_test.cpp
    ${app_dir}/screens/tests/import_dialog_test.cpp
    ${app_dir}/screens/tests/settings_panel_test.cpp
    ${app_dir}/screens/tests/gate_test.cpp
    ${app_dir}/screens/tests/keyboard_test.cpp
    ${app_dir}/screens/tests/desktop_test.cpp
    ${app_dir}/screens/tests/tls/tls.qrc
  )
  set_target_properties(tessaril_app_ui_tests PROPERTIES AUTOMOC ON AUTORCC ON)
  target_link_libraries(tessaril_app_ui_tests PRIVATE
    tessaril_app_ui tessaril_build_settings Qt6::Test GTest::gtest)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # Under Wine the HTTPS stand-ins of these tests serve behind a TLS front on the host.
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set_property(TARGET tessaril_app_ui_tests PROPERTY CROSSCOMPILING_EMULATOR
      ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/tls-front
      ${app_dir}/screens/tests/tls/localhost-cert.pem ${app_dir}/screens/tests/tls/localhost-key.pem
      ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  gtest_discover_tests(tessaril_app_ui_tests DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # The window's native frame: the windows platform plugin under Wine, which needs an X server.
    add_executable(tessaril_native_frame_test
      ${app_dir}/screens/tests/ui_test_main.cpp
      ${app_dir}/screens/tests/native_frame_win_test.cpp
    )
    target_link_libraries(tessaril_native_frame_test PRIVATE
      tessaril_app_ui tessaril_build_settings Qt6::Test GTest::gtest)
    # In a Wine prefix of its own that boots on the X server: only then are windows created. Wine
    # leaves its windows unmanaged there: a managed window waits for a window manager, which the
    # X server lacks, and Wine takes back a maximise that none confirms. Wine hides QT_* variables
    # from its programs, so the plugin is named on the command line.
    add_test(NAME wine_native_frame
             COMMAND xvfb-run -a -s "-screen 0 1280x1024x24"
                     sh -c "TESSARIL_WINE_BOOT_DISPLAY=$DISPLAY exec \"$@\"" _
                     ${PROJECT_SOURCE_DIR}/scripts/wine-run
                     sh -c "wine reg add 'HKCU\\Software\\Wine\\X11 Driver' /v Managed /d N /f </dev/null >/dev/null 2>&1 && exec \"$@\"" _
                     ${CMAKE_CROSSCOMPILING_EMULATOR}
                     $<TARGET_FILE:tessaril_native_frame_test> -platform windows)
    set_tests_properties(wine_native_frame PROPERTIES LABELS "app;wine" TIMEOUT 120)
  endif()
endif()

# `make screenshots`: every screen state as PNG, for review.
add_executable(tessaril_screenshots ${app_dir}/screens/tests/screenshots.cpp)
set_target_properties(tessaril_screenshots PROPERTIES AUTOMOC ON)
target_link_libraries(tessaril_screenshots PRIVATE tessaril_app_ui Qt6::Test)

# The whole app against the real service in the simulated world, on the product's control port.
if(TESSARIL_BUILD_TESTS AND TARGET tessaril_sim_world)
  add_executable(tessaril_app_ui_world_tests
    ${app_dir}/screens/tests/ui_test_main.cpp
    ${app_dir}/screens/tests/world_test.cpp
  )
  set_target_properties(tessaril_app_ui_world_tests PROPERTIES AUTOMOC ON)
  target_link_libraries(tessaril_app_ui_world_tests PRIVATE
    tessaril_app_ui tessaril_sim_world Qt6::Test GTest::gtest)
  gtest_discover_tests(tessaril_app_ui_world_tests DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" RESOURCE_LOCK port23581)
endif()
