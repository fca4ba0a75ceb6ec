/*
 * Collects the service's process id and the owner of the connection's far end, then leaves the
 * verdict to serviceOwnerMismatch(). A query that fails returns its error text as the reason, so
 * not knowing counts as a mismatch.
 */
#include "common/platform/win32.h"
#include "platform/service_channel.h"

namespace tessaril::app::platform {

namespace win32 = tessaril::platform::win32;

std::optional<std::string> notTheService(unsigned short localPort, unsigned short servicePort,
                                         const std::string& serviceName) {
  win32::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!manager) return "cannot ask the service manager: " + win32::lastError().message();
  win32::ServiceHandle service{
      OpenServiceW(manager.get(), win32::wide(serviceName).c_str(), SERVICE_QUERY_STATUS)};
  if (!service) {
    return "cannot ask about the service " + serviceName + ": " + win32::lastError().message();
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD size = 0;
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                            sizeof status, &size)) {
    return "cannot ask about the service " + serviceName + ": " + win32::lastError().message();
  }
  // A service that is still starting or already stopping may have a process, but it counts as 0
  // here and is reported as not running.
  const DWORD servicePid = status.dwCurrentState == SERVICE_RUNNING ? status.dwProcessId : 0;
  // The far end's row: its local end is the control port, its remote end our port.
  auto owner = win32::loopbackConnectionOwner(servicePort, localPort);
  // This is a failed lookup; an owner of 0 is a valid answer and goes on to the comparison.
  if (!owner) return owner.error().message();
  return serviceOwnerMismatch(serviceName, servicePid, servicePort, *owner,
                              !win32::runningUnderWine());
}

}  // namespace tessaril::app::platform
