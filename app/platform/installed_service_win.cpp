/*
 * Asks the service control manager for a service's configured command line and reduces it to the
 * program's path.
 */
#include <vector>

#include "common/platform/win32.h"
#include "platform/installed_service.h"

namespace tessaril::app::platform {

namespace win32 = tessaril::platform::win32;

Result<std::optional<std::string>> installedServiceProgram(const std::string& name) {
  // Connect and query-config are what every user holds; nothing here needs elevation.
  win32::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!manager) return tessaril::fail("service manager", win32::lastError());
  win32::ServiceHandle service{OpenServiceW(manager.get(), win32::wide(name).c_str(), SERVICE_QUERY_CONFIG)};
  if (!service) {
    // An unregistered service is an ordinary answer; other errors are failures.
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return std::nullopt;
    return tessaril::fail("open service", win32::lastError());
  }
  DWORD needed = 0;
  // The first call only learns the size, because the path is stored behind the structure in the
  // same buffer.
  QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (needed == 0 || !QueryServiceConfigW(service.get(), config, needed, &needed)) {
    return tessaril::fail("query service", win32::lastError());
  }
  // The empty string means a registered service without a path, as distinct from nullopt.
  if (!config->lpBinaryPathName) return std::string();
  return programOfBinaryPath(win32::utf8(config->lpBinaryPathName));
}

}  // namespace tessaril::app::platform
