; Tessaril VPN setup program: a per-machine install into Program Files with a Start-menu shortcut.
; The service files land in "<Program Files>\Tessaril VPN\bin", which inherits Program Files'
; access list: only administrators can change what the LocalSystem service runs. The folder is
; fixed: no page offers another and "/D=" is ignored, so the service never runs from a folder that
; someone else may write.
;
;   makensis -DVERSION=<x.y.z> -DSOURCE=<installed folder> -DOUTFILE=<setup.exe> setup.nsi
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all

!define PRODUCT "Tessaril VPN"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TessarilVPN"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "LegalCopyright" "${PRODUCT}"

!include "MUI2.nsh"
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Japanese"
!insertmacro MUI_LANGUAGE "SimpChinese"

Function .onInit
  SetShellVarContext all
  SetRegView 64
  StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
FunctionEnd

Section "Install"
  ; Installing over an older copy: its service holds the files open, so it goes first.
  IfFileExists "$INSTDIR\bin\tessaril-svc.exe" 0 +2
    nsExec::Exec '"$INSTDIR\bin\tessaril-svc.exe" uninstall'
  SetOutPath "$INSTDIR"
  ; The installed folder whole: the app, and in bin\ the service, the proxy core quorlink.exe and
  ; the crypto DLLs it loads from its own folder.
  File /r "${SOURCE}\*.*"
  ; The setup runs as administrator already: registering the service here spares the app's first
  ; start a second prompt. A failure leaves that to the app's setup screen, and says so.
  nsExec::ExecToLog '"$INSTDIR\bin\tessaril-svc.exe" install'
  Pop $0
  StrCmp $0 "0" +3
    DetailPrint "tessaril-svc install: $0"
    SetErrorLevel 2
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\tessaril_vpn.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tessaril_vpn.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Section "Uninstall"
  ; The service stops its tunnel and goes before its files do.
  IfFileExists "$INSTDIR\bin\tessaril-svc.exe" 0 +2
    nsExec::Exec '"$INSTDIR\bin\tessaril-svc.exe" uninstall'
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  RMDir /r "$INSTDIR\bin"
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\tls"
  Delete "$INSTDIR\*.dll"
  Delete "$INSTDIR\tessaril_vpn.exe"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
