# The Windows app's runtime, in one place: the mingw runtime DLLs that Qt's DLLs and the app link,
# and the Qt plugins the app loads. Used by the install step (what a Windows user receives) and to
# run this build's Qt programs under Wine.
set(TESSARIL_QT_SDK "${TESSARIL_WINDOWS_QT}/sdk")

set(TESSARIL_MINGW_RUNTIME_DLLS "")
foreach(_dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_dll}
                  OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(_path "${_path}" ABSOLUTE)
  if(NOT EXISTS "${_path}")
    message(FATAL_ERROR "The mingw-w64 runtime has no ${_dll}")
  endif()
  list(APPEND TESSARIL_MINGW_RUNTIME_DLLS "${_path}")
endforeach()

# Plugins by folder: the window system and the TLS backend of the Windows certificate store.
set(TESSARIL_QT_PLUGINS platforms/qwindows.dll tls/qschannelbackend.dll)

# Programs of this build run under Wine with the Qt and runtime DLLs on their search path; Qt finds
# its plugins beside its own DLLs.
set(_winepath "Z:${TESSARIL_QT_SDK}/bin")
foreach(_dll IN LISTS TESSARIL_MINGW_RUNTIME_DLLS)
  get_filename_component(_dir "${_dll}" DIRECTORY)
  string(APPEND _winepath "\;Z:${_dir}")
endforeach()
# A fresh Wine prefix has no fonts. The tests and the screenshots of this build add the fonts the
# Linux build lays text out with (the test programs read TESSARIL_TEST_FONTS), copied here once.
set(_test_fonts "${CMAKE_BINARY_DIR}/test-fonts")
foreach(_font dejavu/DejaVuSans.ttf dejavu/DejaVuSans-Bold.ttf wqy/wqy-microhei.ttc)
  if(NOT EXISTS "/usr/share/fonts/truetype/${_font}")
    message(FATAL_ERROR "No /usr/share/fonts/truetype/${_font} (fonts-dejavu-core, fonts-wqy-microhei)")
  endif()
  file(COPY "/usr/share/fonts/truetype/${_font}" DESTINATION "${_test_fonts}")
endforeach()
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/wine-with-qt" @ONLY CONTENT [=[
#!/bin/sh
# Runs a Windows program of this build under Wine with the Windows Qt and the mingw runtime on the
# DLL search path, and the test fonts for the test programs.
WINEPATH='@_winepath@' TESSARIL_TEST_FONTS='Z:@_test_fonts@' exec wine "$@"
]=])
file(CHMOD "${CMAKE_BINARY_DIR}/wine-with-qt" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_BINARY_DIR}/wine-with-qt")
