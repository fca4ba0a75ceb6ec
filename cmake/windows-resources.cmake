# Windows resources of the programs: version information, the product's icon and the manifest.
# tessaril_windows_resources(<target> "<description>") compiles one .rc (windres) into the target.

set(TESSARIL_WINDOWS_RESOURCES ${CMAKE_CURRENT_LIST_DIR}/windows)

# The icon, drawn at build time from the product's shield in the brand colour, in the sizes
# Windows picks from (title bar, task bar, Explorer views).
find_program(TESSARIL_RSVG_CONVERT rsvg-convert REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_shield ${PROJECT_SOURCE_DIR}/app/resources/icons/shield-check.svg)
set(TESSARIL_WINDOWS_ICON ${CMAKE_BINARY_DIR}/windows-resources/tessaril.ico)
set(_css ${CMAKE_BINARY_DIR}/windows-resources/brand.css)
file(WRITE ${_css} "path { fill: #7C3AED; }\n")
set(_pictures)
set(_draw)
foreach(_size 16 20 24 32 40 48 64 256)
  set(_png ${CMAKE_BINARY_DIR}/windows-resources/shield-${_size}.png)
  list(APPEND _pictures ${_png})
  list(APPEND _draw COMMAND ${TESSARIL_RSVG_CONVERT} --width ${_size} --height ${_size}
                            --stylesheet ${_css} --output ${_png} ${_shield})
endforeach()
add_custom_command(OUTPUT ${TESSARIL_WINDOWS_ICON}
  ${_draw}
  COMMAND ${Python3_EXECUTABLE} ${TESSARIL_WINDOWS_RESOURCES}/make-ico.py ${TESSARIL_WINDOWS_ICON} ${_pictures}
  DEPENDS ${_shield} ${TESSARIL_WINDOWS_RESOURCES}/make-ico.py
  COMMENT "Drawing the Windows icon from the shield"
  VERBATIM)
add_custom_target(tessaril_windows_icon DEPENDS ${TESSARIL_WINDOWS_ICON})

function(tessaril_windows_resources target description)
  set(TESSARIL_RC_NAME ${target})
  set(TESSARIL_RC_FILE_NAME ${target}.exe)
  set(TESSARIL_RC_DESCRIPTION "${description}")
  set(TESSARIL_RC_ICON ${TESSARIL_WINDOWS_ICON})
  set(TESSARIL_RC_MANIFEST ${TESSARIL_WINDOWS_RESOURCES}/tessaril.manifest)
  set(_rc ${CMAKE_BINARY_DIR}/windows-resources/${target}.rc)
  configure_file(${TESSARIL_WINDOWS_RESOURCES}/program.rc.in ${_rc} @ONLY)
  target_sources(${target} PRIVATE ${_rc})
  set_source_files_properties(${_rc} PROPERTIES
    OBJECT_DEPENDS "${TESSARIL_WINDOWS_ICON};${TESSARIL_WINDOWS_RESOURCES}/tessaril.manifest")
  add_dependencies(${target} tessaril_windows_icon)
endfunction()
