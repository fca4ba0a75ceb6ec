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
