# lwIP 2.2.1 compiled into the forwarder with our options (lwip-port/lwipopts.h, lwip-port/arch/cc.h).
# The source stays untouched where TESSARIL_LWIP_DIR points; configuring copies its src/ into the
# build tree and applies our patches (lwip-patches/*.patch, each saying why) to that copy.
set(TESSARIL_LWIP_DIR "${PROJECT_SOURCE_DIR}/../shared/lwip" CACHE PATH
    "lwIP 2.2.1 source (read only; the build patches a copy of it)")
if(NOT EXISTS "${TESSARIL_LWIP_DIR}/src/Filelists.cmake")
  message(FATAL_ERROR "No lwIP source in '${TESSARIL_LWIP_DIR}' (set TESSARIL_LWIP_DIR)")
endif()
find_program(TESSARIL_PATCH patch REQUIRED)

file(GLOB _lwip_patches CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/lwip-patches/*.patch")
list(SORT _lwip_patches)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_lwip_patches})

# The copy is made again whenever the source folder or a patch changes.
set(_lwip_copy "${CMAKE_CURRENT_BINARY_DIR}/lwip")
set(_lwip_stamp_text "${TESSARIL_LWIP_DIR}")
foreach(_patch IN LISTS _lwip_patches)
  file(SHA256 "${_patch}" _hash)
  string(APPEND _lwip_stamp_text "\n${_hash}")
endforeach()
set(_lwip_stamp "${_lwip_copy}/patched.stamp")
set(_lwip_stamp_old "")
if(EXISTS "${_lwip_stamp}")
  file(READ "${_lwip_stamp}" _lwip_stamp_old)
endif()
if(NOT _lwip_stamp_old STREQUAL _lwip_stamp_text)
  file(REMOVE_RECURSE "${_lwip_copy}")
  file(COPY "${TESSARIL_LWIP_DIR}/src" DESTINATION "${_lwip_copy}")
  foreach(_patch IN LISTS _lwip_patches)
    execute_process(COMMAND "${TESSARIL_PATCH}" -p1 --batch --forward --input "${_patch}"
                    WORKING_DIRECTORY "${_lwip_copy}"
                    RESULT_VARIABLE _result OUTPUT_VARIABLE _output ERROR_VARIABLE _output)
    if(NOT _result EQUAL 0)
      message(FATAL_ERROR "lwIP patch ${_patch} does not apply:\n${_output}")
    endif()
  endforeach()
  file(WRITE "${_lwip_stamp}" "${_lwip_stamp_text}")
endif()

# The core and IPv4 sources (Filelists.cmake's lwipcore_SRCS and lwipcore4_SRCS; that file also
# sets up lwIP's documentation build, whose input the shared copy leaves out).
file(GLOB _lwip_sources "${_lwip_copy}/src/core/*.c" "${_lwip_copy}/src/core/ipv4/*.c")

add_library(tessaril_lwip STATIC ${_lwip_sources} lwip_port.cpp)
target_include_directories(tessaril_lwip SYSTEM PUBLIC
  "${CMAKE_CURRENT_SOURCE_DIR}/lwip-port" "${_lwip_copy}/src/include")
# Upstream code: its own warnings are not ours to act on.
target_compile_options(tessaril_lwip PRIVATE $<$<COMPILE_LANGUAGE:C>:-w>)
