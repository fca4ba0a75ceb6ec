# Cross-compiles for 64-bit Windows with mingw-w64 (posix threads) and runs the results under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run through Wine; scripts/wine-run prepares the prefix it runs in.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# Fully static: otherwise the posix-thread runtime needs libwinpthread-1.dll beside every program,
# and a program without it dies silently with exit code 53. The build against Qt's DLLs
# (mingw-qt.cmake) links the shared runtime that Qt itself uses and deploys its DLLs instead.
#
# GCC 12's libstdc++ for mingw defines std::type_info::operator== out of line although C++23 makes
# it an inline constexpr function, so every program using RTTI links it twice; both definitions are
# the same function.
if(TESSARIL_MINGW_SHARED_RUNTIME)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--allow-multiple-definition")
else()
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")
endif()
