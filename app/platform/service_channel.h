#pragma once

// Whether the control port's far end is the service itself. Qt-free: the Windows cross build
// compiles and tests this unit without Qt.

#include <optional>
#include <string>

namespace tessaril::app::platform {

// Why the connection from `localPort` to `servicePort` on 127.0.0.1 does not reach the service
// `serviceName` as the service manager runs it; nothing when it does. Checked before the app sends
// a line, so that a program listening on the control port after the service stopped never sees
// the profile. Windows: the owner of the connection's far end in the system's TCP table against
// the service's process id from the service manager. Elsewhere there is no service manager to ask
// and every connection is accepted.
std::optional<std::string> notTheService(unsigned short localPort, unsigned short servicePort,
                                         const std::string& serviceName);

// The decision above once the facts are in: the service's process id (0 when it does not run),
// the owner of the far end (0 when the system names none) and whether the system names owners at
// all (not under Wine).
std::optional<std::string> serviceOwnerMismatch(const std::string& serviceName,
                                                unsigned long servicePid,
                                                unsigned short servicePort, unsigned long ownerPid,
                                                bool ownersNamed);

}  // namespace tessaril::app::platform
