#include <shlobj.h>

#include "common/platform/system_paths.h"
#include "common/platform/win32.h"

namespace tessaril::platform {

namespace {

std::wstring systemDirectory() {
  std::wstring dir(MAX_PATH, L'\0');
  for (;;) {
    const UINT n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    // Cannot fail for a process that runs at all; the Windows default is the only sane answer.
    if (n == 0) return L"C:\\Windows\\System32";
    if (n < dir.size()) {
      dir.resize(n);
      return dir;
    }
    dir.resize(n);  // n is the size needed, terminator included
  }
}

}  // namespace

std::string systemTool(std::string_view name) {
  return win32::utf8(systemDirectory() + L"\\" + win32::wide(name) + L".exe");
}

std::string systemPowershell() {
  return win32::utf8(systemDirectory() + L"\\WindowsPowerShell\\v1.0\\powershell.exe");
}

std::filesystem::path serviceInstallDirectory() {
  // The known folder rather than %ProgramFiles%, which the caller's environment could change.
  PWSTR folder = nullptr;
  std::filesystem::path programFiles = L"C:\\Program Files";
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &folder))) {
    programFiles = folder;
  }
  CoTaskMemFree(folder);
  return programFiles / L"Tessaril VPN" / L"bin";
}

void restrictLibrarySearch(bool besideProgram) {
  // LOAD_LIBRARY_SEARCH_DEFAULT_DIRS: the program's folder, System32 and folders added with
  // AddDllDirectory (Qt adds its plugin folders so).
  SetDefaultDllDirectories(besideProgram ? LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
                                         : LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace tessaril::platform
