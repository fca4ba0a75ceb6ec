#include "common/platform/win32.h"
#include "platform/program_path.h"

namespace tessaril::app::platform {

namespace win32 = tessaril::platform::win32;

Result<std::string> ownProgramPath() {
  // The module name can be longer than MAX_PATH; a full buffer means it was cut.
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return tessaril::fail("own program path", win32::lastError());
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(name.size() * 2);
  }
  // Resolved through the open file, as the upward search for the service expects.
  win32::Handle file(CreateFileW(name.c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return tessaril::fail("own program path", win32::lastError());
  std::wstring resolved(name.size() + 64, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(file.get(), resolved.data(),
                                              static_cast<DWORD>(resolved.size()), 0);
    if (n == 0) return tessaril::fail("own program path", win32::lastError());
    if (n < resolved.size()) {
      resolved.resize(n);
      break;
    }
    resolved.resize(n);  // n is the size needed, terminator included
  }
  // "\\?\C:\..." for a drive, "\\?\UNC\server\share\..." for a share.
  if (resolved.starts_with(LR"(\\?\UNC\)")) {
    resolved.replace(0, 8, LR"(\\)");
  } else if (resolved.starts_with(LR"(\\?\)")) {
    resolved.erase(0, 4);
  }
  return win32::utf8(resolved);
}

}  // namespace tessaril::app::platform
