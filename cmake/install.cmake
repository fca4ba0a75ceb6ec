# `cmake --install` lays out the product as a Windows user receives it:
#   <prefix>/tessaril_vpn(.exe)     the app
#   <prefix>/bin/tessaril-svc.exe   the service, where the app's search for it looks first after
#                                   its own folder
#   <prefix>/bin/                   also the place of the proxy core "quorlink.exe" and of
#                                   "tun2socks.exe" (not built here; see the README), beside the
#                                   service, which starts them from its own folder
# The service keeps its Windows file name on every system: it is the one name the app looks for.
if(TARGET tessaril_vpn)
  install(TARGETS tessaril_vpn RUNTIME DESTINATION . COMPONENT product)
endif()
install(PROGRAMS $<TARGET_FILE:tessaril-svc> DESTINATION bin RENAME tessaril-svc.exe
        COMPONENT product)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/bin-README.txt DESTINATION bin RENAME README.txt
        COMPONENT product)

# On Windows the app takes its Qt (linked dynamically, as Qt's licence asks), the plugins it loads
# and the mingw runtime along; Qt looks for plugin folders beside the program.
if(TARGET tessaril_vpn AND WIN32)
  foreach(_module Core Gui Widgets Network Svg)
    install(FILES ${TESSARIL_QT_SDK}/bin/Qt6${_module}.dll DESTINATION . COMPONENT product)
  endforeach()
  install(FILES ${TESSARIL_MINGW_RUNTIME_DLLS} DESTINATION . COMPONENT product)
  foreach(_plugin IN LISTS TESSARIL_QT_PLUGINS)
    get_filename_component(_folder ${_plugin} DIRECTORY)
    install(FILES ${TESSARIL_QT_SDK}/plugins/${_plugin} DESTINATION ${_folder} COMPONENT product)
  endforeach()
endif()
