# The app's build settings: cache variables, written into one generated header
# (<tessaril/build_settings.h>, target tessaril_build_settings) as C++ string literals.
# Values are escaped for the literal, so a Windows path keeps its backslashes.

set(TESSARIL_API_BASE_URL "https://api.tessaril.net" CACHE STRING
    "Subscription API origin (HTTPS) the import dialog asks")
set(TESSARIL_API_CA_FILE "" CACHE FILEPATH
    "PEM certificate(s) the import dialog alone trusts for the API; empty: the system's trust store")
set(TESSARIL_WEBSITE_URL "https://tessaril.net" CACHE STRING
    "Product website opened by the settings panel; the contact page is its /contact/")
set(TESSARIL_SERVER_NAME "Tessaril Tokyo" CACHE STRING
    "Server name shown on the home screen's server card")

# The C++ string literal body for `value`: backslash, double quote and line breaks escaped.
function(tessaril_cxx_literal out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\r" "\\r" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

foreach(_setting API_BASE_URL API_CA_FILE WEBSITE_URL SERVER_NAME)
  tessaril_cxx_literal(TESSARIL_${_setting}_LITERAL "${TESSARIL_${_setting}}")
endforeach()

set(_settings_dir ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${_settings_dir}/tessaril/build_settings.h @ONLY)
add_library(tessaril_build_settings INTERFACE)
target_include_directories(tessaril_build_settings INTERFACE ${_settings_dir})
