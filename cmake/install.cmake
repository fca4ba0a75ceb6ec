# `cmake --install` lays out the product as a Windows user receives it:
#   <prefix>/tessaril_vpn(.exe)     the app
#   <prefix>/bin/tessaril-svc.exe   the service, where the app's search for it looks first after
#                                   its own folder
#   <prefix>/bin/quorlink.exe       the proxy core, beside the service, which starts it from its
#                                   own folder; on Windows with the two libgcrypt DLLs it loads
#                                   (LGPL: linked dynamically, replaceable) and their licences
#   <prefix>/bin/                   also the place of "tun2socks.exe" (not built here; see the
#                                   README)
# The service and the core keep their Windows file names on every system: they are the names the
# app and the service look for.
if(TARGET tessaril_vpn)
  install(TARGETS tessaril_vpn RUNTIME DESTINATION . COMPONENT product)
endif()
install(PROGRAMS $<TARGET_FILE:tessaril-svc> DESTINATION bin RENAME tessaril-svc.exe
        COMPONENT product)
install(PROGRAMS $<TARGET_FILE:quorlink> DESTINATION bin RENAME quorlink.exe COMPONENT product)
if(WIN32)
  install(FILES ${TESSARIL_CRYPTO_DLLS} DESTINATION bin COMPONENT product)
  install(FILES /usr/share/doc/libgcrypt-mingw-w64-dev/copyright DESTINATION bin/licenses
          RENAME libgcrypt.txt COMPONENT product)
  install(FILES /usr/share/doc/libgpg-error-mingw-w64-dev/copyright DESTINATION bin/licenses
          RENAME libgpg-error.txt COMPONENT product)
  install(FILES /usr/share/common-licenses/LGPL-2.1 DESTINATION bin/licenses RENAME LGPL-2.1.txt
          COMPONENT product)
endif()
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
