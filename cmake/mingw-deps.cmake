# Third-party pieces for the Windows cross build. Debian ships Asio, nlohmann/json and the
# GoogleTest sources for the host only, so they are taken from the host here.
#
# The header-only libraries live in /usr/include beside the host's C library headers, which must
# never reach the Windows compiler; only the two libraries are exposed, through a staging folder.
set(_staged ${CMAKE_BINARY_DIR}/cross-include)
file(MAKE_DIRECTORY ${_staged})
foreach(_entry asio asio.hpp nlohmann)
  if(NOT EXISTS ${_staged}/${_entry})
    file(CREATE_LINK /usr/include/${_entry} ${_staged}/${_entry} SYMBOLIC)
  endif()
endforeach()
include_directories(SYSTEM ${_staged})

# Test lists are read when the tests run, inside the Wine prefix that scripts/wine-run prepared; at
# build time there is no prefix, and Wine would make one in the home directory.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# GoogleTest built from source with the cross compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# find_package() of these two resolves to the pieces above instead of the host's packages.
set(_redirects ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR})
file(WRITE ${_redirects}/nlohmann_json-config.cmake [=[
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
endif()
]=])
file(WRITE ${_redirects}/nlohmann_json-config-version.cmake [=[
set(PACKAGE_VERSION 3.11.2)
set(PACKAGE_VERSION_COMPATIBLE TRUE)
]=])
file(WRITE ${_redirects}/gtest-config.cmake "# targets come from add_subdirectory\n")
file(WRITE ${_redirects}/gtest-config-version.cmake [=[
set(PACKAGE_VERSION 1.12.1)
set(PACKAGE_VERSION_COMPATIBLE TRUE)
]=])

# Every test of this build runs under Wine.
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY LABELS wine)
