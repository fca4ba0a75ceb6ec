#pragma once

// Whether the service control manager started this process.

#include "common/error.h"

namespace tessaril::platform {

// Whether this process was started by the Windows service control manager (its parent is the
// manager's process). Elsewhere there is no such manager and the answer is always no.
Result<bool> startedByServiceManager();

}  // namespace tessaril::platform
