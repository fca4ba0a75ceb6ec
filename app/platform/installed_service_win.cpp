#include <vector>

#include "platform/installed_service.h"
#include "platform/win32.h"

namespace tessaril::app::platform {

namespace win32 = tessaril::platform::win32;

namespace {

struct ScHandle {
  SC_HANDLE h;
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
};

}  // namespace

Result<std::optional<std::string>> installedServiceProgram(const std::string& name) {
  // Connect and query-config are what every user holds; nothing here needs elevation.
  ScHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!manager.h) return tessaril::fail("service manager", win32::lastError());
  ScHandle service{OpenServiceW(manager.h, win32::wide(name).c_str(), SERVICE_QUERY_CONFIG)};
  if (!service.h) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return std::nullopt;
    return tessaril::fail("open service", win32::lastError());
  }
  DWORD needed = 0;
  QueryServiceConfigW(service.h, nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (needed == 0 || !QueryServiceConfigW(service.h, config, needed, &needed)) {
    return tessaril::fail("query service", win32::lastError());
  }
  if (!config->lpBinaryPathName) return std::string();
  return programOfBinaryPath(win32::utf8(config->lpBinaryPathName));
}

}  // namespace tessaril::app::platform
