/*
 * Decides from facts gathered elsewhere whether the connection's far end belongs to the service,
 * and returns the reason when it does not.
 */
#include "platform/service_channel.h"

namespace tessaril::app::platform {

std::optional<std::string> serviceOwnerMismatch(const std::string& serviceName,
                                                unsigned long servicePid,
                                                unsigned short servicePort, unsigned long ownerPid,
                                                bool ownersNamed) {
  const std::string port = "port " + std::to_string(servicePort);
  // Tested before the owner, so a stopped service is reported even where the system names no
  // owners.
  if (servicePid == 0) return "the service " + serviceName + " is not running";
  if (ownerPid == 0) {
    // Wine names no owner for any socket; there is nothing to compare.
    if (!ownersNamed) return std::nullopt;
    return "the system names no program for " + port;
  }
  // With service process 812 and owner 4100, the text names both.
  if (ownerPid != servicePid) {
    return port + " is held by process " + std::to_string(ownerPid) + ", not by the service " +
           serviceName + " (process " + std::to_string(servicePid) + ")";
  }
  return std::nullopt;
}

}  // namespace tessaril::app::platform
