#pragma once

// The program the service manager has registered for a service. Qt-free: the Windows cross
// build compiles and tests this unit without Qt.

#include <optional>
#include <string>

#include "common/error.h"

namespace tessaril::app::platform {

// The program the service control manager starts for the service `name` (its configured binary
// path, without quotes or arguments), as UTF-8; nullopt when no such service is registered. Off
// Windows there is no service control manager and the answer is always nullopt.
Result<std::optional<std::string>> installedServiceProgram(const std::string& name);

// The program from a service's binary path: the quoted part when it starts with a quote, else
// everything up to the first blank after ".exe" (the manager's own reading of an unquoted path).
std::string programOfBinaryPath(const std::string& binaryPath);

}  // namespace tessaril::app::platform
