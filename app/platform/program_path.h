#pragma once

// The running program's own file. Qt-free: the Windows cross build compiles and tests this unit
// without Qt.

#include <string>

#include "common/error.h"

namespace tessaril::app::platform {

// The running program's own file, fully resolved (links followed), as UTF-8.
Result<std::string> ownProgramPath();

}  // namespace tessaril::app::platform
